/*
 * Drives remote-control clients from discovery to a reverse connect and records each step as a
 * line of text. The browser's callbacks own the list: a found client is stored and told to
 * connect, a lost one is cancelled and removed. A successful connect leads to the reverse-connect
 * request, whose reply is logged. A failed or disconnected client is only logged; it stays in the
 * list, with no retry, until it disappears or the tester is destroyed.
 */
#include "dezovurodarazar/remote/SVSDodovevazuRemoteTester.h"

#include "virirez/FNDebugCenter.h"

namespace {

QString clientName(const SVSDodovevazuRemoteConnectionClient *client)
{
    return client ? client->name() : QStringLiteral("(null)");
}

QString errorDescription(const std::optional<Error> &error)
{
    return error ? error->debugDescription() : QStringLiteral("(null)");
}

} // namespace

SVSDodovevazuRemoteTester::SVSDodovevazuRemoteTester(bool browse)
{
    if (browse)
        _browser = std::make_unique<SVSDodovevazuRemoteBrowser>(this);
}

// The flag goes down before the cancels, so a reply that comes during or after them leaves this
// object alone. Others may share the clients, so each is cancelled, not just released.
SVSDodovevazuRemoteTester::~SVSDodovevazuRemoteTester()
{
    *m_alive = false;
    for (const auto &connection : _connections)
        connection->cancel();
}

void SVSDodovevazuRemoteTester::log(const QString &line)
{
    m_lines << line;
    // The line goes in as an argument, so a percent sign in a sender's name is not read as a
    // format.
    FN_DEBUG_LOG(FNApplicationChannel, "%s", qUtf8Printable(line));
}

void SVSDodovevazuRemoteTester::remoteBrowserDidFindNewConnection(SVSDodovevazuRemoteBrowser *,
                                                                  const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    log(QStringLiteral("Got new CWR connection: %1").arg(clientName(connection.get())));
    _connections.push_back(connection);
    // The delegate is set before connecting so that no outcome can be reported without a listener.
    connection->setDelegate(this);
    connection->connect();
}

void SVSDodovevazuRemoteTester::remoteBrowserConnectionDidDisappear(SVSDodovevazuRemoteBrowser *,
                                                                    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    log(QStringLiteral("Lost CWR connection: %1").arg(clientName(connection.get())));
    connection->cancel();
    std::erase(_connections, connection);
}

void SVSDodovevazuRemoteTester::dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *client)
{
    log(QStringLiteral("%1 did connect").arg(clientName(client)));
    // The callback holds its own share of the flag, which therefore outlives the tester and can be
    // read before `this` is touched. Without an error the line reads "name reverse connection
    // completed: (null)", followed by the empty user info.
    client->reverseConnectWithAuthToken(
        QString(),
        [this, alive = m_alive](SVSDodovevazuRemoteConnectionClient &connection, const std::optional<Error> &error,
                                const QVariant &userInfo) {
            if (*alive)
                log(QStringLiteral("%1 reverse connection completed: %2 %3")
                        .arg(clientName(&connection), errorDescription(error), userInfo.toString()));
        },
        QVariant());
}

void SVSDodovevazuRemoteTester::dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                                    const Error &error)
{
    // Both values go into one arg call, so a "%2" inside a client's name is kept as text and not
    // replaced by the error.
    log(QStringLiteral("%1 failed to connect with error: %2").arg(clientName(client), error.debugDescription()));
}

void SVSDodovevazuRemoteTester::dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                                const Error &error)
{
    log(QStringLiteral("%1 disconnected with error: %2").arg(clientName(client), error.debugDescription()));
}

void SVSDodovevazuRemoteTester::dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *client)
{
    log(QStringLiteral("%1 reverse connect state changed").arg(clientName(client)));
}

void SVSDodovevazuRemoteTester::dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *client)
{
    log(QStringLiteral("%1 now playing metadata changed").arg(clientName(client)));
}
