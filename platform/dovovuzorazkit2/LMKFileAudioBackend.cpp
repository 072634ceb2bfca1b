/*
 * Simulates audio devices in memory: output streams write into a recording that can be read back,
 * and input streams take their samples from a generator function or a looping wave file. Devices
 * are kept in a map under m_mutex, with m_order holding the order they were added in. Each change
 * takes a snapshot under the lock and sends it to the listener on the main queue. Streams do not
 * take the lock: they share the recording or signal with their device, and learn through an atomic
 * flag in StreamState that it was removed.
 */
#include "dovovuzorazkit2/LMKFileAudioBackend.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKWaveFile.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "foundation/DispatchQueue.h"
#include "dovovuzorazkit2/LMVirtualClock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Interleaved samples, shared by an output device and its streams. The buffer is allocated once in
// addDevice() and does not grow, so a stream can write without allocating. `frames` is stored with
// release after the samples and loaded with acquire by recording(), so a reader that sees the
// count also sees the samples behind it.
struct LMKFileAudioBackend::Recording
{
    std::unique_ptr<float[]> data;
    uint32_t channels = 2;
    uint64_t capacityFrames = 0;
    std::atomic<uint64_t> frames{0};
};

// Held by shared pointer, so an open input stream keeps its generator after the device has been
// removed.
struct LMKFileAudioBackend::Signal
{
    Generator generator;
};

/// What a stream shares with the backend: whether its device is still there, and how to say
/// that it is not.
struct LMKFileAudioBackend::StreamState
{
    std::atomic<bool> gone{false};
    LMKAudioStreamCallbacks callbacks;
};

// The streams own their StreamState and the device only refers to it weakly, so a stream that was
// closed is skipped when the device is removed.
struct LMKFileAudioBackend::Device
{
    DeviceDescription desc;
    uint32_t index = 0;
    std::shared_ptr<Signal> signal;
    std::shared_ptr<Recording> recording;
    std::vector<std::weak_ptr<StreamState>> streams;
};

namespace {
// Works in one of two ways. Without a playback clock, writes are appended one after another. With
// one, each write lands at the frame where the clock says it would sound, so the recording shows
// the timing of the output and the shifts made to it.
class FileOutputStream : public LMKAudioOutputStream
{
public:
    FileOutputStream(std::shared_ptr<LMKFileAudioBackend::Recording> recording, uint32_t channels,
                     std::shared_ptr<LMKFileAudioBackend::StreamState> state, const LMKFileAudioBackend::DeviceDescription &desc,
                     double rate)
        : m_recording(std::move(recording)), m_channels(channels), m_state(std::move(state)),
          m_latency(desc.latencyFrames), m_clock(desc.playbackClock), m_rate(rate), m_delay(desc.bufferedFrames),
          m_reading(desc.playbackReading), m_starts(desc.playbackStarts)
    {}

