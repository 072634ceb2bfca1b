#pragma once
/// Starts a service executable as a child process and connects to it: the child gets its end of
/// a fresh SOCK_SEQPACKET pair as descriptor 3, named by "KSAU_XPC_SERVICE_FD", and the returned
/// connection (not yet resumed) runs over ours. The executable is started by its absolute path,
/// never looked up through PATH. The child is reaped when it ends.

#include "foundation/Error.h"
#include "xpc/XPCConnection.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#include <memory>

inline const QString KSAUXPCServiceSocketEnvironmentName = QStringLiteral("KSAU_XPC_SERVICE_FD");
inline constexpr int KSAUXPCServiceSocketDescriptor = 3;

struct KSAUXPCServiceProcess
{
    std::shared_ptr<XPCConnection> connection;
    pid_t processIdentifier = 0;

    /// `environment` is laid over this process's own. Fails (no connection, `error` set) when the
    /// path is not absolute or the child cannot be started.
    static KSAUXPCServiceProcess launch(const QString &executablePath, const QStringList &arguments,
                                        const QVariantMap &environment, Error *error = nullptr);
};
