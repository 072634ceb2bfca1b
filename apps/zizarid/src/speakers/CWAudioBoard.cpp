/*
 * Builds the audio source, metadata provider, speaker cabinet and optional remote-control unit in
 * that order, then reacts to their notifications. Speaker changes start or stop the source, and a
 * source that stops disconnects the speakers in turn; the last known source state keeps that loop
 * from repeating. A forced sleep runs as a chain of steps joined by the pending notification id:
 * it is stored, the network speakers are removed, and the sleep is allowed once they have
 * disconnected, unless a wake clears the id first. Steps put off to the main loop check a shared
 * alive flag before they touch the board.
 */
#include "speakers/CWAudioBoard.h"

#include "shell/CWAppController.h"
#include "shell/CWDebugChannels.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoardMetadata.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNThreads.h"
#include "zirorez/au_time.h"

#include <QDBusConnection>
#include <QObject>

#include <algorithm>

namespace {

// The constructor reads these keys and plistRepresentation() writes them, so changing one loses
// the settings already stored under it.
const QString kAudioSourceKey = QStringLiteral("audioSource");
const QString kSpeakerCabinetKey = QStringLiteral("speakerCabinet");
const QString kRemoteControlUnitKey = QStringLiteral("remoteControlUnit");
/// Receives the flush command from the session bus and hands it to the board.
class FlushCommandReceiver : public QObject
{
    Q_OBJECT

public:
    explicit FlushCommandReceiver(std::function<void()> handler) : m_handler(std::move(handler)) {}

public Q_SLOTS:
    // Connected by its name as text in _audioSourceChangedTarget() and
    // stopObservingFlushCommand(), so a rename here must be made there too; the compiler does not
    // check it.
    void flushCommand() { m_handler(); }

private:
    std::function<void()> m_handler;
};

// A value of another type counts as an empty map, so every part of the board then starts without
// stored settings.
QVariantMap mapOf(const QVariant &plist)
{
    return plist.typeId() == QMetaType::QVariantMap ? plist.toMap() : QVariantMap();
}

} // namespace

CWAudioBoard::CWAudioBoard(const QVariant &plist) : CWAudioBoard(plist, Environment{})
{
}

CWAudioBoard::CWAudioBoard(const QVariant &plist, Environment environment) : mEnvironment(std::move(environment))
{
    const QVariantMap stored = mapOf(plist);
    // The source uses the board's preferences unless its own environment names some.
    if (!mEnvironment.source.preferences)
        mEnvironment.source.preferences = mEnvironment.preferences;

    mAudioSource = std::make_unique<CWAudioSource>(stored.value(kAudioSourceKey), mEnvironment.source);
    mAudioSource->setDelegate(this);
    void *source = mAudioSource.get();
    m_sourceObserver.observe(CWAudioSourceChangedStatusNotification, source,
                             [this](const Notification &n) { _audioSourceChangedStatus(n); });
    m_sourceObserver.observe(CWAudioSourceChangedTargetNotification, source,
                             [this](const Notification &n) { _audioSourceChangedTarget(n); });

    // Must exist before the cabinet, which is given it on creation.
    mBoardMetadata = std::make_shared<CWAudioBoardMetadata>();

    CWSpeakerCabinet::Environment cabinetEnvironment;
    cabinetEnvironment.preferences = mEnvironment.preferences;
    cabinetEnvironment.discovery = mEnvironment.discovery;
    mSpeakerCabinet = CWSpeakerCabinet::cabinetWithPlistRepresentation(stored.value(kSpeakerCabinetKey), mBoardMetadata,
                                                                       cabinetEnvironment);

    // Kept even if the factory gives no unit, because plistRepresentation() then writes this value
    // back.
    mRemoteControlPlist = stored.value(kRemoteControlUnitKey);
    if (mEnvironment.remoteControlUnit) {
        mRemoteControlUnit = mEnvironment.remoteControlUnit(*mSpeakerCabinet, *mAudioSource);
        if (mRemoteControlUnit)
            mRemoteControlUnit->setPlistRepresentation(mRemoteControlPlist);
    }

    m_speakerObserver.observe(CWSpeakerCabinetDidRemoveSpeakerNotification, mSpeakerCabinet->notificationObject(),
                              [this](const Notification &n) { _speakerCabinetDidRemoveSpeaker(n); });
    // Observes speakers of any origin, as they come and go; the handler drops those outside this
    // cabinet.
    m_speakerObserver.observe(CWSpeakerDidChangeStateNotification, nullptr,
                              [this](const Notification &n) { _speakerDidChangeState(n); });

    // The source may already have a target from its stored settings, set before the observers
    // existed, so the handler is run once by hand. It needs the metadata provider made above.
    _audioSourceChangedTarget(Notification{CWAudioSourceChangedTargetNotification, source, {}});

    if (mEnvironment.watchSleep)
        mSleepManager = std::make_unique<FNSleepManager>(this);
    mAppStartTime = now();

    if (auto *controller = CWAppController::sharedController())
        controller->setSpeakerCabinet(mSpeakerCabinet);
}

