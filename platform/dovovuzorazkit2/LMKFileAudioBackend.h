#pragma once
/// Devices of our own, for tests and offline work: output devices record what they play into
/// memory, input devices play a generator or a WAV file, and every graph is paced by one virtual
/// clock, so a test decides exactly how many cycles are rendered. Devices come, go and change
/// (name, volume, mute, latency, data source, the defaults) when the test says so, with the same
/// notifications the sound server's devices give.

#include "dovovuzorazkit2/LMKAudioBackend.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

class LMVirtualClock;

class LMKFileAudioBackend : public LMKAudioBackend
{
public:
    /// Fills `frames` frames of `channelCount` channels at `rate`, the first one being frame
    /// `startFrame` of the device's signal. Called on the render thread.
    using Generator = std::function<void(float *const *channels, uint32_t channelCount, uint32_t frames,
                                         int64_t startFrame, double rate)>;

    struct DeviceDescription {
        QString uid;
        QString name;
        QString shortName;
        bool isInput = false;
        double sampleRate = 44100;
        uint32_t channels = 2;
        uint32_t latencyFrames = 0;
        bool isBluetooth = false;
        bool isVirtual = true;
        bool hasVolume = true;
        float volume = 1.0f;
        bool muted = false;
        QString dataSource;
        /// How much an output device can record.
        double recordSeconds = 30;
        /// Output only: the clock (seconds, read on the render thread) that the device plays by,
        /// as a sound server's device does. With one, a stream on the device sounds what it is
        /// handed `bufferedFrames` later on that clock and records it where it sounds (frame n
        /// of the recording sounds at n / rate); it tells when what it writes will sound, and
        /// can be moved. Without one, the recording is what was handed, in order.
        std::function<double()> playbackClock;
        uint32_t bufferedFrames = 0;
        /// Output only: what a reading of where the device plays says, where it differs from the
        /// clock (a server that reports late for a moment while it catches up); the clock's own
        /// time when unset.
        std::function<double()> playbackReading;
        /// Output only: how many times the device has started playing the stream (once, and once
        /// more each time it played again after it ran dry); 1 when unset.
        std::function<uint64_t()> playbackStarts;
    };

    explicit LMKFileAudioBackend(std::shared_ptr<LMVirtualClock> clock = nullptr);
    ~LMKFileAudioBackend() override;

    /// Makes a backend, installs it as the device centre's and its clock as the default clock of
    /// new graphs, and answers it.
    static std::shared_ptr<LMKFileAudioBackend> install();

    std::shared_ptr<LMVirtualClock> clock() const { return m_clock; }

    /// Adds (or replaces) a device; an input device without a generator plays silence.
    void addDevice(const DeviceDescription &desc, Generator generator = {});
    /// Adds an input device that plays a WAV file over and over.
    ErrorOr addInputDeviceFromFile(DeviceDescription desc, const QString &path);
    /// The device goes away: its open streams fail (their nodes stop with an error).
    void removeDevice(const QString &uid, bool isInput);
    void setDefaultDevice(const QString &uid, bool isInput);
    /// Changes a device's description (name, volume, mute, latency, data source...).
    void updateDevice(const QString &uid, bool isInput, const std::function<void(DeviceDescription &)> &change);

    /// What an output device has played, interleaved with the device's stream channels.
    std::vector<float> recording(const QString &uid) const;
    uint64_t recordedFrames(const QString &uid) const;
    void clearRecording(const QString &uid);

    // LMKAudioBackend
    LMKAudioDeviceSnapshot start(LMKAudioBackendListener *listener) override;
    void stop() override;
    std::unique_ptr<LMKAudioOutputStream> openOutputStream(const QString &uid, double rate, uint32_t channels,
                                                           uint32_t framesPerCycle, uint32_t bufferMs, LMKAudioStreamCallbacks callbacks,
                                                           Error *error) override;
    std::unique_ptr<LMKAudioInputStream> openInputStream(const QString &uid, double rate, uint32_t channels,
                                                         uint32_t framesPerCycle, LMKAudioStreamCallbacks callbacks,
                                                         Error *error) override;

    struct Recording;
    struct Signal;
    struct StreamState;

private:
    struct Device;
    LMKAudioDeviceSnapshot snapshotLocked() const;
    /// The device a stream opens on, with the stream's shared state registered; nullptr (and
    /// `error`) when there is no such device.
    std::shared_ptr<Device> openLocked(const QString &uid, bool isInput, LMKAudioStreamCallbacks callbacks,
                                       std::shared_ptr<StreamState> *state, Error *error);
    void publish();

    const std::shared_ptr<LMVirtualClock> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::pair<QString, bool>, std::shared_ptr<Device>> m_devices;
    std::vector<std::pair<QString, bool>> m_order;
    QString m_defaultOutput;
    QString m_defaultInput;
    uint32_t m_nextIndex = 0;
    LMKAudioBackendListener *m_listener = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
