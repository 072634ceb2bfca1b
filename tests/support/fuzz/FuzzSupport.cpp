// The application objects, scratch folder and input reader of the fuzz targets.

#include "FuzzSupport.h"

#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

const QString &scratchFolder()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/zizarid-fuzz-XXXXXX"));
    static const QString path = folder.path();
    if (!folder.isValid())
        fail(__FILE__, __LINE__, "the scratch folder could be made");
    return path;
}

void startApplication()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Before anything reads preferences: a private configuration folder and domain.
    const QString config = scratchFolder() + QStringLiteral("/config");
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qunsetenv("ZIZARID_DEBUG");
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.zizarid.fuzz"));
    static int argc = 1;
    static char name[] = "zizarid-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

QString writeScratchFile(const QString &name, const QByteArray &bytes)
{
    const QString path = scratchFolder() + u'/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        fail(__FILE__, __LINE__, "the scratch file could be written");
    return path;
}

void fail(const char *file, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

uint8_t Input::byte()
{
    return mOffset < mSize ? mData[mOffset++] : 0;
}

uint16_t Input::bigEndian16()
{
    const uint16_t high = byte();
    return uint16_t(high << 8 | byte());
}

uint32_t Input::bigEndian32()
{
    const uint32_t high = bigEndian16();
    return high << 16 | bigEndian16();
}

QByteArray Input::bytes(std::size_t count)
{
    count = std::min(count, remaining());
    QByteArray result(reinterpret_cast<const char *>(mData + mOffset), qsizetype(count));
    mOffset += count;
    return result;
}

QByteArray Input::line()
{
    const uint8_t *begin = mData + mOffset;
    const uint8_t *end = std::find(begin, mData + mSize, uint8_t('\n'));
    QByteArray result = bytes(std::size_t(end - begin));
    if (mOffset < mSize)
        ++mOffset;
    return result;
}

QByteArray Input::rest()
{
    return bytes(remaining());
}

} // namespace fuzz

// The initializer of a target that needs nothing but the application objects; a target that
// needs more defines its own, which takes the place of this weak one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    return 0;
}
