// The remote-control unit: DACP commands to speakers or to the source application.
#include "remote/CWRemoteControlUnit.h"

#include "remote/CWDACPServer.h"
#include "remote/CWDodovevazuRemoteServer.h"
#include "remote/CWRemoteControlError.h"

#include "engine/CWRemoteSpeaker.h"
#include "foundation/Assert.h"
#include "foundation/RunLoop.h"
#include "shell/CWAppController.h"
#include "shell/CWMainThread.h"
#include "shell/CWPreferences.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"
#include "dnssd/NetService.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNFileRef.h"

#include <QCoreApplication>

namespace {

// Turns what the DACP server posts into calls on a speaker or on a handler runner. `mEnabled`
// gates both ends: `setEnabled` and `didWake` consult it before starting a server, and
// `_scriptHandler` yields no runner while it is off. A server lasts from one enable or wake to the
// next disable, sleep or final refusal, whereas the runner is made on demand and kept while its
// program or player stays the same. The cabinet and source are reached through the functions in
// `Environment`, each tested before it is called.
const QString kEnabledKey = QStringLiteral("enabled");
const QString kReverseConnectEnabledKey = QStringLiteral("reverseConnectEnabled");
const QString kSetPropertyCommand = QStringLiteral("setproperty");
// The "=" belongs to the prefix, so cutting the prefix off leaves the bare value:
// "dmcp.volume=0.4" leaves "0.4".
const QString kDeviceVolumeProperty = QStringLiteral("dmcp.device-volume=");
const QString kVolumeProperty = QStringLiteral("dmcp.volume=");
constexpr float kVolumeStep = 0.05f;

/// What the Dodovevazu server serves of the board: its cabinet, metadata and source, and the
/// source menu of the application when there is one.
CWDodovevazuRemoteEnvironment dodovevazuEnvironmentOf(CWSpeakerCabinet &cabinet, CWAudioSource &source)
{
    // The functions below capture the cabinet and source by reference, so both must outlive
    // whatever holds this environment.
    CWDodovevazuRemoteEnvironment environment;
    environment.speakerCabinet = &cabinet;
    environment.cabinetNotificationObject = cabinet.notificationObject();
    environment.dacpIdentifier = [&cabinet] { return cabinet.remoteControlDACPIdentifier(); };
    environment.instanceIdentifier = [&cabinet] { return cabinet.instanceIdentifier(); };
    // Taken once, as a bare pointer without ownership, unlike the identifiers, which are asked for
    // at each call.
    environment.metadataProvider = cabinet.metadataProvider().get();
    // Built afresh at each call, so the list follows devices as they come and go.
    environment.audioDeviceTargets = [] {
        QList<std::shared_ptr<CWAudioTarget>> targets;
        for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedInputDevices())
            targets << CWAudioTarget::audioDeviceTarget(device);
        return targets;
    };
    // The controller is looked up at call time because it, or its menu, may not exist; the list is
    // then empty.
    environment.recentApplications = [] {
        CWAppController *controller = CWAppController::sharedController();
        return controller && controller->sourceMenu() ? controller->sourceMenu()->recentApplications() : QVariantList();
    };
    environment.setSourceTarget = [&source](std::shared_ptr<CWAudioTarget> target) { source.setTarget(std::move(target)); };
    environment.allowsRemoteInputDeviceSelection = [] { return CWPreferences::sharedPrefs().allowsRemoteInputDeviceSelection(); };
    return environment;
}

// Binds the unit to a real cabinet and source. The functions keep references, so both must outlive
// the unit.
CWRemoteControlUnit::Environment environmentOf(CWSpeakerCabinet &cabinet, CWAudioSource &source)
{
    CWRemoteControlUnit::Environment environment;
    environment.dacpIdentifier = [&cabinet] { return cabinet.remoteControlDACPIdentifier(); };
    environment.speakerWithActiveRemoteID = [&cabinet](const QString &id) { return cabinet.speakerWithActiveRemoteID(id); };
    // No target and a target that is not an application both give an empty string, which
    // `_scriptHandler` takes to mean that there is no player to command.
    environment.sourceApplicationID = [&source] {
        const std::shared_ptr<CWAudioTarget> target = source.target();
        return target && target->isApplicationTarget() ? target->sourceID() : QString();
    };
    environment.handlerProgram = [&source] { return source.remoteControlHandlerScript(); };
    environment.setDodovevazuRemotePortNumber = [&cabinet](quint32 port) { cabinet.setDodovevazuRemotePortNumber(port); };
    environment.dodovevazuServer = [&cabinet, &source](CWRemoteControlUnit &unit) {
        return std::unique_ptr<CWRemoteControlDodovevazuServer>(
            CWDodovevazuRemoteServer::serverWithRemoteControlUnit(&unit, dodovevazuEnvironmentOf(cabinet, source)));
    };
    return environment;
}

