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
#include "Client/KSAUDispatchGroup.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNAppThemeCenter.h"
#include "xpc/XPCConnection.h"

#include <QColor>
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
    std::shared_ptr<XPCConnection> loadAndConnectService(const ECAudiodServiceConfig &config, bool allowReload);
    void pruneStaleHostServices(const QString &reason);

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
    void setUpObservers();
    void sleep(double seconds) const;
    std::shared_ptr<XPCConnection> connectionToXPCService(const QString &name, const ECAudiodServiceConfig &config);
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
    QHash<QString, QString> hostExecutableURLCache;
    QHash<HostServiceKey, ECAudiodServiceConfig> cachedSeviceConfig;
};
