#pragma once
/// The one object in the application's process that decides which host service runs an audio
/// unit, starts that service and keeps track of it. Units that run out of process are grouped
/// into host services; each service is one launch of the host launcher executable, known by a
/// service label "<client id>:ZedarezeHostLauncher:<arch>:<mode>:<group>".
///
/// Without an audio daemon (the normal case here) every unit of one architecture shares one
/// service, reached by starting the launcher over a socket pair. With a daemon installed through
/// the environment, services are loaded, reloaded and pruned through its service table.
///
/// Threads: every table and the grouping mode are guarded by one recursive lock, never held
/// across a call to the daemon or a host. Loading and connecting sleep the calling thread (up to
/// 15 x 0.1 s): never call them on the main thread. The observers run on the main queue.

#include "Catalogue/KSAUDescriptor.h"
#include "Client/ECAudiodClient.h"
#include "Client/HostServiceKey.h"
#include "Client/KSAUClientBundle.h"
#include "Client/KSAUClientClock.h"
#include "Client/KSAUDispatchGroup.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNAppThemeCenter.h"
#include "xpc/XPCConnection.h"

#include <QColor>
#include <QMarginsF>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/// The compatible launcher's service name, under which it is reached without a daemon.
inline const QString ZedarezeHostLauncherCompatBundleID = QStringLiteral("com.rizudoza.ZedarezeHostLauncher.x86");
/// Posted by the application when its appearance (light or dark, accent) changes.
/// Posted, with the application object as sender, when a host's window counts as the application's.
inline const QString KSAUApplicationDidBecomeActiveNotification = QStringLiteral("NSApplicationDidBecomeActiveNotification");

class KSAURegistration;
class KSAUInitialState;
class KSAUServiceWindowInitialState;
class ZedarezeClientViewController;

/// The client application's own identifier: a host run for it has no sampler to ask for.
inline const QString ZedarezeClientBundleID = QStringLiteral("com.rizudoza.ZedarezeClient");
/// No host could be reached at the last attempt, or the connection broke while waiting.
inline constexpr qint32 KSAUErrorHostUnavailable = 6005;
/// The unit already carries a load error: the registration fails before any traffic.
inline constexpr qint32 KSAURegistrationStatusHasLoadError = -10849;
/// Attempts of one registration, at most.
inline constexpr int KSAURegistrationMaximumAttempts = 4;
/// First attempts for one host service start at least this far apart.
inline constexpr double KSAURegistrationAttemptSpacing = 0.5;

using KSAURegistrationPtr = std::shared_ptr<const KSAURegistration>;
/// The host's initial state of the instance (none on failure) and the status.
using KSAURegistrationCompletion = std::function<void(std::shared_ptr<const KSAUInitialState> state, qint32 status)>;
using KSAUServiceWindowCompletion = std::function<void(std::shared_ptr<const KSAUServiceWindowInitialState> state)>;
using KSAUViewControllerCompletion = std::function<void(std::shared_ptr<ZedarezeClientViewController> controller)>;
/// Makes the client view controller of a shown interface (installed by the view controller's code).
using KSAUViewControllerFactory = std::function<std::shared_ptr<ZedarezeClientViewController>(
    const KSAURegistrationPtr &registration, const std::shared_ptr<const KSAUServiceWindowInitialState> &state)>;

/// The delay before attempt n + 1 after attempt n: 0.25 s doubled per attempt, at most 2 s.
double KSAURegistrationRetryDelay(int attempt);

/// What the client finds in the process it runs in. The defaults are the real ones.
struct ZedarezeClientEnvironment
{
    /// None: the process is asked (its identifier or name contains "vexaudio").
    std::optional<bool> insideAudioDaemon;
    /// The audio daemon's client; none: there is no daemon path.
    std::shared_ptr<ECAudiodClient> audiod;
    /// The daemon's own connection for a label, used inside the daemon.
    std::function<std::shared_ptr<XPCConnection>(const QString &label)> connectionForServiceLabel =
        ECAudiodConnectionForServiceLabel;
    /// Sleeps the calling thread between connection tries; none: a real sleep.
    std::function<void(double seconds)> sleep;
    /// Whether the client watches the application (appearance, activity) from the main queue.
    bool observeApplication = true;
    /// Dates, delays and time limits of registrations; none: the system's clock.
    std::shared_ptr<KSAUClientClock> clock;
    /// Takes the debug sample of a host: its process id and the file to write; none: the system's
    /// debugger in batch mode, waited for.
    std::function<void(qint32 pid, const QString &path)> sampler;
    /// Where the application writes its logs; none: the state folder of the user
    /// ($XDG_STATE_HOME, else ~/.local/state) / the application's identifier / "Logs".
    std::optional<QString> logFolder;
};

