#pragma once
/// The seam between the device centre and what carries the devices: the sound server
/// (LMKPulseAudioBackend) or, for tests, devices of our own driven by a virtual clock
/// (LMKFileAudioBackend). A backend reports what devices exist and opens streams on them.

#include "dovovuzorazkit2/LMAudioClockSource.h"
#include "foundation/Error.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

/// What a backend knows of one device at one moment.
struct LMKAudioDeviceInfo
{
    QString uid;
    bool isInput = false;
    QString name;
    QString shortName;
    /// The backend's own number for the device (not stable across reconnections).
    uint32_t index = 0;
    bool isVirtual = false;
    bool isBluetooth = false;
    double sampleRate = 0;
    uint32_t channels = 2;
    uint32_t latencyFrames = 0;
    bool hasVolume = false;
    float volume = 0;
    bool muted = false;
    /// The device's active data source (port), empty when it has none.
    QString dataSource;

    bool operator==(const LMKAudioDeviceInfo &) const = default;
};

struct LMKAudioDeviceSnapshot
{
    std::vector<LMKAudioDeviceInfo> devices;
    QString defaultOutputUID;
    QString defaultInputUID;
};

class LMKAudioBackendListener
{
public:
    virtual ~LMKAudioBackendListener() = default;
    /// The devices changed; main thread.
    virtual void backendDidChange(const LMKAudioDeviceSnapshot &snapshot) = 0;
};

/// Calls a stream makes; any thread, never the render thread.
struct LMKAudioStreamCallbacks
{
    /// The stream has something for the render thread (data, or room for data).
    std::function<void()> wake;
    /// The stream ended against our will (its device went away, the server died).
    std::function<void(const Error &)> failed;
};

/// Audio to a device. Made and destroyed off the render thread; `write` on the render thread.
class LMKAudioOutputStream
{
public:
    virtual ~LMKAudioOutputStream() = default;
    /// Render thread: plays `frames` interleaved frames of the stream's channel count. Never
    /// blocks or allocates; what does not fit is dropped.
    virtual void write(const float *interleaved, uint32_t frames) = 0;
    /// The stream's pace, when it can pace the graph; nullptr otherwise.
    virtual LMAudioClockSource *clockSource() { return nullptr; }
    /// Frames of delay between write and the device (what the server reports), 0 when unknown.
    virtual uint32_t latencyFrames() const { return 0; }
    /// Render thread: the steady-clock time (seconds) at which a frame written now will sound,
    /// from the device's playback position; false while that is not known (not playing yet, or a
    /// stream that cannot tell). Never blocks or allocates.
    virtual bool playbackTime(double *seconds) const { return false; }
    /// Render thread: moves what is written from now on `frames` later (silence fills the gap)
    /// or, negative, earlier (that many frames of what comes are left out). Never blocks or
    /// allocates.
    virtual void shiftPlayback(int32_t frames) {}
    /// How many times the device has started playing the stream, ever: once at start, and once
    /// more each time it plays again after it ran dry. Any thread; 0 for a stream that cannot tell.
    virtual uint64_t playbackStarts() const { return 0; }
    /// How many measurements of where the device plays `playbackTime` has taken in, ever. Any
    /// thread; 0 for a stream that cannot tell.
    virtual uint64_t playbackMeasurements() const { return 0; }
};

/// Audio from a device. Made and destroyed off the render thread; `read` on the render thread.
class LMKAudioInputStream
{
public:
    virtual ~LMKAudioInputStream() = default;
    /// Render thread: fills up to `frames` frames of `channelCount` separate channels; answers
    /// how many were there (the caller fills the rest with silence). Never blocks or allocates.
    virtual uint32_t read(float *const *channels, uint32_t channelCount, uint32_t frames) = 0;
    virtual LMAudioClockSource *clockSource() { return nullptr; }
    /// Frames the stream has thrown away (left unread too long), ever. Any thread.
    virtual uint64_t discardedFrames() const { return 0; }
};

class LMKAudioBackend
{
public:
    virtual ~LMKAudioBackend() = default;

    /// Starts watching devices and answers what exists now; later changes go to `listener` on
    /// the main thread until stop.
    virtual LMKAudioDeviceSnapshot start(LMKAudioBackendListener *listener) = 0;
    virtual void stop() = 0;

    /// Opens a stream on the device `uid` at `rate` with `channels` channels, for a graph that
    /// renders `framesPerCycle` frames a cycle, asking the device for a buffer of `bufferMs`
    /// milliseconds (0: the backend's usual). nullptr with `error` set when it cannot.
    virtual std::unique_ptr<LMKAudioOutputStream> openOutputStream(const QString &uid, double rate, uint32_t channels,
                                                                   uint32_t framesPerCycle, uint32_t bufferMs,
                                                                   LMKAudioStreamCallbacks callbacks, Error *error) = 0;
    virtual std::unique_ptr<LMKAudioInputStream> openInputStream(const QString &uid, double rate, uint32_t channels,
                                                                 uint32_t framesPerCycle,
                                                                 LMKAudioStreamCallbacks callbacks, Error *error) = 0;
};
