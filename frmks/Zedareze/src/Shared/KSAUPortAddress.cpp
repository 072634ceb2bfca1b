#include "Shared/KSAUPortAddress.h"

#include <QCryptographicHash>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Long enough for every name the framework makes (visualizer taps are 81 characters), short
// enough that "/proc/self/fd/N/" and the name fit a socket address.
constexpr qsizetype maxPlainNameLength = 80;

bool isPlainName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > maxPlainNameLength || name.startsWith('.'))
        return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                           || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

} // namespace

QByteArray KSAUPortAddress::fileName(const QString &portName)
{
    const QByteArray utf8 = portName.toUtf8();
    if (isPlainName(utf8))
        return utf8;
    // '#' is not a plain character, so a digest never meets a plain name.
    return "#" + QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex();
}

QByteArray KSAUPortAddress::directoryPath()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/'))
        return runtime + "/zedareze-ports";
    return "/tmp/zedareze-ports-" + QByteArray::number(geteuid());
}

KSAUPortAddress::KSAUPortAddress(const QString &portName)
{
    m_address.sun_family = AF_UNIX;
    const QByteArray directory = directoryPath();
    if (mkdir(directory.constData(), 0700) != 0 && errno != EEXIST) {
        m_error = errno;
        return;
    }
    // Opened without following a link, then checked on the open handle: a folder that someone
    // else made or opened up would let them take names or see our sockets.
    m_directory = open(directory.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_directory < 0) {
        m_error = errno;
        return;
    }
    struct stat status = {};
    if (fstat(m_directory, &status) != 0) {
        m_error = errno;
        return;
    }
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        m_error = EPERM;
        return;
    }
    // Through the open handle, so that a long runtime path still fits a socket address and the
    // folder checked is the folder used.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(m_directory) + "/" + fileName(portName);
    if (size_t(path.size()) >= sizeof m_address.sun_path) {
        m_error = ENAMETOOLONG;
        return;
    }
    std::memcpy(m_address.sun_path, path.constData(), size_t(path.size()));
}

KSAUPortAddress::~KSAUPortAddress()
{
    if (m_directory >= 0)
        close(m_directory);
}
