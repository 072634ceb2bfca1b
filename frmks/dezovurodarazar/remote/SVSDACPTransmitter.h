#pragma once
/// Sends the remote buttons of a session back to its sender: finds the sender's DACP service by
/// the DACP-ID it gave over RTSP ("iTunes_Ctrl_" and the id in "_dacp._tcp"), and sends each
/// command as an HTTP GET "/ctrl-int/1/<command>" with the session's Active-Remote and DACP-ID.
///
/// The Active-Remote is what the sender trusts a command by, so it goes only to the host the
/// session came from: a service under the right name whose addresses do not include the RTSP
/// peer's is not taken. The request goes to that matching address (the host name is not looked up
/// again).
///
/// Main thread only.

#include "dnssd/NetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <set>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class SVSDACPTransmitter;

class SVSDACPTransmitterDelegate
{
public:
    virtual ~SVSDACPTransmitterDelegate() = default;
    virtual void transmitterIsReady(SVSDACPTransmitter *transmitter) = 0;
    virtual void transmitterIsNotReady(SVSDACPTransmitter *transmitter) = 0;
};

class SVSDACPTransmitter : public NetServiceBrowserDelegate, public NetServiceDelegate
{
public:
    enum Command : int {
        kCommandStop = 1,
        kCommandPlayPause = 2,
        kCommandPreviousItem = 3,
        kCommandNextItem = 4,
        kCommandBeginRewind = 5,
        kCommandBeginFastForward = 6,
        kCommandPlayResume = 7,
        kCommandPause = 8,
        kCommandVolumeUp = 9,
        kCommandVolumeDown = 10,
        kCommandMuteToggle = 11,
        kCommandShuffleSongs = 12,
    };
    static constexpr double kRequestTimeout = 10.0;
    /// How long a found service may take to resolve.
    static constexpr double kResolveTimeout = 5.0;
    static const QString kServiceType;
    static const QString kServiceNamePrefix;

    /// The last path component of a command; empty for a code outside the table.
    static QString commandName(int command);

    /// `peerAddress` is the RTSP peer's socket address (the port does not count); commands go
    /// only to a DACP service on that host.
    SVSDACPTransmitter(const QString &dacpID, const QString &activeRemoteID, const QByteArray &peerAddress);
    ~SVSDACPTransmitter() override;
    SVSDACPTransmitter(const SVSDACPTransmitter &) = delete;
    SVSDACPTransmitter &operator=(const SVSDACPTransmitter &) = delete;

    const QString &dacpID() const { return mDACPID; }
    const QString &activeRemoteID() const { return mActiveRemoteID; }
    const QString &targetServiceName() const { return mTargetServiceName; }
    const QString &targetHostName() const { return mTargetHostName; }
    int targetPort() const { return mTargetPort; }
    /// The address the commands go to (with the port); empty while not ready.
    const QByteArray &targetAddress() const { return mTargetAddress; }
    SVSDACPTransmitterDelegate *delegate() const { return mDelegate; }
    /// Not owned.
    void setDelegate(SVSDACPTransmitterDelegate *delegate) { mDelegate = delegate; }
    bool isReady() const;

    void startDiscovery();
    /// Nothing while not ready, or for a code outside the table.
    void sendCommand(int command);
    /// Requests sent and not yet finished.
    size_t activeConnectionCount() const { return mActiveConnections.size(); }

    /// Whether two socket addresses name the same host (an IPv4-mapped IPv6 address is its IPv4
    /// address; ports do not count).
    static bool isSameHost(const QByteArray &first, const QByteArray &second);

    // NetServiceBrowserDelegate
    void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                           bool moreComing) override;
    // NetServiceDelegate
    void netServiceDidResolveAddress(NetService *service) override;
    void netServiceDidNotResolve(NetService *service, const Error &error) override;
    void netServiceDidStop(NetService *service) override;

private:
    void finishResolving(NetService *service);
    void requestFinished(QNetworkReply *reply);

    QString mDACPID;
    QString mActiveRemoteID;
    QByteArray mPeerAddress;
    QString mTargetServiceName;
    QString mTargetHostName;
    int mTargetPort = 0;
    QByteArray mTargetAddress;
    bool mReady = false;
    std::unique_ptr<NetServiceBrowser> mBrowser;
    std::unique_ptr<QNetworkAccessManager> mNetwork;
    std::set<QNetworkReply *> mActiveConnections;
    std::vector<std::shared_ptr<NetService>> mResolvingServices;
    SVSDACPTransmitterDelegate *mDelegate = nullptr;
};
