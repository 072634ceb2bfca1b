#pragma once
/// Playback and record streams on the sound server, between its main-loop thread and our render
/// thread through lock-free rings. Both ask for the latency they are given (a playback buffer
/// of 60 ms or more, 40 ms fragments to record), never move to another device (a stream whose device goes away fails,
/// and says so), and can pace the graph. A record stream rides out deliveries up to 200 ms late
/// (pacing the graph, it is waited for that long; paced by another clock, it holds that much
/// back as a cushion) and keeps up to 600 ms unread before it throws the oldest away (what comes
/// after it, about two seconds of delay, takes that easily); it counts what it throws away.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMEarliestRecent.h"
#include "dovovuzorazkit2/LMSpscRing.h"

#include <QString>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <memory>

/// How late a record stream's deliveries may come without a gap of silence: a graph it paces
/// waits this long for it, and a graph paced by another clock reads from a cushion this deep.
inline constexpr double LMKPulseRecordCushionSeconds = 0.2;

/// A playback stream's timing snapshot counts only when its round trip (request to the server's
/// stamp, stamp to delivery) took no longer than this.
inline constexpr double LMKPulseTimingRoundTripLimitSeconds = 0.002;
/// Of the snapshots that count, the earliest over this long gives when the stream plays.
inline constexpr double LMKPulseTimingWindowSeconds = 0.25;

/// The smallest request a playback stream of `tlength` bytes asks the server for (minreq), or -1
/// for the server's own choice. The server asks again each time that much has played, and each
/// request wakes the stream's thread, a fresh timing snapshot and the render thread: left to the
/// server, a deep buffer (a receiver's, for a loaded desktop) is refilled every 20 ms although
/// most of it is still there. A sixth of a buffer of 120 ms or more keeps five sixths queued
/// whenever the server asks; shallower buffers keep the server's choice.
inline uint32_t LMKPulsePlaybackRequestBytes(uint32_t tlength, uint32_t frameBytes, double rate)
{
    if (frameBytes == 0 || double(tlength) < 0.12 * rate * frameBytes)
        return uint32_t(-1);
    return tlength / 6 / frameBytes * frameBytes;
}

/// How deep a playback stream keeps its ring, from the server's requests (main-loop thread) to
/// the render thread: what the server asked for and has not had yet, its usual request on top (the
/// smaller of its last two, never less than its own minimum request or a cycle), a cycle to spare,
/// and what the output node added to line the stream up with other outputs; at most half the
/// ring. One large request (the server's whole buffer at a start, or a catch-up after it was kept
/// waiting) counts only while it is unanswered: rendered for once more after it was answered, it
/// would leave the ring that much too deep, and the backstop against a ring grown too deep would
/// drop it, audio and all. No lock, no allocation.
class LMKPlaybackRingPlan
{
public:
    /// Main-loop thread, once the stream is ready: the server's own minimum request.
    void setMinimumRequest(uint32_t frames) { m_minimumRequest.store(frames, std::memory_order_relaxed); }
    /// Main-loop thread, before the ring is read: the server wants `wanted` frames (`request`: a
    /// request of its own, else the refill of one not wholly answered) and the ring holds
    /// `readable`; what will be handed over. What will then still be wanted is told before the
    /// ring is read, so that the render thread never sees the ring emptied for a request that
    /// still looks open (it would render the request a second time).
    uint32_t answer(uint32_t wanted, bool request, uint32_t readable)
    {
        if (request)
            m_previousRequest.store(m_lastRequest.exchange(wanted, std::memory_order_relaxed), std::memory_order_relaxed);
        const uint32_t available = std::min(wanted, readable);
        m_stillWanted.store(wanted - available, std::memory_order_release);
        return available;
    }
    /// Main-loop thread, after: what is still wanted when the server took less than was offered.
    void stillWanted(uint32_t frames) { m_stillWanted.store(frames, std::memory_order_release); }
    /// Render thread: the depth to keep, given the ring's depth read just before (so that what is
    /// still wanted is at least as new as it).
    uint32_t target(int64_t extraDepth, uint32_t framesPerCycle, uint32_t capacityFrames) const;

private:
    std::atomic<uint32_t> m_lastRequest{0};
    std::atomic<uint32_t> m_previousRequest{0};
    std::atomic<uint32_t> m_minimumRequest{0};
    std::atomic<uint32_t> m_stillWanted{0};
};

/// The backstop against a ring grown too deep (a graph paced by another clock runs a little faster
/// than the device): what to leave out of `readable` frames when the server asks for `wanted`,
/// none unless the ring holds more than 8 cycles beyond the request (and beyond what the output
/// node added to line the stream up), then down to one cycle beyond it.
uint32_t LMKPlaybackRingExcess(uint32_t readable, uint32_t wanted, int64_t extraDepth, uint32_t framesPerCycle,
                               uint32_t capacityFrames);

struct LMKPulseStreamOptions
{
    /// Sink (output) or source (input) name; empty for the server's default.
    QString device;
    double rate = 44100;
    uint32_t channels = 2;
    uint32_t framesPerCycle = 512;
    QString name = QStringLiteral("Audio");
    /// Input only: record what this sink input plays (a monitor stream of it).
    uint32_t monitorSinkInput = PA_INVALID_INDEX;
    /// The latency asked for, in milliseconds: the playback buffer, or the record fragments.
    /// A playback stream hands the server only what the graph has rendered, never silence of its
    /// own: the buffer is what bridges a render thread woken late.
    uint32_t latencyMs = 20;
};

class LMKPulseOutputStream : public LMKAudioOutputStream, public LMAudioClockSource
{
public:
    /// Starts connecting; nullptr with `error` when the server cannot be reached.
    static std::unique_ptr<LMKPulseOutputStream> open(const LMKPulseStreamOptions &options,
                                                      LMKAudioStreamCallbacks callbacks, Error *error);
    ~LMKPulseOutputStream() override;

