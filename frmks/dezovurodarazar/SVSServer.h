#pragma once
/// The AirPlay 1 receiver: listens for RTSP on TCP (port 5000 when free), advertises itself as a
/// "_raop._tcp." service whose TXT record describes what it plays, admits one sender at a time as
/// a session and answers every further connection with 453 "Not Enough Bandwidth", and keeps the
/// machine from idle sleep while a session exists. Main thread only, but for the 453 answer,
/// which goes out on a background thread.

#include "dezovurodarazar/SVSMetersBlock.h"
#include "dezovurodarazar/SVSTCPSocket.h"
#include "dnssd/NetService.h"
#include "foundation/Error.h"
#include "virirez/FNNetwork.h"
#include "virirez/FNSleepManager.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class SVSConnection;
class SVSRTPAudioPacketConsumer;
class SVSServer;
class Timer;

/// The receiving application's side of the server. Main thread.
class SVSServerDelegate
{
public:
    virtual ~SVSServerDelegate() = default;
    /// The receiver's name, asked each time the service name is built.
    virtual QString nameForServer(SVSServer &server) = 0;
    /// Given to each new session; it receives the audio played.
    virtual SVSMetersBlock metersBlockForServer(SVSServer &server) = 0;
    /// The packet player of a new session, which plays its audio and feeds `metersBlock`; none:
    /// the session's audio is decoded and dropped.
    virtual std::shared_ptr<SVSRTPAudioPacketConsumer> playerForServer(SVSServer &, const SVSMetersBlock &)
    {
        return {};
    }
    /// A session was made and is about to run.
    virtual void serverDidAcceptConnection(SVSServer &, const std::shared_ptr<SVSConnection> &) {}
    /// A session stopped and left the list.
    virtual void serverConnectionDidStop(SVSServer &, const std::shared_ptr<SVSConnection> &) {}
    /// A session ended on an error, or the server could not listen (then it is not advertised).
    virtual void serverEncounteredConnectionError(SVSServer &, const Error &) {}
    virtual void serverWillSleep(SVSServer &) {}
    virtual void serverDidWake(SVSServer &) {}
    /// A session learned or changed who its sender is.
    virtual void serverDACPParamsDidChange(SVSServer &) {}
};

