/*
 * Plays on a local output device through an output node and a sync node that exist only between
 * connect() and disconnect(). The device's latency is measured in seconds and listened to while
 * connected; together with the sync offset it forms latency(), and setGlobalLatency() fills the
 * rest up to a common latency with delay in the sync node. Changes to device, latency or offset
 * post a notification so that observers can read the new sum. The computer's own speaker takes its
 * device from the preferences and follows it, while the Bluetooth speaker names itself after its
 * device and keeps quiet when that device goes away.
 */
#include "speakers/SVDeviceSpeaker.h"

#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/SVImages.h"
#include "virirez/FNLogError.h"
#include "virirez/FNSystem.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>

namespace {

// Domain of the error that CWLocalSpeaker::connect() reports when no device is set.
const QString kZizaridErrorDomain = QStringLiteral("CWZizaridErrorDomain");

/// The machine's model as the firmware names it; empty when unknown.
QString machineModel()
{
    QFile file(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The kernel ends the value with a newline, which trimmed() removes so that the name can be
    // compared.
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

// ---- SVDeviceSpeaker

SVDeviceSpeaker::SVDeviceSpeaker() = default;

SVDeviceSpeaker::~SVDeviceSpeaker()
{
    // The listener was given this object as a plain delegate pointer, so it has to stop before the
    // object is gone.
    if (_latencyListener)
        _latencyListener->stopListening();
}

void SVDeviceSpeaker::resetDevice(bool doNotRestart)
{
    // The old listener belongs to the previous device. It is stopped before the new one starts, so
    // a late callback from the old device cannot arrive as news of the new one.
    if (_latencyListener) {
        _latencyListener->stopListening();
        _latencyListener.reset();
    }
    if (_device) {
        _latencyListener = _device->latencyListener();
        if (_latencyListener)
            _latencyListener->startListeningWithDelegate(this);
    }
    resetLatency();
    if (!_outputNode)
        return;
    // A null device is passed on as well, so the output node does not hold on to a device the
    // speaker has given up.
    _outputNode->setDevice(_device);
    if (!doNotRestart && !_outputNode->started())
        _outputNode->restart();
}

void SVDeviceSpeaker::resetLatency()
{
    // Starts from 0 so that a missing device, a device ID of 0, a zero rate or zero frames leaves
    // no old value behind. For example, 2205 frames at 44100 Hz give 0.05 s.
    _latency = 0.0;
    if (_device && _device->deviceID() != 0) {
        const double rate = _device->sampleRate();
        const uint32_t frames = _device->latency();
        if (rate > 0.0 && frames > 0)
            _latency = double(frames) / rate;
    }
    // The output node plays at the latency the sync delay is counted from, so that the device
    // sounds together with the others.
    if (_outputNode)
        _outputNode->setDeviceLatency(_latency);
}

void SVDeviceSpeaker::audioPropertyListenerCallback(LMKAudioPropertyListener *)
{
    // The latency is recomputed before the notification goes out, so observers that call latency()
    // read the new value.
    resetLatency();
    postDidChange();
}

bool SVDeviceSpeaker::attemptRecoveryFromError(const Error &, int optionIndex)
{
    // Index 0 is the "Open ..." button, the one option _outputNodeDidStop() offers. Without an
    // application controller nothing opens, but the answer is still true.
    if (optionIndex == 0) {
        if (CWAppController *controller = CWAppController::sharedController())
            controller->showGeneralPreferences();
    }
    return true;
}

void SVDeviceSpeaker::connect()
{
    if (state() == CWSpeakerStateConnected)
        return;
    _outputNode = std::make_shared<LMKAudioDeviceOutputNode>();
    _outputNode->setMuted(muted());
    _outputNode->setGain(volume());
    // Both values are in milliseconds, whereas latencies and offsets in this class are in seconds.
    _syncNode = std::make_shared<LMSyncNode>(kMaximumSyncDelay, kSyncDelayStep);
    m_stopObserver.observe(LMAudioNodeDidStopNotification, static_cast<LMInOutAudioNode *>(_outputNode.get()),
                           [this](const Notification &notification) { _outputNodeDidStop(notification); });
    // No restart here: the new node is not on the graph until the manager reacts to the state
    // change below. The call still starts the latency listener and gives the node its device and
    // latency.
    resetDevice(true);
    setSpeakerState(CWSpeakerStateConnected);
}

void SVDeviceSpeaker::disconnect()
{
    if (state() == CWSpeakerStateIdle)
        return;
    // Idle first: the manager takes the nodes off the graph while they still exist.
    setSpeakerState(CWSpeakerStateIdle);
    // Listening ends with the connection; the next connect() fetches a new listener through
    // resetDevice().
    if (_latencyListener) {
        _latencyListener->stopListening();
        _latencyListener.reset();
    }
    _outputNode.reset();
    _syncNode.reset();
    m_stopObserver.removeAll();
}

void SVDeviceSpeaker::noteVolumeChanged()
{
    // An idle speaker has no output node; connect() applies the current volume and mute state when
    // it creates one.
    if (_outputNode) {
        _outputNode->setMuted(muted());
        _outputNode->setGain(volume());
    }
    CWSpeaker::noteVolumeChanged();
}

void SVDeviceSpeaker::flush() {}

void SVDeviceSpeaker::setSyncOffset(float syncOffset)
{
    CWSpeaker::setSyncOffset(syncOffset);
    // The offset is part of latency(), so observers must hear of it, but only a connected speaker
    // takes part in the common latency.
    if (state() == CWSpeakerStateConnected)
        postDidChange();
}

void SVDeviceSpeaker::setDevice(std::shared_ptr<LMKAudioDevice> device)
{
    // Compares pointers: being given the same device object again neither restarts the node nor
    // notifies anyone.
    if (device == _device)
        return;
    _device = std::move(device);
    // While idle the device is only stored, and connect() sets it up later. While connected the
    // output node moves to it at once and is restarted if it had stopped.
    if (state() == CWSpeakerStateConnected) {
        resetDevice(false);
        postDidChange();
    }
}

double SVDeviceSpeaker::latency() const
{
    return double(syncOffset()) + _latency;
}

void SVDeviceSpeaker::setGlobalLatency(double latency)
{
    if (!_syncNode)
        return;
    // Seconds in, milliseconds out. A common latency of 2.0 s with 0.05 s of device latency and an
    // offset of 0.1 s leaves 1850 ms of delay.
    const double wanted = (latency - _latency - double(syncOffset())) * 1000.0;
    // With a common latency of 0.1 s the same speaker would need -50 ms, which becomes 0. NaN and
    // infinity also become 0, since clamp cannot give a usable delay for NaN.
    const double delay = std::isfinite(wanted) ? std::clamp(wanted, 0.0, _syncNode->maxDelay()) : 0.0;
    // clamp returns a value within range unchanged, so exact comparison is enough to detect a
    // correction. NaN compares unequal even to itself and so counts as out of range.
    if (delay != wanted) {
        if (!m_delayClampLogged)
            FNLogError(QStringLiteral("Sync delay %1 ms for %2 is out of range; using %3 ms")
                           .arg(wanted)
                           .arg(name())
                           .arg(delay));
        m_delayClampLogged = true;
    } else {
        // A delay that fits arms the log again, so the next out-of-range spell writes one line of
        // its own.
        m_delayClampLogged = false;
    }
    _syncNode->setDelay(delay);
}

bool SVDeviceSpeaker::shouldSuppressMissingDeviceWarnings() const
{
    return false;
}

// Turns the node's stop into a "Missing Audio Device" window. It leaves the speaker connected, so
// a later setDevice() with another device can restart the same node.
void SVDeviceSpeaker::_outputNodeDidStop(const Notification &notification)
{
    if (shouldSuppressMissingDeviceWarnings())
        return;
    const QVariant value = notification.userInfo.value(CWSpeakerErrorKey);
    // A stop without an error is taken as ordinary and shows nothing.
    if (!value.canConvert<Error>())
        return;
    const Error stopped = value.value<Error>();
    const QString deviceName = _device ? _device->shortName() : QString();
    QVariantMap info;
    info.insert(NSLocalizedDescriptionKey, QCoreApplication::translate("SVDeviceSpeaker", "Missing Audio Device"));
    info.insert(NSLocalizedRecoverySuggestionErrorKey,
                QCoreApplication::translate("SVDeviceSpeaker",
                                            "The \"%1\" output device does not appear to be attached to your Mac. "
                                            "Please check it, or change the \"Play\" setting in Preferences.")
                    .arg(deviceName));
    info.insert(NSLocalizedRecoveryOptionsErrorKey,
                QStringList{QCoreApplication::translate("SVDeviceSpeaker", "Open %1...").arg(FNPreferencesOrSettingsName())});
    // Domain and code come from the node's error, but the user info is entirely the new wording
    // with its single recovery option.
    const Error error(stopped.domain(), stopped.code(), info);
    const auto self = std::static_pointer_cast<SVDeviceSpeaker>(shared_from_this());
    // The recovery attempter shares ownership with the speaker, so it stays valid for as long as
    // the window holds that pointer. The choice comes back through attemptRecoveryFromError().
    FNErrorWindow::registerError(error, FNErrorWindowOptionNone,
                                 std::shared_ptr<FNErrorRecoveryAttempter>(self, static_cast<FNErrorRecoveryAttempter *>(this)));
}

void SVDeviceSpeaker::postDidChange()
{
    NotificationCenter::defaultCenter().postNotification(SVDeviceSpeakerDidChangeNotification, notificationObject());
}

// ---- CWLocalSpeaker

CWLocalSpeaker::CWLocalSpeaker()
{
    const float offset = CWPreferences::sharedPrefs().syncOffsetForSpeaker(CWLocalSpeakerLongIdentifier);
    // Only 0.0 to 1.0 is accepted, unlike the Cast speaker, which also takes negative offsets. A
    // stored -0.2 or NaN is logged and the base class's offset remains.
    if (offset >= 0.0f && offset <= 1.0f)
        _syncOffset = offset;
    else
        FNLogError(QStringLiteral("Bad sync offset %1 for %2").arg(double(offset), 0, 'f', 6).arg(CWLocalSpeakerLongIdentifier));
    // Called directly instead of through localPlaybackDeviceDidChange(), so construction posts no
    // name change.
    resetLocalPlaybackDevice();
    m_preferencesObserver.observe(CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification, nullptr,
                                  [this](const Notification &) { localPlaybackDeviceDidChange(); });
}

CWLocalSpeaker::~CWLocalSpeaker() = default;

void CWLocalSpeaker::deviceNameDidChange()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeNameNotification, notificationObject());
}

void CWLocalSpeaker::localPlaybackDeviceDidChange()
{
    // The device is replaced first, so that observers of the name change read displayName() with
    // the new device.
    resetLocalPlaybackDevice();
    deviceNameDidChange();
}

void CWLocalSpeaker::resetLocalPlaybackDevice()
{
    // Observers of the previous device are dropped before it is replaced; otherwise its changes
    // would still be announced as this speaker's.
    m_deviceObserver.removeAll();
    std::shared_ptr<LMKAudioDevice> device =
        LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(CWPreferences::sharedPrefs().localPlaybackDeviceArchive());
    // Null is passed on too: when the preferences name no device that can be found, the speaker
    // gives up its old one.
    setDevice(device);
    if (!device)
        return;
    // displayName() shows the short name and a mark for a missing connection, so these changes are
    // all announced as a name change.
    for (const QString &name : {LMKAudioDeviceNameDidChangeNotification, LMKAudioDeviceConnectedDidChangeNotification,
                                LMKAudioDeviceDataSourceDidChangeNotification})
        m_deviceObserver.observe(name, device.get(), [this](const Notification &) { deviceNameDidChange(); });
}

unsigned CWLocalSpeaker::speakerType() const
{
    return CWSpeakerTypeLocal;
}

QString CWLocalSpeaker::name() const
{
    return QCoreApplication::translate("CWLocalSpeaker", "Computer");
}

QString CWLocalSpeaker::longIdentifier() const
{
    return CWLocalSpeakerLongIdentifier;
}

QStringList CWLocalSpeaker::surveyDeviceTags() const
{
    return {QStringLiteral("Computer")};
}

QIcon CWLocalSpeaker::icon() const
{
    return SVImageNamed(imageNameForMachine(machineModel()));
}

void CWLocalSpeaker::connect()
{
    // Checked before the base class runs, so no nodes are created and no state change is announced
    // without a device.
    if (!_device) {
        reportErrorToDelegate(Error(kZizaridErrorDomain, CWLocalSpeakerNoDeviceErrorCode));
        return;
    }
    SVDeviceSpeaker::connect();
}

QString CWLocalSpeaker::displayName() const
{
    const QString shortName = _device ? _device->shortName() : QString();
    if (shortName.isEmpty())
        return name();
    // Short name "Headphones" gives "Computer (Headphones)", and "Computer (⚠️Headphones)" while
    // the device is not connected.
    const QString warning = _device->isConnected() ? QString() : QStringLiteral("⚠️");
    // The three texts are inserted in a single arg() call, so a "%1" inside a device name is not
    // replaced in turn.
    return QStringLiteral("%1 (%2%3)").arg(name(), warning, shortName);
}

// ---- CWBluetoothSpeaker

QString CWBluetoothSpeaker::name() const
{
    return _device ? _device->deviceName() : QString();
}

// The device's UID identifies the speaker, so two devices with the same name stay distinct.
// Without a device both name and identifier are empty.
QString CWBluetoothSpeaker::longIdentifier() const
{
    return _device ? _device->deviceUID() : QString();
}

QStringList CWBluetoothSpeaker::surveyDeviceTags() const
{
    return {QStringLiteral("Bluetooth")};
}

unsigned CWBluetoothSpeaker::speakerType() const
{
    return CWSpeakerTypeBluetooth;
}

QIcon CWBluetoothSpeaker::icon() const
{
    return SVImageNamed(QStringLiteral("sv_icon_btspeaker"));
}

// Makes _outputNodeDidStop() return before it looks at the error, so no window appears.
bool CWBluetoothSpeaker::shouldSuppressMissingDeviceWarnings() const
{
    return true;
}
