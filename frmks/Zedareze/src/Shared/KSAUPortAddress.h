#pragma once
/// Where a sample port of a given name lives: a socket file in a folder of the user's runtime
/// directory that only the user can enter (mode 0700), shared by the user's processes. A name
/// never leads outside that folder: names of plain characters are used as file names, any other
/// name by a digest of it.

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/un.h>

class KSAUPortAddress
{
public:
    /// Opens (making it when missing) the ports folder and addresses the name's socket file in it.
    /// `error()` is 0 on success, else an errno: EPERM for a folder of another owner or open to
    /// others, ENOENT without a runtime directory.
    explicit KSAUPortAddress(const QString &portName);
    ~KSAUPortAddress();
    KSAUPortAddress(const KSAUPortAddress &) = delete;
    KSAUPortAddress &operator=(const KSAUPortAddress &) = delete;

    int error() const { return m_error; }
    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&m_address); }
    socklen_t addressLength() const { return sizeof m_address; }
    /// The path for unlink and the like (through this object's open handle on the folder).
    const char *path() const { return m_address.sun_path; }

    /// The file name that stands for a port name.
    static QByteArray fileName(const QString &portName);
    /// The ports folder ($XDG_RUNTIME_DIR/zedareze-ports, else a per-user folder in /tmp).
    static QByteArray directoryPath();

private:
    int m_directory = -1;
    int m_error = 0;
    sockaddr_un m_address = {};
};