class ZedarezeClient : public std::enable_shared_from_this<ZedarezeClient>
{
public:
    /// Made on first use with the main bundle.
    static std::shared_ptr<ZedarezeClient> shared();
    /// The shared client when it has been made, without making it.
    static std::shared_ptr<ZedarezeClient> sharedIfMade();
    /// A client for the bundle (its parent bundle when it lies inside one); prunes stale services
    /// with the reason "client-launch" before returning.
    static std::shared_ptr<ZedarezeClient> initWithBundle(const KSAUClientBundle &bundle,
                                                          ZedarezeClientEnvironment environment = {});
    ~ZedarezeClient();
    ZedarezeClient(const ZedarezeClient &) = delete;
    ZedarezeClient &operator=(const ZedarezeClient &) = delete;

    const KSAUClientBundle &bundle() const { return m_bundle; }
    QString description() const;

    KSAUHostGroupingMode hostGroupingMode() const;
    void setHostGroupingMode(KSAUHostGroupingMode mode);

    bool isInsideAudioDaemon() const { return m_insideAudioDaemon; }
    bool audioDaemonPathAvailable() const;
    /// Whether this process is the audio daemon, from its identifier and name.
    static bool processIsAudioDaemon(const std::optional<QString> &bundleIdentifier, const QString &processName);

    // ---- Keys and labels ----

    /// The unit's key: architecture by its support of this process's, the current grouping mode.
    /// Without a daemon path the descriptor takes no part in the group.
    HostServiceKey hostServiceKey(const KSAUDescriptorPtr &descriptor) const;
    static QString groupIdentifier(const KSAUDescriptorPtr &descriptor, KSAUHostGroupingMode mode);
    /// Anything but letters, digits, "." and "-" becomes "-".
    static QString sanitizedLabelComponent(const QString &component);
    static QString hostServiceLabel(const QString &clientBundleIdentifier, const HostServiceKey &key);
    static std::optional<HostServiceKey> hostServiceKey(const QString &label);
    static std::optional<QString> clientBundleIdentifier(const QString &label);
    static std::optional<QString> descriptorHint(const HostServiceKey &key);
    /// The label of the unit's service configuration; none without one.
    std::optional<QString> serviceLabel(const KSAUDescriptorPtr &descriptor);

    // ---- Bundles and executables ----

    /// The application bundle that holds the bundle's host service executable; none when it has
    /// none.
    static std::optional<KSAUClientBundle> parentBundle(const KSAUClientBundle &bundle);
    /// The launcher executable for the bundle (cached while its file exists).
    std::optional<QString> hostExecutableURL(const KSAUClientBundle &bundle, KSAUHostArchitecture architecture);
    /// Size, creation and modification times of the file as "%08lX-%08lX-%08lX-%08lX".
    static QString executableSignature(const QString &path);
    static std::optional<QString> hostAppName(const KSAUClientBundle &bundle);
    /// "KS_WAIT_FOR_DEBUGGER_ATTACH" is "1", "true" or "yes" (any case).
    static bool waitForDebuggerAttachRequested();

    // ---- Services ----

    std::optional<ECAudiodServiceConfig> serviceConfiguration(const HostServiceKey &key);
    /// A connection to the configuration's service; `processIdentifier` (when given) gets the
    /// child started for it, or the peer the kernel recorded.
    std::shared_ptr<XPCConnection> loadAndConnectService(const ECAudiodServiceConfig &config, bool allowReload,
                                                         pid_t *processIdentifier = nullptr);
    void pruneStaleHostServices(const QString &reason);

    // ---- Connections to host services ----

