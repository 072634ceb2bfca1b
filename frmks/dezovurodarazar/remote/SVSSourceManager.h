#pragma once
/// Keeps one source per sender whose remote-control service this receiver is connected to: the
/// senders found by browsing, and the sender of a session at the address it gave. Asks each for
/// its metadata, its reverse-connect state and its remote-command capabilities, authenticates
/// DACP, runs one reverse connect or disconnect at a time, and tells a delegate of every change.
///
/// Main thread only. Delegate calls that fall due while `reverseDisconnectFromSource` waits are
/// made once the wait is over, never from inside it.

#include "dezovurodarazar/remote/SVSDodovevazuRemoteBrowser.h"
#include "dezovurodarazar/remote/SVSSource.h"

#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SVSConnection;
class SVSSourceManager;

inline const QString SVSSourceManagerErrorDomain = QStringLiteral("SVSSourceManagerErrorDomain");
/// The connection to the source failed, was lost or went away.
inline constexpr qint64 SVSSourceManagerErrorConnection = 1;

class SVSSourceManagerDelegate
{
public:
    virtual ~SVSSourceManagerDelegate() = default;
    virtual void sourceManagerDidAddSource(SVSSourceManager *manager, const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerDidRemoveSource(SVSSourceManager *manager, const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerMetadataDidChangeForSource(SVSSourceManager *manager,
                                                         const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerAuthenticatedSource(SVSSourceManager *manager, const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerReverseConnectEnabled(SVSSourceManager *manager, bool enabled,
                                                    const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerRemoteControlCapabilitiesDidChangeForSource(SVSSourceManager *manager,
                                                                          const std::shared_ptr<SVSSource> &source) {}
    virtual void sourceManagerReverseConnectCompletedWithError(SVSSourceManager *manager, const std::optional<Error> &error,
                                                               const std::shared_ptr<SVSSource> &source) {}
};

class SVSSourceManager : public SVSDodovevazuRemoteBrowserDelegate, public SVSDodovevazuRemoteConnectionClientDelegate
{
public:
    /// How `reverseDisconnectFromSource(source, true)` waits: steps of the loop, at most so long.
    static constexpr double kReverseDisconnectWaitStep = 0.5;
    static constexpr double kReverseDisconnectWaitLimit = 5.0;
    static constexpr int kMetadataIconSize = 16;
    static constexpr int kMetadataMachineIconSize = 16;
    static constexpr int kMetadataMachineIconAndScreenshotSize = 64;
    static constexpr int kMetadataAlbumArtSize = 64;
    static constexpr int kMetadataLargeMachineIconSize = 64;

    /// Not retained. `browse` false: no browser (sources come only from `createSourceForConnection`
    /// and from the browser delegate calls made by hand).
    explicit SVSSourceManager(SVSSourceManagerDelegate *delegate, bool browse = true);
    ~SVSSourceManager() override;
    SVSSourceManager(const SVSSourceManager &) = delete;
    SVSSourceManager &operator=(const SVSSourceManager &) = delete;

    void pauseUpdates();
    void resumeUpdates();
    void closeAllConnections();

    QList<std::shared_ptr<SVSSource>> sources() const;
    size_t pendingConnectionCount() const { return mPendingConnections.size(); }
    /// The source whose connection has the same instance identifier (or is this connection).
    std::shared_ptr<SVSSource> sourceForConnection(const SVSDodovevazuRemoteConnectionClient &connection) const;
    /// Connects to the sender of a session at the remote-control address it gave.
    void createSourceForConnection(const SVSConnection &connection);
    /// The same for an address and instance identifier given directly.
    void createSourceForRemoteAddress(const QByteArray &address, const QString &clientInstanceID);

    void authenticateSource(const std::shared_ptr<SVSSource> &source, const QString &dacpID);
    void refreshMetadataForSource(const std::shared_ptr<SVSSource> &source);
    bool reverseConnectToSource(const std::shared_ptr<SVSSource> &source, const QString &authToken);
    bool reverseDisconnectFromSource(const std::shared_ptr<SVSSource> &source);
    /// Waiting: turns the loop in steps until the answer is in or the limit has passed; the
    /// delegate hears of nothing until then. Answers whether the request went out.
    bool reverseDisconnectFromSource(const std::shared_ptr<SVSSource> &source, bool waitUntilDone);
    void sendRemoteControlCommand(const QString &command, const std::shared_ptr<SVSSource> &source);
    /// Forgets the reverse connect or disconnect in progress; its answer is not reported.
    void cancelRequest();
    const std::shared_ptr<SVSSource> &currentRequest() const { return mCurrentRequest; }

    /// For tests: how the waiting disconnect steps and how long it waits, and what new clients are
    /// set up with before they connect.
    void setReverseDisconnectWait(double step, double limit);
    void setConnectionPreparer(std::function<void(SVSDodovevazuRemoteConnectionClient &)> preparer)
    {
        m_preparer = std::move(preparer);
    }
    SVSDodovevazuRemoteBrowser *browser() const { return mBrowser.get(); }

    // SVSDodovevazuRemoteBrowserDelegate
    void remoteBrowserDidFindNewConnection(SVSDodovevazuRemoteBrowser *browser,
                                           const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) override;
    void remoteBrowserConnectionDidDisappear(SVSDodovevazuRemoteBrowser *browser,
                                             const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) override;
    // SVSDodovevazuRemoteConnectionClientDelegate
    void dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *client) override;
    void dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                             const Error &error) override;
    void dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                         const Error &error) override;
    void dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *client) override;
    void dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *client) override;

private:
    void addConnection(const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection);
    std::shared_ptr<SVSDodovevazuRemoteConnectionClient> pendingConnection(const SVSDodovevazuRemoteConnectionClient *client) const;
    std::shared_ptr<SVSSource> sourceWithClient(const SVSDodovevazuRemoteConnectionClient *client) const;
    void askCanConnect(const std::shared_ptr<SVSSource> &source);
    void askCapabilities(const std::shared_ptr<SVSSource> &source);
    /// Cancels the client, fails its source's request, and removes its source (or its pending entry).
    void connectionEnded(SVSDodovevazuRemoteConnectionClient *client, const QString &message);
    void removeSource(const std::shared_ptr<SVSSource> &source);
    /// Calls the delegate now, or once the waiting disconnect is over.
    void tell(std::function<void(SVSSourceManagerDelegate &)> call);
    void flushDeferredCalls();

    std::unique_ptr<SVSDodovevazuRemoteBrowser> mBrowser;
    std::vector<std::shared_ptr<SVSDodovevazuRemoteConnectionClient>> mPendingConnections;
    std::vector<std::shared_ptr<SVSSource>> mAvailableSources;
    std::shared_ptr<SVSSource> mCurrentRequest;
    bool m_currentRequestIsConnect = false;
    quint64 mRequestGeneration = 0;
    SVSSourceManagerDelegate *_delegate;
    double m_waitStep = kReverseDisconnectWaitStep;
    double m_waitLimit = kReverseDisconnectWaitLimit;
    int m_waiting = 0;
    std::deque<std::function<void(SVSSourceManagerDelegate &)>> m_deferred;
    std::function<void(SVSDodovevazuRemoteConnectionClient &)> m_preparer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