    void write(const float *interleaved, uint32_t frames) override
    {
        if (m_state->gone.load(std::memory_order_acquire))
            return;
        auto &r = *m_recording;
        uint64_t at = r.frames.load(std::memory_order_relaxed);
        if (m_clock) {
            // Frames to leave out are taken from the front of the write; a debt larger than this
            // write carries over to the next. With 700 pending and writes of 512, the first write
            // is dropped whole and the second loses 188.
            const uint32_t dropped = std::min(frames, m_dropPending);
            m_dropPending -= dropped;
            interleaved += size_t(dropped) * m_channels;
            frames -= dropped;
            // A shift to before the start of the recording would give a negative frame, which the
            // unsigned position cannot hold.
            at = uint64_t(std::max<int64_t>(0, soundsAtFrame()));
        }
        // The inner minimum keeps the subtraction from wrapping when the position is already past
        // the end: the room is then 0. With a capacity of 1000 and a position of 900, a write of
        // 512 keeps 100 frames.
        const uint64_t n = std::min<uint64_t>(frames, r.capacityFrames - std::min(at, r.capacityFrames));
        for (uint64_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < r.channels; ++c)
                r.data[(at + i) * r.channels + c] = interleaved[i * m_channels + std::min(c, m_channels - 1)];
        r.frames.store(std::max(r.frames.load(std::memory_order_relaxed), at + n), std::memory_order_release);
    }
    uint32_t latencyFrames() const override { return m_latency; }
    bool playbackTime(double *seconds) const override
    {
        // While frames are still to be left out, m_shift already counts them but the audio does
        // not, so there is no settled time to report.
        if (!m_clock || m_dropPending)
            return false;
        // A separate reading, when given, changes only what is reported here; write() still places
        // the samples by m_clock. A measurement can so be made to differ from where the audio
        // really lands.
        const double reading = m_reading ? m_reading() : m_clock();
        *seconds = double(std::llround(reading * m_rate) + int64_t(m_delay) + m_shift) / m_rate;
        m_measurements.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    uint64_t playbackStarts() const override { return m_starts ? m_starts() : 1; }
    uint64_t playbackMeasurements() const override { return m_measurements.load(std::memory_order_relaxed); }
    void shiftPlayback(int32_t frames) override
    {
        // Widened before it is negated, because the negative of the smallest int32_t does not fit
        // in an int32_t.
        if (frames < 0)
            m_dropPending += uint32_t(-int64_t(frames));
        // A positive shift needs no queue: the next write simply starts later. With a shift of 3,
        // a write that would have followed on at frame 110 starts at 113, and frames 110 to 112
        // keep what they held.
        m_shift += frames;
    }

private:
    // Rounded to whole frames before the offsets are added. At 48000 Hz, a clock at 0.5 s with a
    // delay of 256 and a shift of -6 gives 24000 + 256 - 6 = 24250.
    int64_t soundsAtFrame() const { return std::llround(m_clock() * m_rate) + int64_t(m_delay) + m_shift; }

    std::shared_ptr<LMKFileAudioBackend::Recording> m_recording;
    const uint32_t m_channels;
    std::shared_ptr<LMKFileAudioBackend::StreamState> m_state;
    const uint32_t m_latency;
    const std::function<double()> m_clock;
    const double m_rate;
    const uint32_t m_delay;
    // Render thread: how far the stream was moved, and frames still to leave out.
    int64_t m_shift = 0;
    uint32_t m_dropPending = 0;
    const std::function<double()> m_reading;
    const std::function<uint64_t()> m_starts;
    mutable std::atomic<uint64_t> m_measurements{0};
};

class FileInputStream : public LMKAudioInputStream
{
public:
    FileInputStream(std::shared_ptr<LMKFileAudioBackend::Signal> signal, double rate,
                    std::shared_ptr<LMKFileAudioBackend::StreamState> state)
        : m_signal(std::move(signal)), m_rate(rate), m_state(std::move(state))
    {}