class SVSServer final : public SVSTCPSocketDelegate,
                        public NetServiceDelegate,
                        public FNSleepManagerDelegate,
                        public std::enable_shared_from_this<SVSServer>
{
public:
    static constexpr int kPreferredPort = 5000;
    static constexpr double kServiceReloadDelay = 1.0;
    static constexpr double kIdleTimerInterval = 30.0;
    /// How long a sender that comes while the session has not asked for a stream (no ANNOUNCE
    /// or SETUP yet) waits for it to do so before it takes that session's place.
    static constexpr double kClaimGrace = 2.0;
    inline static const QString kServiceType = QStringLiteral("_raop._tcp.");
    inline static const QString kServiceDomain = QStringLiteral("local.");

    /// The delegate is not retained and must outlive the server (or its `stop`).
    static std::shared_ptr<SVSServer> serverWithDelegate(SVSServerDelegate *delegate);
    ~SVSServer() override;
    SVSServer(const SVSServer &) = delete;
    SVSServer &operator=(const SVSServer &) = delete;

    /// Listens anew and advertises the service a second later. When no listener can be made
    /// nothing is advertised, and the error is returned and given to the delegate.
    ErrorOr start();
    /// Withdraws the service, stops listening and stops every session.
    void stop();
    bool isStarted() const { return mRTSPListenSocket != nullptr; }
    /// The listener's port; 0 when not listening.
    int port() const;

    std::vector<std::shared_ptr<SVSConnection>> connections() const { return mConnections; }

    /// An empty password clears it. A change reloads a published service ("pw" changes); a
    /// running session keeps the password it was admitted with.
    void setPassword(const QString &password);
    QString password() const { return mPassword; }
    void setPrefersPCM(bool prefersPCM);
    bool prefersPCM() const { return mPrefersPCM; }
    /// The receiver key ("n", "d", "e" as hexadecimal text) given to each session; empty: no
    /// challenge answer, no encrypted streams. The advertisement says which (a change reloads a
    /// published service).
    void setRSAKey(const QVariantMap &key);
    QVariantMap RSAKey() const { return mRSAKey; }

    /// "MAC@name": the service name and the receiver's speaker identifier.
    QString longIdentifier() const;
    void noteServerNameChanged();

    /// 40 hexadecimal characters from the random source; a request carrying them skips the
    /// password check.
    QString makeDodovevazuRemoteAuthToken();
    /// Any thread (the sessions' RTSP threads ask).
    QString dodovevazuRemoteAuthToken() const;

    /// Called by sessions on the main thread.
    void noteDACPParamsChanged();
    void noteConnectionError(const Error &error);
    void connectionDidStop(SVSConnection &connection);

    /// The TXT record as published.
    TXTRecordDictionary txtRecordDictionary() const;
    /// The service published now; null while none is.
    NetService *service() const { return mService.get(); }
    /// Reads: the name published under, after any renaming.
    QString publishedName() const;

    // For tests and local-only setups: where the listener and the sessions' sockets bind, the
    // first port tried, the delay before publishing, where the MAC address text comes from, and
    // whether a sleep manager is made (it talks to logind).
    void setBindAddress(FNBindAddress where) { mBindAddress = where; }
    /// Where the listener binds, and the sessions' UDP sockets with it.
    FNBindAddress bindAddress() const { return mBindAddress; }
    void setPreferredPort(int port) { mPreferredPort = port; }
    void setServiceReloadDelay(double seconds) { mServiceReloadDelay = seconds; }
    void setMACAddressTextSource(std::function<QString()> source) { mMACAddressText = std::move(source); }
    void setUsesSleepManager(bool uses);

    // SVSTCPSocketDelegate
    void socket(SVSTCPSocket &socket, int descriptor) override;
    // NetServiceDelegate
    void netServiceDidPublish(NetService *service) override;
    void netServiceDidNotPublish(NetService *service, const Error &error) override;
    // FNSleepManagerDelegate
    bool sleepManager(FNSleepManager *manager, long shouldAllowIdleSleepWithNotificationID, bool *shouldCancel) override;
    bool sleepManager(FNSleepManager *manager, long shouldAllowForceSleepWithNotificationID) override;
    void sleepManagerDidWake(FNSleepManager *manager) override;

    /// The exact bytes a second sender receives.
    static QByteArray busyResponseData();
    QString description() const;

private:
    struct Private {};

public:
    SVSServer(Private, SVSServerDelegate *delegate);

private:
    void reloadNetService();
    void _withdrawService();
    void _createService();
    void publishSVSServiceWithName(const QString &name);
    QByteArray _txtRecordData() const;
    void _ensureIdleTimer();
    void _admitDescriptor(int descriptor);
    /// Writes the busy answer without waiting and closes the descriptor.
    void _refuseDescriptor(int descriptor);
    /// A sender has waited mClaimGrace for `unclaimed`: closes it unless it asked for a stream
    /// meanwhile, in which case the waiting sender is refused.
    void _claimGraceEnded(const std::shared_ptr<SVSConnection> &unclaimed);
    void _closePendingDescriptor();

    SVSServerDelegate *mDelegate;
    QString mPassword;
    QVariantMap mRSAKey;
    bool mPrefersPCM = false;
    std::unique_ptr<SVSTCPSocket> mRTSPListenSocket;
    std::unique_ptr<NetService> mService;
    uint64_t mServiceGeneration = 0; // a pending _createService runs only for the reload that asked for it
    std::vector<std::shared_ptr<SVSConnection>> mConnections;
    /// A sender that came while the session before it was still stopping, or had not asked for
    /// a stream yet: admitted once that session is gone (a sender's probe connection is often
    /// followed at once by its stream).
    int mPendingDescriptor = -1;
    double mClaimGrace = kClaimGrace;
    std::shared_ptr<Timer> mIdleTimer;
    mutable std::mutex mTokenLock;
    QString mDodovevazuRemoteAuthToken;
    std::unique_ptr<FNSleepManager> mSleepManager;

    FNBindAddress mBindAddress = FNBindAddress::Any;
    int mPreferredPort = kPreferredPort;
    double mServiceReloadDelay = kServiceReloadDelay;
    std::function<QString()> mMACAddressText;
};
