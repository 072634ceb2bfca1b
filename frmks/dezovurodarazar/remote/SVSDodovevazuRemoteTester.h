#pragma once
/// A diagnostic: browses the senders' remote-control services, connects to each one found, asks
/// each for a reverse connect (without a token) once connected, and logs everything it hears on
/// the "Application" channel (and keeps the lines for whoever looks).

#include "dezovurodarazar/remote/SVSDodovevazuRemoteBrowser.h"

#include <QStringList>

#include <memory>

class SVSDodovevazuRemoteTester : public SVSDodovevazuRemoteBrowserDelegate, public SVSDodovevazuRemoteConnectionClientDelegate
{
public:
    /// `browse` false: no browser (connections come from the browser delegate calls made by hand).
    explicit SVSDodovevazuRemoteTester(bool browse = true);
    ~SVSDodovevazuRemoteTester() override;

    const QStringList &lines() const { return m_lines; }
    SVSDodovevazuRemoteBrowser *browser() const { return _browser.get(); }

    void remoteBrowserDidFindNewConnection(SVSDodovevazuRemoteBrowser *browser,
                                           const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) override;
    void remoteBrowserConnectionDidDisappear(SVSDodovevazuRemoteBrowser *browser,
                                             const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) override;
    void dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *client) override;
    void dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                             const Error &error) override;
    void dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                         const Error &error) override;
    void dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *client) override;
    void dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *client) override;

private:
    void log(const QString &line);

    std::unique_ptr<SVSDodovevazuRemoteBrowser> _browser;
    std::vector<std::shared_ptr<SVSDodovevazuRemoteConnectionClient>> _connections;
    QStringList m_lines;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