    void write(const float *interleaved, uint32_t frames) override;
    LMAudioClockSource *clockSource() override { return this; }
    uint32_t cyclesReady(uint32_t framesPerCycle) override;
    /// The server's whole buffer: the server asks again only once it has room, and with a large
    /// buffer it goes a good part of it without asking (110 to 180 ms of 300 under load; a server
    /// held up for 150 ms on a busy machine went 445 ms of 667). Until its buffer could have run
    /// dry it still has audio to play, so it is not stalled: taken for stalled sooner, the graph
    /// would render on its own beat into a ring the server is not reading, and the backstop
    /// against a ring grown too deep would then drop that audio.
    double stallAllowanceSeconds() const override;
    /// How far the server has read the ring.
    uint64_t progress() const override;
    uint32_t latencyFrames() const override;
    bool playbackTime(double *seconds) const override;
    void shiftPlayback(int32_t frames) override;
    uint64_t playbackStarts() const override;
    uint64_t playbackMeasurements() const override;
    /// The sink input the server made for us (PA_INVALID_INDEX before it is ready).
    uint32_t sinkInputIndex() const;

private:
    LMKPulseOutputStream(const LMKPulseStreamOptions &options, LMKAudioStreamCallbacks callbacks);
    static void stateCallback(pa_stream *stream, void *userdata);
    static void writeCallback(pa_stream *stream, size_t bytes, void *userdata);
    static void timingCallback(pa_stream *stream, void *userdata);
    static void startedCallback(pa_stream *stream, void *userdata);
    /// Main-loop thread: asks the server for a timing snapshot (timingCallback takes it).
    static void requestTiming(pa_stream *stream);
    static void refillCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *userdata);
    /// Main-loop thread: hands the server up to `bytes` of what the ring holds.
    /// `request`: called for the server's request (else for the refill of one not wholly answered).
    void fill(pa_stream *stream, size_t bytes, bool request);
    /// How soon what the server asked for and the ring lacked is looked for again.
    static constexpr pa_usec_t kRefillUsec = 4000;

    const LMKPulseStreamOptions m_options;
    const LMKAudioStreamCallbacks m_callbacks;
    const uint32_t m_frameBytes;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_refill = nullptr;
    bool m_closing = false;
    LMSpscRing m_ring;
    LMKPlaybackRingPlan m_plan;
    std::atomic<uint32_t> m_latency{0};
    // When the frame at ring position 0 would sound (steady clock, seconds), from the server's
    // last prompt timing snapshot; valid once the stream plays.
    std::atomic<double> m_ringOrigin{0};
    // The snapshots' estimates of it (main-loop thread): a held-up server only ever makes one
    // later, so the earliest of the last quarter second is taken.
    LMEarliestRecent m_origins{LMKPulseTimingWindowSeconds};
    std::atomic<bool> m_timingKnown{false};
    // Render thread: frames still to leave out of what is written, and how much deeper than
    // usual the ring is kept while this stream paces the graph (what was shifted so far).
    uint32_t m_dropPending = 0;
    // Frames the output node asked the ring to hold beyond the usual (render thread writes, the
    // server's callback reads).
    std::atomic<int64_t> m_extraDepth{0};
    std::atomic<uint64_t> m_playbackStarts{0};
    std::atomic<uint64_t> m_playbackMeasurements{0};
    static constexpr uint32_t kMaxChannels = 8;
    float m_lastFrame[kMaxChannels] = {};
};

class LMKPulseInputStream : public LMKAudioInputStream, public LMAudioClockSource
{
public:
    static std::unique_ptr<LMKPulseInputStream> open(const LMKPulseStreamOptions &options,
                                                     LMKAudioStreamCallbacks callbacks, Error *error);
    ~LMKPulseInputStream() override;

    uint32_t read(float *const *channels, uint32_t channelCount, uint32_t frames) override;
    LMAudioClockSource *clockSource() override { return this; }
    uint32_t cyclesReady(uint32_t framesPerCycle) override;
    double stallAllowanceSeconds() const override;
    /// Frames waiting to be read.
    uint32_t available() const { return m_ring.readable(); }
    /// Whether the stream has delivered anything yet.
    bool hasDelivered() const { return m_delivered.load(std::memory_order_acquire); }
    /// Frames thrown away so far: beyond the backlog limit, or with no room left in the ring.
    uint64_t discardedFrames() const override { return m_discarded.load(std::memory_order_relaxed); }
    /// How many times the server has handed audio over (each wakes the render thread).
    uint64_t deliveries() const { return m_deliveries.load(std::memory_order_relaxed); }

private:
    LMKPulseInputStream(const LMKPulseStreamOptions &options, LMKAudioStreamCallbacks callbacks);
    static void stateCallback(pa_stream *stream, void *userdata);
    static void readCallback(pa_stream *stream, size_t bytes, void *userdata);

    const LMKPulseStreamOptions m_options;
    const LMKAudioStreamCallbacks m_callbacks;
    const uint32_t m_frameBytes;
    const uint32_t m_fragmentFrames;
    const uint32_t m_cushionFrames;
    const uint32_t m_backlogLimitFrames;
    pa_stream *m_stream = nullptr;
    bool m_closing = false;
    LMSpscRing m_ring;
    std::atomic<bool> m_delivered{false};
    std::atomic<uint64_t> m_discarded{0}; // both threads add to it
    std::atomic<uint64_t> m_deliveries{0};
    // Render thread: whether the stream paces the graph (asked for cycles lately), and whether
    // it is filling its cushion (at first, and after running dry).
    uint32_t m_readsSinceAsked = 1000;
    bool m_refilling = true;
};
