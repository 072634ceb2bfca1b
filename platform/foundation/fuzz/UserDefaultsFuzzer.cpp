// A preferences file that another program, a crash or a disk fault left behind: every read
// answers without crashing, the file reads as a dictionary or as empty, and a value set over
// it is there to read afterwards.

#include "FuzzSupport.h"

#include "foundation/UserDefaults.h"

#include <QFile>

namespace {
const QString kSuite = QStringLiteral("com.rizudoza.zizarid.fuzz-suite");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString path = UserDefaults(kSuite).filePath();
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    }
    // A fresh object reads the file as it is on disk, without a cache of an earlier run.
    UserDefaults reader(kSuite);
    const QVariantMap stored = reader.persistentDomainForName(kSuite);
    const QVariantMap all = reader.dictionaryRepresentation();
    FUZZ_CHECK(all.size() == stored.size());
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        const QString &key = it.key();
        FUZZ_CHECK(reader.objectForKey(key).isValid());
        (void)reader.stringForKey(key);
        (void)reader.stringArrayForKey(key);
        (void)reader.arrayForKey(key);
        (void)reader.dictionaryForKey(key);
        (void)reader.dataForKey(key);
        (void)reader.integerForKey(key);
        (void)reader.doubleForKey(key);
        (void)reader.floatForKey(key);
        (void)reader.boolForKey(key);
    }
    // Setting a value replaces a file that did not read, and keeps the others of one that did.
    FUZZ_CHECK(!reader.setInteger(42, QStringLiteral("fuzz.written")));
    FUZZ_CHECK(reader.integerForKey(QStringLiteral("fuzz.written")) == 42);
    FUZZ_CHECK(reader.persistentDomainForName(kSuite).size() == stored.size() + (stored.contains(QStringLiteral("fuzz.written")) ? 0 : 1));
    QFile::remove(path);
    return 0;
}
