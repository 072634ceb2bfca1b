// Typed proxies over our connections.

#include "Hosting/KSAUTypedProxy.h"

#include "Logging/KSAUDebugLogger.h"

namespace {

// Hands out a connection's remote object only after comparing the interface set on the connection
// with the one the caller expects. The two match by protocol name or, failing that, when the
// remote has each expected selector. The caller picks a plain or a synchronous proxy, and only the
// synchronous one gets an error handler here.
bool offers(const XPCInterface &remote, const XPCInterface &expected)
{
    if (remote.protocolName() == expected.protocolName())
        return true;
    const QList<QString> selectors = expected.selectors();
    // With no selectors the loop below would accept any remote, so an empty protocol can match by
    // name only.
    if (selectors.isEmpty())
        return false;
    for (const QString &selector : selectors)
        if (!remote.method(selector))
            return false;
    return true;
}

} // namespace

std::optional<XPCRemoteObjectProxy> typedProxy(const std::shared_ptr<XPCConnection> &connection,
                                               const XPCInterface &expected, bool synchronous,
                                               const char *file, int line)
{
    if (!connection)
        return std::nullopt;
    const auto remote = connection->remoteObjectInterface();
    if (!remote || !offers(*remote, expected))
        return std::nullopt;
    if (!synchronous)
        return connection->remoteObjectProxy();
    const QString place = QStringLiteral("file=%1 line=%2").arg(QString::fromUtf8(file)).arg(line);
    return connection->synchronousRemoteObjectProxyWithErrorHandler([place](const Error &error) {
        KSAUDebugLogger::sharedLogger()->logMessage(place + QLatin1Char(' ') + error.debugDescription());
    });
}
