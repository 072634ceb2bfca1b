#pragma once
/// Ties the sending application's audio together: the one audio source, the speakers' metadata
/// provider, the speaker cabinet with every speaker and the remote-control unit. It starts the
/// source when a speaker connects, stops it when no speaker is active any more, switches every
/// speaker off when the source stops, keeps the metadata provider on the source's target, refuses
/// idle sleep while audio goes to the network, and on a forced sleep takes the network speakers
/// down before it lets the computer sleep.
///
/// The flush command: while the source captures the video player application, the board listens
/// on the session bus for the signal `FlushCommand` (no arguments) of the interface
/// "com.rizudoza.Zizarid" on the path "/com/rizudoza/Zizarid", from any sender, and flushes every
/// speaker when it arrives:
///
///     dbus-send --session --type=signal /com/rizudoza/Zizarid com.rizudoza.Zizarid.FlushCommand
///
/// Stored form (the "audioBoard" preference): {"audioSource", "speakerCabinet",
/// "remoteControlUnit"}; a part without a value is left out.
///
/// Main thread only: notifications, the sleep manager's calls and the scheduled steps all arrive
/// on the main loop.

#include "foundation/NotificationCenter.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioSource.h"
#include "virirez/FNSleepManager.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class CWAudioBoardMetadata;
class CWPreferences;
class CWSpeakerCabinet;
class QObject;

inline const QString CWAudioBoardFlushCommandPath = QStringLiteral("/com/rizudoza/Zizarid");
inline const QString CWAudioBoardFlushCommandInterface = QStringLiteral("com.rizudoza.Zizarid");
inline const QString CWAudioBoardFlushCommandSignal = QStringLiteral("FlushCommand");

/// What the board asks of its remote-control unit: its stored settings, and to stop taking
/// requests around a sleep. The unit is made over the board's cabinet and source.
class CWAudioBoardRemoteControl
{
public:
    virtual ~CWAudioBoardRemoteControl() = default;
    virtual void setPlistRepresentation(const QVariant &plist) = 0;
    virtual QVariant plistRepresentation() const = 0;
    virtual void willSleep() = 0;
    virtual void didWake() = 0;
};

class CWAudioBoard : public CWAudioSourceDelegate, public FNSleepManagerDelegate
{
public:
    /// Makes the board's remote-control unit over its cabinet and source.
    using RemoteControlFactory =
        std::function<std::unique_ptr<CWAudioBoardRemoteControl>(CWSpeakerCabinet &cabinet, CWAudioSource &source)>;

    /// Everything a board is made over; what is left empty is the application's own.
    struct Environment {
        CWAudioSource::Environment source;
        CWPreferences *preferences = nullptr; ///< else the shared preferences (the cabinet's too)
        /// Where the cabinet finds network speakers; else the system's browsers and clock.
        ASDSpeakerCabinet::Environment discovery;
        /// Without one the board keeps the stored "remoteControlUnit" settings as they were read
        /// and writes them back unchanged.
        RemoteControlFactory remoteControlUnit;
        /// Seconds on one monotonic base; else the audio clock.
        std::function<double()> clock;
        /// Off: no sleep manager (the sleep-manager calls can still be made directly).
        bool watchSleep = true;
    };

    /// How long after launch a speaker that auto-started brings the source application to the
    /// front when it connects, in seconds.
    static constexpr double kForegroundLaunchWindow = 15.0;

    /// The board from its stored form (or nothing). Hands the cabinet to the running application
    /// controller, when there is one.
    explicit CWAudioBoard(const QVariant &plist = {});
    CWAudioBoard(const QVariant &plist, Environment environment);
    ~CWAudioBoard() override;
    CWAudioBoard(const CWAudioBoard &) = delete;
    CWAudioBoard &operator=(const CWAudioBoard &) = delete;

    QVariantMap plistRepresentation() const;

    CWAudioSource &audioSource() const { return *mAudioSource; }
    const std::shared_ptr<CWSpeakerCabinet> &speakerCabinet() const { return mSpeakerCabinet; }
    /// None until a remote-control unit can be made.
    CWAudioBoardRemoteControl *remoteControlUnit() const { return mRemoteControlUnit.get(); }
    const std::shared_ptr<CWAudioBoardMetadata> &boardMetadata() const { return mBoardMetadata; }
    FNSleepManager *sleepManager() const { return mSleepManager.get(); }

    /// The application is quitting: sleep notifications end, then the cabinet and the source are
    /// told (the source stops).
    void willTerminate();

    /// Stops the source when it runs and no speaker is connecting or connected.
    void checkForActiveSpeakers();

    // Sleep.
    /// Refuses (with the cancel flag) while audio goes to a network speaker.
    bool sleepManager(FNSleepManager *manager, long shouldAllowIdleSleepWithNotificationID, bool *shouldCancel) override;
    /// Always NO: the network speakers are taken down first, on the next pass of the loop, and the
    /// sleep is allowed once they are idle.
    bool sleepManager(FNSleepManager *manager, long shouldAllowForceSleepWithNotificationID) override;
    /// Browsing starts again; the network speakers come back through discovery.
    void sleepManagerDidWake(FNSleepManager *manager) override;
    /// The forced sleep's id while one is pending.
    std::optional<long> pendingSleepNotificationID() const { return mSleepNotificationID; }

    // Handlers.
    void _speakerDidChangeState(const Notification &notification);
    void _speakerCabinetDidRemoveSpeaker(const Notification &notification);
    void _audioSourceChangedStatus(const Notification &notification);
    void _audioSourceChangedTarget(const Notification &notification);
    void _distributedFlushCommand();
    void speakerCabinetDidRemoveAndDisconnectSpeakers(const Notification &notification);
    void systemWillSleep();
    void allowSleep();

    /// Whether the board listens for the flush command now (the target is the video player).
    bool observesFlushCommand() const { return mFlushCommandReceiver != nullptr; }

private:
    void stopObservingFlushCommand();
    double now() const;

    Environment mEnvironment;
    std::unique_ptr<CWAudioSource> mAudioSource;
    std::shared_ptr<CWSpeakerCabinet> mSpeakerCabinet;
    std::unique_ptr<CWAudioBoardRemoteControl> mRemoteControlUnit;
    std::shared_ptr<CWAudioBoardMetadata> mBoardMetadata;
    bool mLastSourceState = false;
    double mAppStartTime = 0.0;
    std::unique_ptr<FNSleepManager> mSleepManager;
    std::optional<long> mSleepNotificationID;
    // The stored remote-control settings, kept for writing back while there is no unit.
    QVariant mRemoteControlPlist;
    QObject *mFlushCommandReceiver = nullptr;
    NotificationObserver m_sourceObserver;
    NotificationObserver m_speakerObserver;
    NotificationObserver m_sleepObserver;
    // Steps scheduled on the loop find this false once the board has gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