    // Delivers the full count at once, or 0 after the device was removed. A missing generator
    // gives silence.
    uint32_t read(float *const *channels, uint32_t channelCount, uint32_t frames) override
    {
        if (m_state->gone.load(std::memory_order_acquire))
            return 0;
        if (m_signal && m_signal->generator) {
            m_signal->generator(channels, channelCount, frames, m_position, m_rate);
        } else {
            for (uint32_t c = 0; c < channelCount; ++c)
                std::memset(channels[c], 0, frames * sizeof(float));
        }
        // Advances through silence too, so the generator gets one unbroken frame count however the
        // reads are divided.
        m_position += frames;
        return frames;
    }

private:
    std::shared_ptr<LMKFileAudioBackend::Signal> m_signal;
    const double m_rate;
    std::shared_ptr<LMKFileAudioBackend::StreamState> m_state;
    int64_t m_position = 0;
};
} // namespace

LMKFileAudioBackend::LMKFileAudioBackend(std::shared_ptr<LMVirtualClock> clock)
    : m_clock(clock ? std::move(clock) : std::make_shared<LMVirtualClock>())
{}

// Blocks that publish() has queued check this flag before they touch the backend.
LMKFileAudioBackend::~LMKFileAudioBackend()
{
    *m_alive = false;
}

// The backend's clock also becomes the default virtual clock of the graphs, so that both run on
// the same time.
std::shared_ptr<LMKFileAudioBackend> LMKFileAudioBackend::install()
{
    auto backend = std::make_shared<LMKFileAudioBackend>();
    LMAudioGraph::setDefaultVirtualClock(backend->clock());
    LMKAudioDeviceCenter::setBackend(backend);
    return backend;
}

// The caller holds m_mutex. Each key in m_order must have its entry in m_devices, as at() throws
// otherwise; addDevice() and removeDevice() keep the two in step.
LMKAudioDeviceSnapshot LMKFileAudioBackend::snapshotLocked() const
{
    LMKAudioDeviceSnapshot snapshot;
    for (const auto &key : m_order) {
        const Device &d = *m_devices.at(key);
        LMKAudioDeviceInfo info;
        info.uid = d.desc.uid;
        info.isInput = d.desc.isInput;
        info.name = d.desc.name;
        info.shortName = d.desc.shortName;
        info.index = d.index;
        info.isVirtual = d.desc.isVirtual;
        info.isBluetooth = d.desc.isBluetooth;
        info.sampleRate = d.desc.sampleRate;
        info.channels = d.desc.channels;
        info.latencyFrames = d.desc.latencyFrames;
        info.hasVolume = d.desc.hasVolume;
        info.volume = d.desc.volume;
        info.muted = d.desc.muted;
        info.dataSource = d.desc.dataSource;
        snapshot.devices.push_back(info);
    }
    snapshot.defaultOutputUID = m_defaultOutput;
    snapshot.defaultInputUID = m_defaultInput;
    return snapshot;
}

// Call without m_mutex held, since it is locked here. The snapshot is of the moment of the call,
// so several quick changes arrive as separate snapshots in order.
void LMKFileAudioBackend::publish()
{
    LMKAudioDeviceSnapshot snapshot;
    {
        std::lock_guard lock(m_mutex);
        if (!m_listener)
            return;
        snapshot = snapshotLocked();
    }
    std::weak_ptr<bool> alive = m_alive;
    DispatchQueue::main().async([this, alive, snapshot] {
        auto live = alive.lock();
        if (!live || !*live)
            return;
        LMKAudioBackendListener *listener;
        {
            std::lock_guard lock(m_mutex);
            // Read again on the main queue, because stop() may have run since the block was
            // queued. The listener is then called outside the lock, which leaves it free to call
            // the backend.
            listener = m_listener;
        }
        if (listener)
            listener->backendDidChange(snapshot);
    });
}

LMKAudioDeviceSnapshot LMKFileAudioBackend::start(LMKAudioBackendListener *listener)
{
    // Setting the listener and taking the snapshot under one lock leaves no gap: a change is
    // either in the returned snapshot or published afterwards.
    std::lock_guard lock(m_mutex);
    m_listener = listener;
    return snapshotLocked();
}

void LMKFileAudioBackend::stop()
{
    std::lock_guard lock(m_mutex);
    m_listener = nullptr;
}

// A device is identified by its uid and direction together, so an input and an output may share a
// uid. Adding an existing pair replaces the device with a new index but keeps its place in the
// order.
void LMKFileAudioBackend::addDevice(const DeviceDescription &desc, Generator generator)
{
    {
        std::lock_guard lock(m_mutex);
        const auto key = std::make_pair(desc.uid, desc.isInput);
        auto device = std::make_shared<Device>();
        device->desc = desc;
        device->index = m_nextIndex++;
        if (desc.isInput) {
            device->signal = std::make_shared<Signal>();
            device->signal->generator = std::move(generator);
        } else {
            auto recording = std::make_shared<Recording>();
            recording->channels = std::max<uint32_t>(1, desc.channels);
            // For example, 2.5 seconds at 48000 Hz give 120000 frames, or 240000 floats in stereo.
            // A negative duration counts as 0.
            recording->capacityFrames = uint64_t(std::max(0.0, desc.recordSeconds) * desc.sampleRate);
            // The trailing parentheses zero the buffer, so stretches that a clocked stream skips
            // read as silence.
            recording->data.reset(new float[recording->capacityFrames * recording->channels]());
            device->recording = recording;
        }
        if (!m_devices.count(key))
            m_order.push_back(key);
        m_devices[key] = device;
        // The first device of a direction becomes its default, and later ones leave it alone.
        if (desc.isInput && m_defaultInput.isEmpty())
            m_defaultInput = desc.uid;
        if (!desc.isInput && m_defaultOutput.isEmpty())
            m_defaultOutput = desc.uid;
    }
    publish();
}

ErrorOr LMKFileAudioBackend::addInputDeviceFromFile(DeviceDescription desc, const QString &path)
{
    auto wave = std::make_shared<LMKWaveData>();
    // A file that cannot be read returns its error before a device is added.
    if (ErrorOr error = LMKReadWaveFile(path, wave.get()))
        return error;
    // Direction, rate and channel count come from the file, whatever the description said.
    desc.isInput = true;
    desc.sampleRate = wave->rate;
    desc.channels = wave->channels;
    addDevice(desc, [wave](float *const *channels, uint32_t channelCount, uint32_t frames, int64_t start, double) {
        const uint32_t fileFrames = wave->frames();
        for (uint32_t i = 0; i < frames; ++i) {
            // The file loops: with 100 frames in it, stream frame 250 reads file frame 50. An
            // empty file gives silence, and the check keeps the remainder from dividing by zero.
            const uint64_t frame = fileFrames ? uint64_t(start + i) % fileFrames : 0;
            for (uint32_t c = 0; c < channelCount; ++c)
                channels[c][i] = fileFrames ? wave->samples[frame * wave->channels + std::min(c, wave->channels - 1)] : 0;
        }
    });
    return std::nullopt;
}

void LMKFileAudioBackend::removeDevice(const QString &uid, bool isInput)
{
    // The failure callbacks are collected under the lock and called after it is released, since
    // they are foreign code that may call back into the backend.
    std::vector<std::shared_ptr<StreamState>> failed;
    {
        std::lock_guard lock(m_mutex);
        const auto key = std::make_pair(uid, isInput);
        auto it = m_devices.find(key);
        if (it == m_devices.end())
            return;
        for (auto &weak : it->second->streams)
            if (auto state = weak.lock()) {
                // Set before the callbacks run, so streams stop reading and writing even if their
                // owner is slow to react.
                state->gone.store(true, std::memory_order_release);
                failed.push_back(state);
            }
        m_devices.erase(it);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), key), m_order.end());
        QString &fallback = isInput ? m_defaultInput : m_defaultOutput;
        if (fallback == uid) {
            fallback.clear();
            // The default passes to the earliest added device left in the same direction, or stays
            // empty when there is none.
            for (const auto &k : m_order)
                if (k.second == isInput) {
                    fallback = k.first;
                    break;
                }
        }
    }
    for (auto &state : failed)
        if (state->callbacks.failed)
            state->callbacks.failed(LMKitError(LMKitErrorStreamFailed, QStringLiteral("The device went away.")));
    publish();
}

