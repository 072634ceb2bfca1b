#pragma once
/// An output device as a speaker: it plays the captured audio on one device through two nodes of
/// the audio graph, a sync node that delays the device so that it sounds together with the other
/// speakers, and the device's output node. The nodes exist only while it is connected; the
/// device-speaker manager hangs them on the graph. `CWLocalSpeaker` is the device chosen as the
/// computer's own output, `CWBluetoothSpeaker` a connected Bluetooth output device.
///
/// Main thread only.

#include "dovovuzorazkit2/LMKAudioPropertyListener.h"
#include "foundation/NotificationCenter.h"
#include "speakers/CWSpeaker.h"
#include "virirez/FNErrorWindow.h"

#include <memory>

class LMKAudioDevice;
class LMKAudioDeviceOutputNode;
class LMSyncNode;

class SVDeviceSpeaker : public CWSpeaker,
                        public LMKAudioPropertyListenerDelegate,
                        public FNErrorRecoveryAttempter
{
public:
    /// The sync node's longest delay and its cross-fade step, in milliseconds.
    static constexpr double kMaximumSyncDelay = 3000.0;
    static constexpr double kSyncDelayStep = 20.0;

    SVDeviceSpeaker();
    ~SVDeviceSpeaker() override;

    /// Listens to the device's latency again, recomputes it and gives the output node the device;
    /// unless `doNotRestart`, restarts an output node that is not running (a device that came back).
    void resetDevice(bool doNotRestart);
    /// The device's own latency: its latency in frames over its rate; 0 when it cannot be known.
    void resetLatency();
    void audioPropertyListenerCallback(LMKAudioPropertyListener *listener) override;
    /// The first option opens the general preferences; any choice is a recovery.
    bool attemptRecoveryFromError(const Error &error, int optionIndex) override;

    void connect() override;
    void disconnect() override;
    void noteVolumeChanged() override;
    void flush() override;
    void setSyncOffset(float syncOffset) override;

    std::shared_ptr<LMKAudioDevice> device() const { return _device; }
    void setDevice(std::shared_ptr<LMKAudioDevice> device);
    /// Seconds: the sync offset plus the device's own latency.
    double latency() const;
    /// Delays the device so that its latency, its offset and the delay add up to `latency`
    /// seconds, as far as the sync node can: a delay below 0 or above its maximum is clamped and
    /// logged once until the delay fits again.
    void setGlobalLatency(double latency);
    std::shared_ptr<LMKAudioDeviceOutputNode> outputNode() const { return _outputNode; }
    std::shared_ptr<LMSyncNode> syncNode() const { return _syncNode; }
    virtual bool shouldSuppressMissingDeviceWarnings() const;

protected:
    /// The output node stopped by itself; with an error, the device has gone.
    void _outputNodeDidStop(const Notification &notification);
    void postDidChange();

    std::shared_ptr<LMKAudioDevice> _device;
    double _latency = 0.0;
    std::shared_ptr<LMKAudioPropertyListener> _latencyListener;
    std::shared_ptr<LMKAudioDeviceOutputNode> _outputNode;
    std::shared_ptr<LMSyncNode> _syncNode;

private:
    NotificationObserver m_stopObserver;
    bool m_delayClampLogged = false;
};

inline const QString CWLocalSpeakerLongIdentifier = QStringLiteral("com.rizudoza.zizarid.LocalSpeaker");
/// No output device is set for the computer's own output.
inline constexpr qint64 CWLocalSpeakerNoDeviceErrorCode = -2600;

class CWLocalSpeaker : public SVDeviceSpeaker
{
public:
    /// Reads its sync offset from the preferences and follows the chosen output device.
    CWLocalSpeaker();
    ~CWLocalSpeaker() override;

    void deviceNameDidChange();
    void localPlaybackDeviceDidChange();
    /// Takes the device the preferences name and follows its name, connection and data source.
    void resetLocalPlaybackDevice();

    unsigned speakerType() const override;
    QString name() const override;
    QString longIdentifier() const override;
    QStringList surveyDeviceTags() const override;
    QIcon icon() const override;
    /// Without a device: reports the no-device error and stays idle.
    void connect() override;
    /// "<name> (<warning mark when not connected><device's short name>)".
    QString displayName() const override;

private:
    NotificationObserver m_preferencesObserver;
    NotificationObserver m_deviceObserver;
};

class CWBluetoothSpeaker : public SVDeviceSpeaker
{
public:
    QString name() const override;
    QString longIdentifier() const override;
    QStringList surveyDeviceTags() const override;
    unsigned speakerType() const override;
    QIcon icon() const override;
    /// A Bluetooth device that goes away just goes silent.
    bool shouldSuppressMissingDeviceWarnings() const override;
};