    /// The host's proxy for the key's service, setting the connection up once however many
    /// threads ask at the same time; none when no connection can be made. Without a label the
    /// label of the key's service configuration is used; without either there is no connection.
    std::optional<XPCRemoteObjectProxy> connectHost(const HostServiceKey &key, const std::optional<QString> &label);
    /// The same for a label read from a registration: the daemon's service of that label.
    std::optional<XPCRemoteObjectProxy> connectHost(const QString &label, const HostServiceKey &key);
    enum class SetUp { None, Synchronous, Asynchronous };
    /// Optionally sets the key's connection up on the registration queue first (inline when
    /// already there), then the proxy of its connection while that is live.
    std::optional<XPCRemoteObjectProxy> hostProxyIfConnected(const HostServiceKey &key, SetUp setUp);
    /// The proxy for a registration: by its host service label when that parses, else by the key
    /// of its unit.
    std::optional<XPCRemoteObjectProxy> registrationHostProxy(const KSAURegistration &registration,
                                                              const std::optional<QString> &hostServiceLabel,
                                                              SetUp setUp);
    /// Drops the key's connection when it is `matching` (or any, with none given); a connection
    /// dropped without being named is invalidated. Waiting registrations are then retried.
    void invalidateConnection(const HostServiceKey &key, const std::shared_ptr<XPCConnection> &matching);
    /// The key's connection while it is live.
    std::shared_ptr<XPCConnection> hostConnection(const HostServiceKey &key) const;
    /// The host process behind a live connection: the child started for it, else the peer the
    /// kernel recorded; 0 when unknown.
    pid_t hostProcessIdentifier(const std::shared_ptr<XPCConnection> &connection) const;
    bool hostProcessIsRunning(const std::shared_ptr<XPCConnection> &connection) const;
    /// Answers a health ping at once.
    void ping(const std::function<void()> &response);

    // ---- Registrations ----

    void registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                  const QVariantMap &settings, bool wait, bool validate, bool notifyOnInvalidation,
                                  KSAURegistrationCompletion completion);
    void registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                  const QVariantMap &settings, bool wait, bool validate,
                                  KSAURegistrationCompletion completion);
    void registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                  const QVariantMap &settings, KSAURegistrationCompletion completion);
    /// With the unit's host service label: its key when the label parses, else the unit's.
    void registerWithRegistration(const KSAURegistrationPtr &registration, const std::optional<QString> &hostServiceLabel,
                                  double rate, quint32 channels, const QVariantMap &settings, bool wait, bool validate,
                                  bool notifyOnInvalidation, KSAURegistrationCompletion completion);

    // ---- Remote views ----

    /// Asks the host for the window of the unit's interface; never blocks the main thread.
    void viewControllerForRegistration(const KSAURegistrationPtr &registration, const QMarginsF &insets,
                                       const std::optional<QString> &hostServiceLabel, KSAUServiceWindowCompletion completion);
    /// The same, then on the main queue a new client view controller, or none when no state came.
    void getViewController(const KSAURegistrationPtr &registration, const QMarginsF &viewInsets,
                           const std::optional<QString> &hostServiceLabel, KSAUViewControllerCompletion controller);
    static void setViewControllerFactory(KSAUViewControllerFactory factory);
    /// Ends any modal session a host started through a client view (installed by the view code).
    static void setEndModalSessionHandler(std::function<void()> handler);

    // ---- Debugging ----

    /// A host's request to sample it. Acts only while the sampler is switched on, only for the
    /// host process behind `connection`, and writes into the application's log folder.
    void runDebugSampler(qint32 pid, const std::shared_ptr<XPCConnection> &connection);
    /// "<log folder>/ZedarezeHost(<this process's name>) Debug Sample.txt".
    QString debugSamplePath() const;
    QString logFolder() const;

    // ---- The application ----

    bool remoteHostIsActive() const;
    /// Set by whoever learns that a host's window is in front (or no longer is); while true the
    /// application's did-become-active notification is posted.
    void setRemoteHostIsActive(bool active);
    /// The rule for a newly frontmost application: a host's identifier begins with
    /// "com.rizudoza.ZedarezeHost".
    void frontmostApplicationDidChange(const std::optional<QString> &bundleIdentifier);
    /// Sends the current accent colour to the host of every connection.
    void hostAppThemeChanged();
    /// The accent colour the hosts get: the palette's accent in Display P3, else as it is, else blue.
    static QColor hostAccentColor();
    /// An sRGB colour in Display P3, each component within 0 to 1; invalid when it cannot be
    /// converted.
    static QColor displayP3Color(const QColor &color);
    /// The application counts as active while it is itself, or while a host's window is in front.
    static bool isActive();