void LMKFileAudioBackend::setDefaultDevice(const QString &uid, bool isInput)
{
    {
        std::lock_guard lock(m_mutex);
        (isInput ? m_defaultInput : m_defaultOutput) = uid;
    }
    publish();
}

// `change` edits a copy while m_mutex is held, so it must not call the backend. Open streams keep
// the latency, clock and delay they copied when opened, and the recording keeps its size and
// channel count.
void LMKFileAudioBackend::updateDevice(const QString &uid, bool isInput, const std::function<void(DeviceDescription &)> &change)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find({uid, isInput});
        if (it == m_devices.end())
            return;
        DeviceDescription desc = it->second->desc;
        change(desc);
        // The identity of a device does not change.
        desc.uid = uid;
        desc.isInput = isInput;
        it->second->desc = desc;
    }
    publish();
}

std::vector<float> LMKFileAudioBackend::recording(const QString &uid) const
{
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find({uid, false});
        if (it == m_devices.end())
            return {};
        // The shared pointer keeps the samples alive while they are copied outside the lock, even
        // if the device is removed meanwhile.
        recording = it->second->recording;
    }
    const uint64_t frames = recording->frames.load(std::memory_order_acquire);
    return std::vector<float>(recording->data.get(), recording->data.get() + frames * recording->channels);
}