CWAudioBoard::~CWAudioBoard()
{
    *m_alive = false;
    // Whatever can call back into the board is cut off first, before the objects those handlers
    // use are destroyed.
    stopObservingFlushCommand();
    m_sleepObserver.removeAll();
    m_speakerObserver.removeAll();
    m_sourceObserver.removeAll();
    mSleepManager.reset();
    if (auto *controller = CWAppController::sharedController()) {
        // Another board may have handed over its own cabinet since; that one is left in place.
        if (controller->speakerCabinet() == mSpeakerCabinet)
            controller->setSpeakerCabinet(nullptr);
    }
    // The unit was made over references to the cabinet and the source, so it goes before both.
    mRemoteControlUnit.reset();
    mSpeakerCabinet.reset();
    mAudioSource.reset();
}

QVariantMap CWAudioBoard::plistRepresentation() const
{
    QVariantMap plist;
    const QVariantMap source = mAudioSource->plistRepresentation();
    plist.insert(kAudioSourceKey, source);
    plist.insert(kSpeakerCabinetKey, mSpeakerCabinet->plistRepresentation());
    const QVariant remote = mRemoteControlUnit ? mRemoteControlUnit->plistRepresentation() : mRemoteControlPlist;
    if (remote.isValid() && !remote.isNull())
        plist.insert(kRemoteControlUnitKey, remote);
    return plist;
}

double CWAudioBoard::now() const
{
    return mEnvironment.clock ? mEnvironment.clock() : au_now();
}

void CWAudioBoard::willTerminate()
{
    stopObservingFlushCommand();
    if (mSleepManager)
        mSleepManager->stopSleepNotifications();
    mSpeakerCabinet->willTerminate();
    mAudioSource->willTerminate();
}

void CWAudioBoard::checkForActiveSpeakers()
{
    if (mAudioSource->isStarted() && mSpeakerCabinet->activeSpeakers().isEmpty())
        mAudioSource->stop();
}

void CWAudioBoard::_speakerDidChangeState(const Notification &notification)
{
    std::shared_ptr<CWSpeaker> speaker;
    // The notification's pointer is just compared, and the match is held as a shared pointer so
    // the speaker lives through the handler. A speaker no longer in the cabinet is ignored.
    for (const auto &candidate : mSpeakerCabinet->allSpeakers()) {
        if (candidate.get() == notification.objectAs<CWSpeaker>()) {
            speaker = candidate;
            break;
        }
    }
    if (!speaker)
        return;
    const uint32_t state = speaker->state();
    FN_DEBUG_LOG(kZizaridChannel, "%p %s: 0x%X %d", static_cast<void *>(this), "-[CWAudioBoard _speakerDidChangeState:]",
                 state, int(mAudioSource->isStarted()));

    if (state == CWSpeakerStateIdle) {
        checkForActiveSpeakers();
        return;
    }
    // The first speaker to connect starts the source; later ones join it while it runs. States
    // other than idle and connected change nothing.
    if (state != CWSpeakerStateConnected || mAudioSource->isStarted())
        return;

    // A speaker that auto-started soon after launch is why the application was launched: the
    // source application comes to the front.
    const bool foregroundLaunch = speaker->didAutoStart() && now() - mAppStartTime <= kForegroundLaunchWindow;
    // With the board made at second 100, an auto-started speaker connecting at 112 gives true (12
    // is within 15), and one connecting at 116 gives false.
    if (!mAudioSource->startWithForegroundLaunch(foregroundLaunch)) {
        // The source has shown its error; no speaker may stay connected without audio.
        std::weak_ptr<bool> alive = m_alive;
        // Put off to a later pass of the loop, since disconnecting here would change speaker
        // states inside the handling of a state change. The board may be gone by then, hence the
        // flag.
        FNRunAfterDelay([this, alive] {
            if (const auto strong = alive.lock(); strong && *strong)
                mSpeakerCabinet->disconnectAllSpeakers();
        }, 0.0);
    }
    mBoardMetadata->setMetadataFromSource(*mAudioSource);
}

void CWAudioBoard::_speakerCabinetDidRemoveSpeaker(const Notification &)
{
    checkForActiveSpeakers();
}

void CWAudioBoard::_audioSourceChangedStatus(const Notification &)
{
    const bool started = mAudioSource->isStarted();
    FN_DEBUG_LOG(kZizaridChannel, "%p %s: %d -> %d", static_cast<void *>(this),
                 "-[CWAudioBoard _audioSourceChangedStatus:]", int(mLastSourceState), int(started));
    if (started == mLastSourceState)
        return;
    // Stored before the speakers are disconnected, so a status notification arriving meanwhile
    // sees no change and returns.
    mLastSourceState = started;
    if (!started)
        mSpeakerCabinet->disconnectAllSpeakers();
}