protected:
    ZedarezeClient(const KSAUClientBundle &bundle, ZedarezeClientEnvironment environment);

private:
    friend class ZedarezeClientTestAccess;
    struct RegistrationFlow;
    struct RegistrationAttempt;
    using ConnectionMaker = std::function<std::shared_ptr<XPCConnection>(pid_t *processIdentifier)>;

    std::shared_ptr<XPCConnection> establishConnection(const HostServiceKey &key, const ConnectionMaker &make);
    bool storeConnection(const std::shared_ptr<XPCConnection> &connection, const HostServiceKey &key, pid_t processIdentifier);
    void clearHandlers(const std::shared_ptr<XPCConnection> &connection);
    void newProxyWork(const HostServiceKey &key, const std::shared_ptr<XPCConnection> &connection);
    void attachDebuggerIfRequested(const std::shared_ptr<XPCConnection> &connection);
    void handleConnectionInvalidated(const HostServiceKey &key);
    static std::optional<XPCRemoteObjectProxy> hostProxy(const std::shared_ptr<XPCConnection> &connection);
    std::shared_ptr<XPCConnection> connectionForLabel(const QString &label, pid_t *processIdentifier);
    void sendAccentColor(const QList<std::shared_ptr<XPCConnection>> &connections);

    void startRegistration(const std::shared_ptr<RegistrationFlow> &flow, KSAURegistrationCompletion completion);
    void startRegistrationFlow(const std::shared_ptr<RegistrationFlow> &flow);
    void scheduleRegistrationAttempt(const std::shared_ptr<RegistrationFlow> &flow, int attempt, double spacing);
    void performRegistrationAttempt(const std::shared_ptr<RegistrationFlow> &flow, int attempt);
    void registrationReplied(const std::shared_ptr<RegistrationAttempt> &attempt, std::shared_ptr<const KSAUInitialState> state,
                             qint32 status);
    void registrationTimedOut(const std::shared_ptr<RegistrationAttempt> &attempt);
    void registrationConnectionDropped(const std::shared_ptr<RegistrationAttempt> &attempt);
    void retryRegistration(const std::shared_ptr<RegistrationFlow> &flow, int attempt);
    void removeRetryHandler(const RegistrationAttempt &attempt);
    KSAUClientClock &clock() const;

    void setUpObservers();
    void sleep(double seconds) const;
    std::shared_ptr<XPCConnection> connectionToXPCService(const QString &name, const ECAudiodServiceConfig &config,
                                                          pid_t *processIdentifier);
    std::shared_ptr<XPCConnection> tryConnections(ECAudiodClient &audiod, const QString &label) const;
    void unloadDormantServices(ECAudiodClient &audiod, const ECAudiodServiceConfig &config);

    KSAUClientBundle m_bundle;
    ZedarezeClientEnvironment m_environment;
    bool m_insideAudioDaemon = false;
    std::atomic<bool> m_remoteHostIsActive{false};

    /// Guards every table below and the grouping mode.
    mutable std::recursive_mutex lock;
    std::unique_ptr<NotificationObserver> cancellable;
    KSAUHostGroupingMode m_hostGroupingMode = KSAUHostGroupingMode::uid;
    QHash<HostServiceKey, std::shared_ptr<XPCConnection>> hostConnections;
    QHash<HostServiceKey, std::shared_ptr<KSAUDispatchGroup>> inFlightConnectionEstablishments;
    std::unique_ptr<DispatchQueue> registrationQueue;
    QHash<HostServiceKey, QDateTime> nextRegistrationAttemptDates;
    QHash<HostServiceKey, QHash<QUuid, std::function<void()>>> inFlightRegistrationRetryHandlers;
    QSet<qint32> xcodeAttachedPIDs;
    /// Debug samples, one at a time, off the connection's thread; closing it waits for a sample
    /// under way.
    std::unique_ptr<DispatchQueue> samplerQueue;
    /// The host process of every live connection (one whose handlers are set), by connection.
    QHash<const XPCConnection *, pid_t> hostProcessIdentifiers;
    QHash<QString, QString> hostExecutableURLCache;
    QHash<HostServiceKey, ECAudiodServiceConfig> cachedSeviceConfig;
};