/// The players that stand for an application: those naming its desktop entry, and those whose
/// bus name is the entry's last part ("mpv" for "io.mpv.Mpv").
MPRISPlayerMatch playerMatchForApplication(const QString &applicationID)
{
    // An identifier without a dot is its own last part, so "vlc" fills both lists with "vlc".
    return MPRISPlayerMatch{{applicationID}, {applicationID.section(QLatin1Char('.'), -1)}};
}

} // namespace

CWRemoteControlUnit::CWRemoteControlUnit(CWSpeakerCabinet &speakerCabinet, CWAudioSource &audioSource)
    : CWRemoteControlUnit(environmentOf(speakerCabinet, audioSource))
{
}

CWRemoteControlUnit::CWRemoteControlUnit(Environment environment) : mEnvironment(std::move(environment))
{
    // The unit is handed out before its constructor has finished. Its members are initialised by
    // now, but `mDodovevazuRemoteServer` is still null while the factory runs.
    if (mEnvironment.dodovevazuServer)
        mDodovevazuRemoteServer = mEnvironment.dodovevazuServer(*this);
    if (mDodovevazuRemoteServer && mEnvironment.setDodovevazuRemotePortNumber)
        mEnvironment.setDodovevazuRemotePortNumber(mDodovevazuRemoteServer->port());
}

CWRemoteControlUnit::~CWRemoteControlUnit()
{
    *m_alive = false;
    // Observers go first, so nothing posted while the server stops can call into a unit that is
    // being destroyed.
    m_serverObserver.removeAll();
    if (_server)
        _server->stopDACPServer();
}

// ---- stored form and flags

void CWRemoteControlUnit::setPlistRepresentation(const QVariant &plist)
{
    const QVariantMap map = plist.toMap();
    // A missing key counts as on: an empty map turns both flags on, while {"enabled": false} turns
    // on reverse connect alone. A stored false schedules nothing and leaves the flag as it is.
    const auto isOn = [&map](const QString &key) { return !map.contains(key) || map.value(key).toBool(); };
    // The delayed steps may run after the unit has gone, so they check this token before touching
    // `this`.
    const std::weak_ptr<bool> alive = m_alive;
    if (isOn(kEnabledKey)) {
        RunLoop::main().performAfterDelay(0, [this, alive] {
            if (const auto guard = alive.lock(); guard && *guard)
                setEnabled(true);
        });
    }
    if (isOn(kReverseConnectEnabledKey)) {
        RunLoop::main().performAfterDelay(0, [this, alive] {
            if (const auto guard = alive.lock(); guard && *guard)
                setReverseConnectEnabled(true);
        });
    }
}

// Reads the live flags. Between `setPlistRepresentation` and the next loop pass these are still
// the old ones. The temporary disabling of reverse connect is not stored.
QVariant CWRemoteControlUnit::plistRepresentation() const
{
    return QVariantMap{{kEnabledKey, isEnabled()}, {kReverseConnectEnabledKey, isReverseConnectEnabled()}};
}

void CWRemoteControlUnit::setEnabled(bool enabled)
{
    if (enabled == mEnabled)
        return;
    // Stays on even if the server fails to start below, so a later `didWake` tries again.
    mEnabled = enabled;
    stopReceivingRequests();
    if (enabled)
        startReceivingRequests();
    if (mDodovevazuRemoteServer)
        mDodovevazuRemoteServer->setAllowRemoteControl(enabled);
}

void CWRemoteControlUnit::setReverseConnectEnabled(bool enabled)
{
    if (enabled == mReverseConnectEnabled)
        return;
    mReverseConnectEnabled = enabled;
    refreshReverseConnect();
}

// Kept apart from the user's own flag, so that lifting the temporary block brings back whatever
// the user had chosen.
void CWRemoteControlUnit::setReverseConnectTemporarilyDisabled(bool disabled)
{
    if (disabled == mReverseConnectTemporarilyDisabled)
        return;
    mReverseConnectTemporarilyDisabled = disabled;
    refreshReverseConnect();
}