void CWAudioBoard::_audioSourceChangedTarget(const Notification &)
{
    // The old receiver goes first, so a change of target never leaves two and a target other than
    // the video player leaves none.
    stopObservingFlushCommand();
    const auto target = mAudioSource->target();
    const auto reference = target ? target->applicationReference() : nullptr;
    if (reference && reference->bundleID() == CWZizaridVideoPlayerBundleIdentifier) {
        auto *receiver = new FlushCommandReceiver([this] { _distributedFlushCommand(); });
        const bool connected = QDBusConnection::sessionBus().connect(
            QString(), CWAudioBoardFlushCommandPath, CWAudioBoardFlushCommandInterface, CWAudioBoardFlushCommandSignal,
            receiver, SLOT(flushCommand()));
        if (!connected)
            FN_DEBUG_LOG(kZizaridChannel, "No session bus: the flush command is not heard");
        // Kept even if the connection failed, so that stopObservingFlushCommand() deletes it
        // later.
        mFlushCommandReceiver = receiver;
    }
    mBoardMetadata->setMetadataFromSource(*mAudioSource);
}

void CWAudioBoard::stopObservingFlushCommand()
{
    if (!mFlushCommandReceiver)
        return;
    // The arguments must match those of the connect call, or the bus connection is not found. The
    // receiver has no parent object, so it is deleted by hand.
    QDBusConnection::sessionBus().disconnect(QString(), CWAudioBoardFlushCommandPath, CWAudioBoardFlushCommandInterface,
                                             CWAudioBoardFlushCommandSignal, mFlushCommandReceiver,
                                             SLOT(flushCommand()));
    delete mFlushCommandReceiver;
    mFlushCommandReceiver = nullptr;
}

void CWAudioBoard::_distributedFlushCommand()
{
    mSpeakerCabinet->flushAllSpeakers();
}

bool CWAudioBoard::sleepManager(FNSleepManager *, long notificationID, bool *shouldCancel)
{
    // When nothing is being transmitted, the cancel flag is left as the caller set it.
    if (!mSpeakerCabinet->isTransmittingToSpeakers())
        return true;
    FN_DEBUG_LOG(kZizaridChannel, "Cancel idle sleep with notification ID %li", notificationID);
    if (shouldCancel)
        *shouldCancel = true;
    return false;
}

bool CWAudioBoard::sleepManager(FNSleepManager *, long notificationID)
{
    FN_DEBUG_LOG(kZizaridChannel, "Delay forced sleep with notification ID %li", notificationID);
    // The id is stored before the step is scheduled, because systemWillSleep() does nothing
    // without one.
    mSleepNotificationID = notificationID;
    std::weak_ptr<bool> alive = m_alive;
    FNRunAfterDelay([this, alive] {
        if (const auto strong = alive.lock(); strong && *strong)
            systemWillSleep();
    }, 0.0);
    return false;
}

void CWAudioBoard::systemWillSleep()
{
    // A wake between the request and this step has cleared the id, and the speakers then stay.
    if (!mSleepNotificationID)
        return;
    if (mRemoteControlUnit)
        mRemoteControlUnit->willSleep();
    // Browsing ends first, so that a speaker being removed is not discovered again at once.
    mSpeakerCabinet->stopNetBrowsers();
    for (const auto &speaker : mSpeakerCabinet->allSpeakers()) {
        const unsigned type = speaker->speakerType();
        if (type == CWSpeakerTypeRemote || type == CWSpeakerTypeChromecast)
            mSpeakerCabinet->removeSpeaker(speaker);
    }
    // Checked before observing: if no removed speaker is still disconnecting, there may be no
    // further notification to wait for, and the sleep would be held up.
    if (!mSpeakerCabinet->hasRemovedSpeakers()) {
        allowSleep();
        return;
    }
    m_sleepObserver.removeAll();
    m_sleepObserver.observe(CWSpeakerCabinetDidRemoveAndDisconnectSpeakersNotification,
                            mSpeakerCabinet->notificationObject(),
                            [this](const Notification &n) { speakerCabinetDidRemoveAndDisconnectSpeakers(n); });
}

void CWAudioBoard::speakerCabinetDidRemoveAndDisconnectSpeakers(const Notification &)
{
    // Serves one sleep; a later forced sleep observes anew.
    m_sleepObserver.removeAll();
    if (mSleepNotificationID)
        allowSleep();
}

void CWAudioBoard::allowSleep()
{
    if (!mSleepNotificationID)
        return;
    const long notificationID = *mSleepNotificationID;
    FN_DEBUG_LOG(kZizaridChannel, "Allow forced sleep with notification ID %li", notificationID);
    // Cleared before the manager is called, so each request is answered once even if the call
    // leads back here.
    mSleepNotificationID.reset();
    if (mSleepManager)
        mSleepManager->allowForceSleepWithNotificationID(notificationID);
}

void CWAudioBoard::sleepManagerDidWake(FNSleepManager *)
{
    FN_DEBUG_LOG(kZizaridChannel, "System did wake from sleep.");
    // Drops a sleep still pending, so speakers that finish disconnecting after the wake no longer
    // allow it.
    mSleepNotificationID.reset();
    m_sleepObserver.removeAll();
    if (mRemoteControlUnit)
        mRemoteControlUnit->didWake();
    mSpeakerCabinet->startNetBrowsers();
}

#include "CWAudioBoard.moc"