uint64_t LMKFileAudioBackend::recordedFrames(const QString &uid) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find({uid, false});
    return it == m_devices.end() ? 0 : it->second->recording->frames.load(std::memory_order_acquire);
}

void LMKFileAudioBackend::clearRecording(const QString &uid)
{
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find({uid, false});
    // Only the count is reset; the old samples stay until overwritten. A stream without a clock
    // starts again at frame 0, one with a clock carries on at the clock's position.
    if (it != m_devices.end())
        it->second->recording->frames.store(0, std::memory_order_release);
}

// The caller holds m_mutex. `state` is filled only on success, and the caller must give it to the
// stream: the device's weak reference does not keep it alive.
std::shared_ptr<LMKFileAudioBackend::Device> LMKFileAudioBackend::openLocked(const QString &uid, bool isInput,
                                                                             LMKAudioStreamCallbacks callbacks,
                                                                             std::shared_ptr<StreamState> *state,
                                                                             Error *error)
{
    auto it = m_devices.find({uid, isInput});
    if (it == m_devices.end()) {
        if (error)
            *error = LMKitError(LMKitErrorDeviceNotFound,
                                QStringLiteral("No %1 device \"%2\".")
                                    .arg(isInput ? QStringLiteral("input") : QStringLiteral("output"), uid));
        return nullptr;
    }
    *state = std::make_shared<StreamState>();
    (*state)->callbacks = std::move(callbacks);
    it->second->streams.push_back(*state);
    return it->second;
}

std::unique_ptr<LMKAudioOutputStream> LMKFileAudioBackend::openOutputStream(const QString &uid, double rate, uint32_t channels,
                                                                            uint32_t, uint32_t, LMKAudioStreamCallbacks callbacks,
                                                                            Error *error)
{
    std::lock_guard lock(m_mutex);
    std::shared_ptr<StreamState> state;
    auto device = openLocked(uid, false, std::move(callbacks), &state, error);
    // The stream takes a share of the recording and copies what it needs of the description, so it
    // can outlive the device. The cycle size and buffer length asked for have no effect here.
    return device ? std::make_unique<FileOutputStream>(device->recording, channels, state, device->desc, rate) : nullptr;
}

std::unique_ptr<LMKAudioInputStream> LMKFileAudioBackend::openInputStream(const QString &uid, double rate, uint32_t,
                                                                          uint32_t, LMKAudioStreamCallbacks callbacks,
                                                                          Error *error)
{
    std::lock_guard lock(m_mutex);
    std::shared_ptr<StreamState> state;
    auto device = openLocked(uid, true, std::move(callbacks), &state, error);
    // The rate passed on is the one the caller asked for, not the device's own, and the generator
    // has to produce samples at that rate.
    return device ? std::make_unique<FileInputStream>(device->signal, rate, state) : nullptr;
}