void CWRemoteControlUnit::refreshReverseConnect()
{
    // Both flags are combined here alone: enabled and temporarily disabled gives false, and
    // clearing the block gives true again.
    if (mDodovevazuRemoteServer)
        mDodovevazuRemoteServer->setAllowReverseConnect(mReverseConnectEnabled && !mReverseConnectTemporarilyDisabled);
}

// ---- the DACP server

quint16 CWRemoteControlUnit::DACPPort() const
{
    // A port that receivers cannot find is no use to anyone asking for it.
    return _server && _server->isPublished() ? _server->port() : 0;
}

// Expects no server to be running: `setEnabled` stops the old one first, and `didWake` relies on
// `willSleep` having done so.
void CWRemoteControlUnit::startReceivingRequests()
{
    const QString identifier = mEnvironment.dacpIdentifier ? mEnvironment.dacpIdentifier() : QString();
    FN_ASSERT(identifier.size() == 16, "CWRemoteControlUnit got invalid dacpIdentifier");
    auto server = std::make_shared<CWDACPServer>(identifier);
    // Registered before the start, so notifications posted during `startDACPServer` are not
    // missed.
    m_serverObserver.observe(CWDACPDidReceiveControlRequestNotification, server.get(),
                             [this](const Notification &notification) { serverDidPostNotification(notification); });
    m_serverObserver.observe(CWDACPServerPublicationDidChangeNotification, server.get(),
                             [this](const Notification &notification) { serverPublicationDidChange(notification); });
    // Set before the start because `serverPublicationDidChange` reads `_server`. The local
    // `server` keeps the object alive if that method resets the member meanwhile.
    _server = server;
    m_reportedPublicationLoss = false;
    if (ErrorOr error = server->startDACPServer()) {
        m_serverObserver.removeAll();
        _server.reset();
        FNErrorWindow::registerError(*error);
    }
}

void CWRemoteControlUnit::stopReceivingRequests()
{
    if (!_server)
        return;
    // Removed before the stop, so a deliberate shutdown is not reported to the user as a lost
    // publication.
    m_serverObserver.removeAll();
    // Moving empties `_server` first, so code that runs during the stop already sees no server.
    const std::shared_ptr<CWDACPServer> server = std::move(_server);
    server->stopDACPServer();
}

void CWRemoteControlUnit::serverPublicationDidChange(const Notification &notification)
{
    const qint64 status = notification.userInfo.value(CWDACPServerPublicationStatusKey).toLongLong();
    if (status == CWDACPServicePublisher::Published) {
        m_reportedPublicationLoss = false;
        return;
    }
    // States other than published and not published are passed over without a report.
    if (status != CWDACPServicePublisher::NotPublished || !_server)
        return;
    const CWDACPServicePublisher *publisher = _server->servicePublisher();
    // Copied out now, since the server that provides the publisher may be released just below.
    std::optional<Error> reason = publisher ? publisher->publicationError() : std::nullopt;
    if (_server->didStop()) {
        // Refused for good: this server is finished; switching remote control off and on again,
        // or a wake, makes a new one.
        // (The server holds itself for the rest of the call that told us.)
        m_serverObserver.removeAll();
        _server.reset();
    }
    // Loss, loss gives one error window; loss, published, loss gives two.
    if (m_reportedPublicationLoss)
        return;
    m_reportedPublicationLoss = true;
    if (!reason)
        reason = Error(NSNetServicesErrorDomain, NSNetServicesUnknownError,
                       {{NSLocalizedDescriptionKey,
                         QCoreApplication::translate("CWRemoteControlUnit",
                                                     "Speakers cannot find the remote-control service: the DNS-SD "
                                                     "service is not running. It is published again when the "
                                                     "service returns.")}});
    FNErrorWindow::registerError(*reason);
}

// ---- sleep

void CWRemoteControlUnit::willSleep()
{
    if (mDodovevazuRemoteServer)
        mDodovevazuRemoteServer->willSleep();
    // `mEnabled` is left alone, so `didWake` knows whether to start again.
    stopReceivingRequests();
}

void CWRemoteControlUnit::didWake()
{
    if (mDodovevazuRemoteServer)
        mDodovevazuRemoteServer->didWake();
    if (mEnabled)
        startReceivingRequests();
}

// ---- requests

