#pragma once
/// Remote control of an AirPlay sender that is not a linked sender: browses the senders' DACP
/// services ("_dacp._tcp."), takes the one named "iTunes_Ctrl_" and the current session's DACP-ID,
/// keeps one HTTP connection to it and sends the transport commands over it with the session's
/// Active-Remote. Posts SVSDACPManagerConnectionDidChangeNotification when the link comes through
/// a resolution or goes.
///
/// The Active-Remote is what the sender trusts a command by, so the manager talks only to the
/// host the session came from: a service under the right name is taken only when one of its
/// resolved addresses is the RTSP peer's, and the connection goes to that address.
///
/// Main thread only.

#include "Glue/SVSDACPManagerInterface.h"

#include "dnssd/NetService.h"
#include "foundation/NotificationCenter.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class FNNetServiceBrowser;
class QTimer;
class SVSConnection;
class SVSDACPConnectionDelegate;

class SVSDACPManager final : public SVSDACPManagerInterface, private NetServiceDelegate
{
public:
    /// The controller's session, asked when a service resolves.
    using CurrentConnectionProvider = std::function<std::shared_ptr<SVSConnection>()>;
    static constexpr double kLoadResolveTimeout = 2.0;
    static const QString kServiceType;

    explicit SVSDACPManager(CurrentConnectionProvider currentConnection);
    ~SVSDACPManager() override;
    SVSDACPManager(const SVSDACPManager &) = delete;
    SVSDACPManager &operator=(const SVSDACPManager &) = delete;

    void start() override;
    void stop() override;
    bool hasConnection() const override { return _connectionDelegate != nullptr; }
    bool hasDACPConnection() const { return hasConnection(); }
    QString humanReadablePeerName() const;
    QString senderName() const;
    void loadDACPForConnection(const std::shared_ptr<SVSConnection> &connection) override;
    /// Nothing without a connection, or for a number outside the table (1 to 12).
    void sendCommand(int command) override;

    /// The one connection (tests read it); null without one.
    SVSDACPConnectionDelegate *connectionDelegate() const { return _connectionDelegate.get(); }
    size_t pendingServiceCount() const { return _servicesPendingResolution.size(); }
    /// How long the connection waits for an answer (tests shorten it).
    void setReplyTimeout(double seconds) { mReplyTimeout = seconds; }

private:
    void didFindService(const std::shared_ptr<NetService> &service);
    void didRemoveService(const std::shared_ptr<NetService> &service);
    void netServiceDidResolveAddress(NetService *service) override;
    void netServiceDidNotResolve(NetService *service, const Error &error) override;
    void netServiceDidStop(NetService *service) override;
    void peerNameDidChange(const Notification &notification);
    std::vector<std::shared_ptr<NetService>>::iterator findPending(const NetService *service);
    /// Leaves the pending list: delegate cleared, resolution stopped.
    void dropPending(NetService *service);
    /// Makes, fills and opens a connection when the service is the session's sender on the
    /// session's host; true when one was opened.
    bool connectIfSessionService(const std::shared_ptr<NetService> &service, const std::shared_ptr<SVSConnection> &session);
    /// Stops observing the connection, closes and drops it; posts the change when asked.
    void dropConnection(bool notify);
    void connectionDidClose(const Notification &notification);
    void postConnectionDidChange();

    std::unique_ptr<FNNetServiceBrowser> _browser;
    std::unique_ptr<SVSDACPConnectionDelegate> _connectionDelegate;
    std::vector<std::shared_ptr<NetService>> _servicesPendingResolution;
    /// The services the browser has reported and not removed.
    std::vector<std::shared_ptr<NetService>> mKnownServices;
    CurrentConnectionProvider mCurrentConnection;
    double mReplyTimeout;
    /// Dropped connections, deleted on the next pass of the loop.
    std::vector<std::unique_ptr<SVSDACPConnectionDelegate>> mRetiredDelegates;
    std::unique_ptr<QTimer> mRetireTimer;
    char mConnectionObserver = 0;
};
