// The host's calls on a host-service connection.

#include "Client/ZedarezeClientExportedObject.h"

#include "Client/ZedarezeClient.h"

#include <limits>

// Dispatches the host's calls by selector to the client, silently ignoring unknown selectors and
// calls that arrive after the client or connection is gone.
void ZedarezeClientExportedObject::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    const std::shared_ptr<ZedarezeClient> client = m_client.lock();
    const std::shared_ptr<XPCConnection> connection = m_connection.lock();
    if (!client || !connection)
        return;
    if (selector == QLatin1String("runDebugSamplerWithPid:")) {
        // A missing or non-numeric argument leaves ok false, and the range check keeps the cast to
        // 32 bits exact.
        bool ok = false;
        const qint64 pid = arguments.value(0).toLongLong(&ok);
        if (ok && pid > 0 && pid <= std::numeric_limits<qint32>::max())
            client->runDebugSampler(qint32(pid), connection);
    } else if (selector == QLatin1String("pingWithResponse:") && reply) {
        client->ping([reply] { reply({}); });
    }
}