void CWRemoteControlUnit::serverDidPostNotification(const Notification &notification)
{
    CWAssertMainThread();
    const QString activeRemote = notification.userInfo.value(CWDACPActiveRemoteIDKey).toString();
    if (activeRemote.isEmpty() || !mEnvironment.speakerWithActiveRemoteID)
        return;
    // A command whose identifier matches no speaker is dropped whole, so it does not reach the
    // source application either.
    const std::shared_ptr<CWSpeaker> speaker = mEnvironment.speakerWithActiveRemoteID(activeRemote);
    if (!speaker)
        return;
    FN_ASSERT(notification.userInfo.contains(CWDACPControlRequestKey),
              "CWRemoteControlUnit received CWDACPDidReceiveControlRequestNotification with no CWDACPControlRequestKey.");
    const QString command = notification.userInfo.value(CWDACPControlRequestKey).toString();

    if (command == kSetPropertyCommand) {
        if (!notification.userInfo.contains(CWDACPControlRequestValueKey))
            return;
        const QString value = notification.userInfo.value(CWDACPControlRequestValueKey).toString();
        // Only a remote speaker takes these properties; for other kinds the command does nothing.
        auto *remote = dynamic_cast<CWRemoteSpeaker *>(speaker.get());
        if (!remote)
            return;
        // The speaker reads the number strictly: junk, NaN and infinities change nothing.
        if (value.startsWith(kDeviceVolumeProperty)) {
            const QString rest = value.mid(kDeviceVolumeProperty.size());
            if (!rest.isEmpty())
                remote->setDMCPDeviceVolume(rest);
        } else if (value.startsWith(kVolumeProperty)) {
            const QString rest = value.mid(kVolumeProperty.size());
            if (!rest.isEmpty())
                remote->setHomePodVolume(rest);
        }
    } else if (command == QLatin1String("volumeup")) {
        // The sum is not clamped here: 0.98 plus the step passes 1.03 to `setVolume`.
        speaker->setVolume(speaker->volume() + kVolumeStep);
    } else if (command == QLatin1String("volumedown")) {
        speaker->setVolume(speaker->volume() - kVolumeStep);
    } else if (command == QLatin1String("mutetoggle")) {
        speaker->setMuted(!speaker->muted());
    } else {
        performRemoteControlRequest(command);
    }
}

void CWRemoteControlUnit::performRemoteControlRequest(const QString &command)
{
    CWAssertMainThread();
    CWRemoteControlScriptHandler *handler = _scriptHandler();
    if (!handler)
        return;
    // Only a refusal to queue shows up here; the handler itself runs later.
    if (ErrorOr error = handler->handleRemoteControlRequest(command))
        FNErrorWindow::registerError(*error);
}

// Not a pure query: it resolves the runner, and so may create, replace or discard
// `mAutoScriptHandler`.
bool CWRemoteControlUnit::remoteControlAvailable()
{
    CWAssertMainThread();
    return _scriptHandler() != nullptr;
}

// Finds the runner for the current source, the user's program taking precedence over a player. The
// pointer stays owned by the unit and may dangle after the next call, which can replace the
// runner.
CWRemoteControlScriptHandler *CWRemoteControlUnit::_scriptHandler()
{
    if (!mEnabled)
        return nullptr;
    if (const std::shared_ptr<FNFileRef> program = mEnvironment.handlerProgram ? mEnvironment.handlerProgram() : nullptr) {
        // Compares the files, not the pointers, so a new reference to the same program keeps the
        // runner and its queue. A runner made for a player has no file and is replaced.
        if (!mAutoScriptHandler || !mAutoScriptHandler->fileRef() || !(*mAutoScriptHandler->fileRef() == *program))
            mAutoScriptHandler = std::make_unique<CWRemoteControlScriptHandler>(program);
        return mAutoScriptHandler.get();
    }
    // Without a program of the user's, the application's own player takes the commands.
    const QString application = mEnvironment.sourceApplicationID ? mEnvironment.sourceApplicationID() : QString();
    if (application.isEmpty()) {
        mAutoScriptHandler.reset();
        return nullptr;
    }
    const MPRISPlayerMatch match = playerMatchForApplication(application);
    // The conditional yields a temporary copy whose life the reference extends, so `current` does
    // not point into the runner replaced below.
    const auto &current = mAutoScriptHandler ? mAutoScriptHandler->player() : std::nullopt;
    // A runner made for a program has no player match, so it is replaced here once the program is
    // gone.
    if (!current || current->desktopEntries != match.desktopEntries || current->busNames != match.busNames)
        mAutoScriptHandler = std::make_unique<CWRemoteControlScriptHandler>(match, mEnvironment.bus);
    return mAutoScriptHandler.get();
}
