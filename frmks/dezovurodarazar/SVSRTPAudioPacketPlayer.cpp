#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"

#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMGainRamp.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMKWaveFile.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNThreads.h"
#include "zirorez/au_time.h"
#include "zirorez/auvarispeed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kChannels = 2;
constexpr uint32_t kMargin = auvarispeed_margin;
/// The render callback works in pieces of at most this many frames (its buffers are this big).
constexpr uint32_t kChunkFrames = 1024;

// Following the sender's timeline. The distance between what plays and what the timeline asks for
// is measured every cycle, smoothed (a sound server's reports of where it plays jitter by a few
// tenths of a millisecond on a loaded machine), and a distance beyond the dead band is taken back
// by reading the packets faster or slower: a proportional part, and an integral part that learns
// how far the two clocks drift apart. Inside the dead band nothing is corrected, so that an output
// on the sender's clock plays the packets as they came, bit for bit. Together: a loop of about two
// seconds that keeps an output clock 200 ppm off within about 0.6 ms of the timeline.
constexpr double kDeadBandSeconds = 0.0004;
/// Once a distance has left the dead band, it is taken back to within this, not just to the band's
/// edge: an output held at the edge sits 0.4 ms off the timeline, and the smallest further wobble
/// of the sound server's reports starts the resampling again.
constexpr double kHoldSeconds = 0.0001;
constexpr double kProportional = 1.0 / 44100;       // pace change per frame of distance
constexpr double kIntegral = 0.25 / 44100;          // per frame of distance and second
constexpr double kLargestCorrection = 0.002;        // 2000 ppm: far beyond any real clock
constexpr double kSmoothingSeconds = 0.5;
/// How long a learnt drift lasts while nothing needs correcting, and below what it is no drift.
constexpr double kDriftMemorySeconds = 5;
constexpr double kSameClock = 5e-6;
/// A distance larger than this is a jump of the timeline (a new sync far from the last one, an
/// output that ran dry): playback moves there at once. While all the output has held is digital
/// silence nothing can be heard to jump, and any distance beyond the dead band moves the place at
/// once: a timeline that moves before the first frame or during a sender's silent lead-in (a better
/// clock delta, the sync itself, a sender that sends silent packets first) must not start the
/// reading faster or slower, or not one frame would play as it came. Once sound has played, a
/// distance below this is taken back by resampling.
constexpr double kJumpSeconds = 0.020;
/// A real-time file or null output keeps the timeline it started with: its frame n plays n / 44100
/// after its first, so that a render thread held up for a moment (the graph catches up, or leaves
/// out a few cycles of its beat) moves nothing in a WAV recording. Only when the output has fallen
/// this far behind (or ahead of) the clock does it start its timeline again.
constexpr double kRealTimeSlipSeconds = 0.5;

/// A device output asks the sound server for its audio this far ahead of when it sounds (its
/// buffer), and what it asks for must be there: a sender whose packets come only a little before
/// their time (PipeWire's RAOP sink sends most 200-250 ms ahead) finds an output that asks 300 ms
/// ahead playing silence in place of almost everything. So a device output starts with a buffer
/// that fits every sender met so far, and once the sender's first packets show how far ahead they
/// come (and the output how far ahead it renders), it is opened again with as much of its own
/// buffer as leaves this margin. That costs about half a second of silence, spent in a sender's
/// first moments, before the first packet's time for a sender that sends far ahead.
constexpr uint32_t kFirstDeviceBufferMs = 120;
constexpr double kPacketLeadMargin = 0.100;
/// How many new packets are looked at (a fifth of a second of them), and the share of them that
/// may come later than the lead taken (a sender's first packets settle).
constexpr uint32_t kPacketLeadSample = 24;
constexpr double kLatePacketShare = 1.5 / kPacketLeadSample;
/// A buffer that fits is not worth opening the output again for unless it is this much larger.
constexpr double kLeastBufferGrowth = 1.0 / 0.75;
/// Packets' leads are counted in steps of this many seconds up to a second.
constexpr double kLeadStep = 0.005;
constexpr size_t kLeadSteps = 200;

/// One packet in the buffer. Written by the audio connection's thread, read by the render thread;
/// the version is odd while the slot is being written, and a reader that sees it change throws
/// away what it copied (a sequence lock that never waits). Its samples lie in the buffer's
/// sample store, read and written as relaxed atomics (plain moves on this hardware): a read that
/// overlaps a write is then a value the version check throws away, not undefined behaviour.
struct PacketSlot
{
    std::atomic<uint32_t> version{0};
    std::atomic<uint64_t> timestamp{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> frames{0};
};
constexpr size_t kSlotSamples = size_t(RTPFramesPerPacket) * kChannels;
static_assert(std::atomic_ref<int16_t>::is_always_lock_free);

/// Packets keep their samples as the 16-bit values they were decoded from: half the memory of
/// floats, and the same floats come back out (every 16-bit value over 32768 is exact in a float).
/// A sample between two 16-bit steps is rounded to the nearer one, one beyond full scale is held
/// at it, and a NaN is silence.
constexpr float kSampleScale = 32768.0f;
inline int16_t storedSample(float sample)
{
    if (std::isnan(sample))
        return 0;
    return int16_t(std::lrint(std::clamp(sample * kSampleScale, -32768.0f, 32767.0f)));
}

/// Zeroed pages mapped straight from the system: the ten seconds of packets take memory as packets
/// come, not when the player is made, so a player that never plays takes none. Not from the C
/// library's allocator: once a larger block has been freed it hands out blocks of this size from
/// memory freed before, and clears them there and then, all of it.
struct UnmapSamples
{
    size_t bytes = 0;
    void operator()(int16_t *samples) const { munmap(samples, bytes); }
};
std::unique_ptr<int16_t[], UnmapSamples> mapSamples(size_t count)
{
    const size_t bytes = count * sizeof(int16_t);
    void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    return {static_cast<int16_t *>(mapped), UnmapSamples{bytes}};
}
} // namespace

/// The buffer of packets keyed by time and what the render thread keeps between cycles.
struct SVSRTPAudioPacketPlayer::Render
{
    explicit Render(uint32_t packetFrames)
        : packetFrames(std::clamp<uint32_t>(packetFrames, 1, RTPFramesPerPacket)),
          capacity(capacityForPacketFrameCount(this->packetFrames)), slots(new PacketSlot[capacity]),
          sampleStore(mapSamples(size_t(capacity) * kSlotSamples)),
          input(new float[(size_t(kChunkFrames) * 2 + 2 * kMargin + 4) * kChannels]),
          mix(new float[size_t(kChunkFrames) * kChannels])
    {}

    const uint32_t packetFrames;
    const uint32_t capacity;
    std::unique_ptr<PacketSlot[]> slots;
    std::unique_ptr<int16_t[], UnmapSamples> sampleStore;
    /// Packets of an older generation are gone (a flush).
    std::atomic<uint32_t> generation{1};
    /// Seconds to subtract from a packet's time (timestamp / 44100) to get when it plays here.
    std::atomic<double> timeAdjustment{kNaN};

    // How far ahead of their time new packets come (the audio connection's thread), and how far
    // ahead of when it sounds a device output renders (the render thread), since the last look.
    int64_t newestTimestamp = -1;
    std::array<std::atomic<uint32_t>, kLeadSteps + 1> leads{}; // the last: a second and more
    std::atomic<uint32_t> leadPackets{0};
    std::atomic<double> longestAhead{-std::numeric_limits<double>::infinity()};
    /// How far ahead the output rendered last (device outputs), and the new packets that came
    /// later than that, too late to be played, of those measured.
    std::atomic<double> renderAhead{kNaN};
    std::atomic<uint64_t> lateCount{0};
    std::atomic<uint64_t> measuredCount{0};

    /// Counts a packet's lead until they have been looked at; true when enough have been counted.
    bool countLead(double lead)
    {
        if (leadLooks.load(std::memory_order_relaxed))
            return false;
        const size_t step = lead <= 0 ? 0 : std::min(kLeadSteps, size_t(lead / kLeadStep));
        leads[step].fetch_add(1, std::memory_order_relaxed);
        const uint32_t counted = leadPackets.fetch_add(1, std::memory_order_relaxed) + 1;
        // Looked at again every few packets while the output cannot yet say how far ahead it renders.
        return counted % kPacketLeadSample == 0;
    }
    std::atomic<uint32_t> leadLooks{0};
    /// The lead that all but `share` of the packets counted had or bettered, and a new count.
    double takeLead(double share)
    {
        leadLooks.fetch_add(1, std::memory_order_relaxed);
        uint32_t counts[kLeadSteps + 1];
        uint64_t total = 0;
        for (size_t i = 0; i <= kLeadSteps; ++i)
            total += counts[i] = leads[i].exchange(0, std::memory_order_relaxed);
        leadPackets.store(0, std::memory_order_relaxed);
        const double allowed = share * double(total);
        uint64_t below = 0;
        for (size_t i = 0; i <= kLeadSteps; ++i) {
            below += counts[i];
            if (double(below) > allowed)
                return double(i) * kLeadStep;
        }
        return std::numeric_limits<double>::infinity();
    }
    static void raise(std::atomic<double> &value, double candidate)
    {
        double now = value.load(std::memory_order_relaxed);
        while (candidate > now && !value.compare_exchange_weak(now, candidate, std::memory_order_relaxed)) {
        }
    }

    // ---- Render thread ----
    std::unique_ptr<float[]> input;
    std::unique_ptr<float[]> mix;
    bool locked = false;
    int64_t positionWhole = 0; // the packet frame that plays at the next output frame...
    double positionFraction = 0; // ...and how far past it, in [0, 1)
    double smoothed = 0;
    double drift = 0;
    /// The distance left the dead band and is being taken back to within the hold band.
    bool correcting = false;
    /// A sample other than 0 has been output on this timeline.
    bool playedSound = false;
    uint32_t seenGeneration = 0;
    LMGainRamp gain;

    /// Audio connection's thread: keeps a packet of at most `packetFrames` frames.
    void store(uint64_t timestamp, const float *samples, uint32_t frames)
    {
        const size_t index = size_t((timestamp / packetFrames) % capacity);
        PacketSlot &slot = slots[index];
        int16_t *stored = sampleStore.get() + index * kSlotSamples;
        const uint32_t current = generation.load(std::memory_order_acquire);
        const uint32_t version = slot.version.load(std::memory_order_relaxed);
        // A packet sent again that is still here stays as it is: the render thread may be reading it.
        if (slot.generation.load(std::memory_order_relaxed) == current &&
            slot.timestamp.load(std::memory_order_relaxed) == timestamp &&
            slot.frames.load(std::memory_order_relaxed) == frames)
            return;
        slot.version.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.timestamp.store(timestamp, std::memory_order_relaxed);
        slot.generation.store(current, std::memory_order_relaxed);
        slot.frames.store(frames, std::memory_order_relaxed);
        for (size_t i = 0; i < size_t(frames) * kChannels; ++i)
            std::atomic_ref(stored[i]).store(storedSample(samples[i]), std::memory_order_relaxed);
        slot.version.store(version + 2, std::memory_order_release);
    }

    /// Render thread: packet frames [first, first + count) into `out` (interleaved), silence where
    /// no packet has them. Answers the first frame at or after `realFrom` that came from a packet,
    /// or INT64_MAX.
    int64_t fetch(int64_t first, uint32_t count, float *out, int64_t realFrom)
    {
        std::memset(out, 0, size_t(count) * kChannels * sizeof(float));
        const uint32_t current = generation.load(std::memory_order_acquire);
        int64_t firstReal = std::numeric_limits<int64_t>::max();
        int64_t at = first;
        const int64_t end = first + count;
        while (at < end) {
            int64_t next = at + 1;
            if (at >= 0) {
                const uint64_t frame = uint64_t(at);
                const uint64_t cell = frame / packetFrames;
                for (uint64_t candidate : {cell, cell - 1}) {
                    if (candidate > cell) // before the first cell
                        continue;
                    const size_t index = size_t(candidate % capacity);
                    PacketSlot &slot = slots[index];
                    const uint32_t version = slot.version.load(std::memory_order_acquire);
                    if (version & 1)
                        continue;
                    const uint64_t timestamp = slot.timestamp.load(std::memory_order_relaxed);
                    const uint32_t frames = slot.frames.load(std::memory_order_relaxed);
                    if (slot.generation.load(std::memory_order_relaxed) != current || frame < timestamp ||
                        frame >= timestamp + frames)
                        continue;
                    const int64_t stop = std::min<int64_t>(end, int64_t(timestamp + frames));
                    const size_t offset = size_t(frame - timestamp);
                    float *destination = out + size_t(at - first) * kChannels;
                    const size_t length = size_t(stop - at) * kChannels;
                    int16_t *source = sampleStore.get() + index * kSlotSamples + offset * kChannels;
                    for (size_t i = 0; i < length; ++i)
                        destination[i] = float(std::atomic_ref(source[i]).load(std::memory_order_relaxed)) * (1.0f / kSampleScale);
                    std::atomic_thread_fence(std::memory_order_acquire);
                    if (slot.version.load(std::memory_order_relaxed) != version) {
                        std::memset(destination, 0, length * sizeof(float));
                    } else if (stop > realFrom && firstReal == std::numeric_limits<int64_t>::max()) {
                        firstReal = std::max(at, realFrom);
                    }
                    next = stop;
                    break;
                }
            }
            at = next;
        }
        return firstReal;
    }

    void resetTimeline()
    {
        locked = false;
        smoothed = 0;
        correcting = false;
        playedSound = false;
    }
};

namespace {
/// The graph's one source: each cycle asks the player for the frames it plays.
class PlayerSourceNode final : public LMInOutAudioNode
{
public:
    explicit PlayerSourceNode(std::function<void(int64_t, uint32_t, float *const *)> render) : m_render(std::move(render)) {}
    double preferredRate() const override { return SVSRTPAudioPacketPlayer::kTimestampsPerSec; }

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override
    {
        auto buffer = outputBuffer(kChannels, frames, sampleTime);
        m_render(sampleTime, frames, buffer->deinterleavedFrames());
        writeAudio(buffer);
    }

private:
    const std::function<void(int64_t, uint32_t, float *const *)> m_render;
};
} // namespace

/// One opened output: its graph (the player's source, and the device node for a device), and
/// where the output says its frames sound.
struct SVSRTPAudioPacketPlayer::Output
{
    SVSAudioOutputOptions options;
    std::unique_ptr<LMAudioGraph> graph;
    std::shared_ptr<PlayerSourceNode> source;
    std::shared_ptr<LMKAudioDeviceOutputNode> device;
    /// Seconds to add to the steady clock to read the clock of au_now.
    double steadyToNow = au_abstime_to_seconds(0);
    /// Frames the player's earlier outputs rendered: a virtual clock's time goes on from there.
    int64_t frameBase = 0;
    // Render thread: a real-time output's timeline, and the graph time the output started at.
    double anchorTime = kNaN;
    int64_t anchorSample = 0;
    int64_t firstSample = -1;

    /// Render thread: when graph time `sampleTime` sounds, on the clock of au_now.
    bool soundsAt(int64_t sampleTime, double *seconds)
    {
        if (device) {
            double steady = 0;
            if (!device->soundsAt(sampleTime, &steady))
                return false;
            *seconds = steady + steadyToNow;
            return true;
        }
        if (options.virtualClock) {
            *seconds = options.clockOrigin + double(frameBase + sampleTime) / options.clockRate;
            return true;
        }
        // Nothing plays these frames: they sound when they are rendered, which the graph's timer
        // does on a steady beat from its start.
        const double now = au_now();
        const double predicted = anchorTime + double(sampleTime - anchorSample) / kTimestampsPerSec;
        if (!std::isfinite(anchorTime) || std::fabs(predicted - now) > kRealTimeSlipSeconds) {
            anchorTime = now;
            anchorSample = sampleTime;
            *seconds = now;
            return true;
        }
        *seconds = predicted;
        return true;
    }
};

std::shared_ptr<SVSRTPAudioPacketPlayer> SVSRTPAudioPacketPlayer::playerWithOutput(const SVSAudioOutputOptions &output,
                                                                                   SVSMetersBlock metersBlock,
                                                                                   uint32_t packetFrameCount)
{
    return std::make_shared<SVSRTPAudioPacketPlayer>(Private{}, output, std::move(metersBlock), packetFrameCount);
}

SVSRTPAudioPacketPlayer::SVSRTPAudioPacketPlayer(Private, const SVSAudioOutputOptions &output, SVSMetersBlock metersBlock,
                                                 uint32_t packetFrameCount)
    : mPacketFrameCount(packetFrameCount), _metersBlock(std::move(metersBlock)), mOutputOptions(output),
      mRender(std::make_unique<Render>(packetFrameCount)), mFirstFrameTime(kNaN), mFirstFrameRequestedTime(kNaN),
      mTimelineError(kNaN)
{
    mDeviceBufferLimitMs = kFirstDeviceBufferMs;
    sem_init(&mFitWanted, 0, 0);
    mFitter = std::thread([this] {
        ks_setThreadName(QStringLiteral("SVSRTPAudioPacketPlayer fit"));
        for (;;) {
            while (sem_wait(&mFitWanted) != 0) {
            }
            if (mFitterQuit.load(std::memory_order_acquire))
                break;
            std::lock_guard guard(mLock);
            _fitOutputToPacketLeadLocked();
        }
    });
}

SVSRTPAudioPacketPlayer::~SVSRTPAudioPacketPlayer()
{
    mFitterQuit.store(true, std::memory_order_release);
    sem_post(&mFitWanted);
    mFitter.join();
    sem_destroy(&mFitWanted);
    std::lock_guard guard(mLock);
    _stopOutputLocked();
}

// ---- packets ----

void SVSRTPAudioPacketPlayer::addPacket(const SVSRTPAudioPacket &packet, std::span<const float> samples)
{
    addFrames(mTimestampFixer.fullTimestampForTimestamp(packet.timestamp()), samples);
    mSequence.noteNumber(packet.sequenceNumber());
}

void SVSRTPAudioPacketPlayer::addFrames(uint64_t timestamp, std::span<const float> samples)
{
    // Longer runs go in packet-sized pieces, each under its own time.
    const uint32_t frames = uint32_t(samples.size() / kChannels);
    // A packet sent again comes late by its nature: only new ones say how far ahead the sender sends.
    Render &r = *mRender;
    if (frames > 0 && int64_t(timestamp) > r.newestTimestamp) {
        r.newestTimestamp = int64_t(timestamp);
        const double adjustment = r.timeAdjustment.load(std::memory_order_relaxed);
        if (isPlaying() && std::isfinite(adjustment)) {
            const double lead = double(timestamp) / kTimestampsPerSec - adjustment - au_now();
            const double ahead = r.renderAhead.load(std::memory_order_relaxed);
            if (std::isfinite(ahead)) {
                r.measuredCount.fetch_add(1, std::memory_order_relaxed);
                if (lead < ahead)
                    r.lateCount.fetch_add(1, std::memory_order_relaxed);
            }
            // The output is fitted off this thread: it is a real-time thread, and opening an output waits.
            if (r.countLead(lead))
                sem_post(&mFitWanted);
        }
    }
    for (uint32_t done = 0; done < frames;) {
        const uint32_t piece = std::min(frames - done, mRender->packetFrames);
        mRender->store(timestamp + done, samples.data() + size_t(done) * kChannels, piece);
        done += piece;
    }
}

bool SVSRTPAudioPacketPlayer::isNewPacket(uint16_t sequenceNumber) const
{
    return mSequence.isNewPacket(sequenceNumber);
}

SVSRTPSequenceRange SVSRTPAudioPacketPlayer::missingRangeForNewPacket(uint16_t sequenceNumber) const
{
    return mSequence.missingRangeForNewPacket(sequenceNumber);
}

void SVSRTPAudioPacketPlayer::setPlaybackTimeDelta(double delta)
{
    if (!std::isfinite(delta))
        return;
    mRender->timeAdjustment.store(delta - latency(), std::memory_order_relaxed);
    // The session knows the sender's clock from its first timing reply on, before the first sync.
    // An output takes a while to learn when it plays (a sound server's first period on an idle
    // sink can last two seconds): it opens now and plays silence until the sync starts playback.
    if (!mOutputOpenedEarly.exchange(true)) {
        std::lock_guard guard(mLock);
        if (!mInterruptionInProgress)
            _startOutputLocked();
    }
}

double SVSRTPAudioPacketPlayer::_timeAdjustment() const
{
    return mRender->timeAdjustment.load(std::memory_order_relaxed);
}

void SVSRTPAudioPacketPlayer::flush()
{
    // Every packet there is now belongs to the old generation: gone for the render thread at once.
    mRender->generation.fetch_add(1, std::memory_order_acq_rel);
}

// ---- playing ----

void SVSRTPAudioPacketPlayer::setCanStartPlaying()
{
    std::lock_guard guard(mLock);
    if (mIsPlaying.load(std::memory_order_relaxed) || mInterruptionInProgress)
        return;
    if (_startOutputLocked())
        mIsPlaying.store(true, std::memory_order_release);
}

void SVSRTPAudioPacketPlayer::_fitOutputToPacketLeadLocked()
{
    Render &r = *mRender;
    if (!mOutput || !mOutput->device || !(r.longestAhead.load(std::memory_order_relaxed) > 0))
        return;
    if (r.leadLooks.load(std::memory_order_relaxed))
        return;
    const double lead = r.takeLead(kLatePacketShare);
    const double ahead = r.longestAhead.exchange(-std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
    if (!std::isfinite(lead) || !(ahead > 0))
        return;
    // How far ahead the output renders grows with its buffer (the server asks for a part of it at
    // a time): the buffer that renders as far ahead as the packets allow, within the output's own.
    const uint32_t current = _deviceBufferMsLocked();
    const double fitting = double(current) * std::max(0.0, lead - kPacketLeadMargin) / ahead;
    const uint32_t buffer = uint32_t(std::min(fitting, double(mOutputOptions.deviceBufferMs)));
    if (double(buffer) < double(current) * kLeastBufferGrowth)
        return;
    FN_DEBUG_LOG(FNApplicationChannel,
                 "aupacketplayer: packets come %.0f ms ahead of their time and the output renders %.0f ms ahead; its buffer goes from %u to %u ms",
                 lead * 1000, ahead * 1000, current, buffer);
    mDeviceBufferLimitMs = buffer;
    _stopOutputLocked();
    if (!_startOutputLocked())
        mIsPlaying.store(false, std::memory_order_release);
}

uint32_t SVSRTPAudioPacketPlayer::_deviceBufferMsLocked() const
{
    return std::min(mOutputOptions.deviceBufferMs, mDeviceBufferLimitMs);
}

uint64_t SVSRTPAudioPacketPlayer::latePackets() const
{
    return mRender->lateCount.load(std::memory_order_relaxed);
}

uint64_t SVSRTPAudioPacketPlayer::packetsMeasured() const
{
    return mRender->measuredCount.load(std::memory_order_relaxed);
}

uint32_t SVSRTPAudioPacketPlayer::deviceBufferMs() const
{
    std::lock_guard guard(mLock);
    return _deviceBufferMsLocked();
}

void SVSRTPAudioPacketPlayer::stop()
{
    std::lock_guard guard(mLock);
    _stopOutputLocked();
    mIsPlaying.store(false, std::memory_order_release);
}

void SVSRTPAudioPacketPlayer::audioSessionInterrupted()
{
    std::lock_guard guard(mLock);
    _stopOutputLocked();
    mIsPlaying.store(false, std::memory_order_release);
    mInterruptionInProgress = true;
}

bool SVSRTPAudioPacketPlayer::audioSessionResumed()
{
    {
        std::lock_guard guard(mLock);
        mInterruptionInProgress = false;
    }
    setCanStartPlaying();
    return isPlaying();
}

// ---- volumes ----

float SVSRTPAudioPacketPlayer::monitorVolume() const
{
    return _monitorVolume.load(std::memory_order_relaxed);
}

void SVSRTPAudioPacketPlayer::setMonitorVolume(float volume)
{
    _setVolume(_monitorVolume, volume);
}

float SVSRTPAudioPacketPlayer::playbackVolume() const
{
    return _playbackVolume.load(std::memory_order_relaxed);
}

void SVSRTPAudioPacketPlayer::setPlaybackVolume(float volume)
{
    _setVolume(_playbackVolume, volume);
}

void SVSRTPAudioPacketPlayer::_setVolume(std::atomic<float> &stored, float volume)
{
    // Whatever comes, no NaN or infinity reaches the gain.
    if (!std::isfinite(volume))
        return;
    stored.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

float SVSRTPAudioPacketPlayer::gain() const
{
    // Worked out where it is used: two volumes set at once from two threads cannot leave an old
    // product behind.
    return _monitorVolume.load(std::memory_order_relaxed) * _playbackVolume.load(std::memory_order_relaxed);
}

// ---- the output ----

void SVSRTPAudioPacketPlayer::setPlaybackDevice(uint32_t deviceID)
{
    if (deviceID == LMKAudioDeviceDefaultOutputDeviceID) {
        setOutput(SVSAudioOutputOptions::device());
        return;
    }
    const auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithID(deviceID, false);
    if (!device) {
        FN_DEBUG_LOG(FNApplicationChannel, "aupacketplayer: no output device %u", deviceID);
        return;
    }
    setOutput(SVSAudioOutputOptions::device(device->deviceUID()));
}

SVSAudioOutputOptions SVSRTPAudioPacketPlayer::output() const
{
    std::lock_guard guard(mLock);
    return mOutputOptions;
}

void SVSRTPAudioPacketPlayer::setOutput(const SVSAudioOutputOptions &output)
{
    std::lock_guard guard(mLock);
    if (output == mOutputOptions)
        return;
    const bool wasRunning = mOutput != nullptr;
    _stopOutputLocked();
    mOutputOptions = output;
    if (wasRunning && !_startOutputLocked())
        mIsPlaying.store(false, std::memory_order_release);
}

bool SVSRTPAudioPacketPlayer::_startOutputLocked()
{
    if (mOutput)
        return true;
    auto output = std::make_unique<Output>();
    output->options = mOutputOptions;
    output->frameBase = mFramesRendered.load(std::memory_order_relaxed);
    output->graph = std::make_unique<LMAudioGraph>();
    if (mOutputOptions.kind != SVSAudioOutputOptions::Kind::Device)
        output->graph->setVirtualClock(mOutputOptions.virtualClock);
    if (mOutputOptions.kind == SVSAudioOutputOptions::Kind::Null && !mOutputOptions.virtualClock)
        output->graph->setFramesPerCycle(kNullOutputFramesPerCycle);
    // A real-time WAV recording keeps its timeline through the stalls of a busy machine (the whole
    // machine, real-time threads included, stops for a tenth of a second now and then): every
    // cycle missed is rendered once the thread runs again, up to the slip the output allows.
    if (mOutputOptions.kind == SVSAudioOutputOptions::Kind::WaveFile && !mOutputOptions.virtualClock)
        output->graph->setTimerCatchUpSeconds(kRealTimeSlipSeconds);
    Output *raw = output.get();
    output->source = std::make_shared<PlayerSourceNode>(
        [this, raw](int64_t sampleTime, uint32_t frames, float *const *channels) {
            _render(*raw, sampleTime, frames, channels);
        });
    output->graph->addNode(output->source);
    if (mOutputOptions.kind == SVSAudioOutputOptions::Kind::Device) {
        output->device = std::make_shared<LMKAudioDeviceOutputNode>();
        output->device->setBufferMs(_deviceBufferMsLocked());
        if (!mOutputOptions.deviceUID.isEmpty()) {
            const auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(mOutputOptions.deviceUID, false);
            if (!device) {
                FN_DEBUG_LOG(FNApplicationChannel, "aupacketplayer: no output device %s", qUtf8Printable(mOutputOptions.deviceUID));
                return false;
            }
            output->device->setDevice(device);
        }
        output->graph->addNode(output->device);
        output->source->output()->connectToInput(output->device->input());
    } else if (mOutputOptions.kind == SVSAudioOutputOptions::Kind::WaveFile && !mRecording) {
        mRecordingCapacity = uint64_t(std::max(0.0, mOutputOptions.waveSeconds) * kTimestampsPerSec);
        mRecording.reset(new float[size_t(mRecordingCapacity) * kChannels]);
        mRecorded.store(0, std::memory_order_relaxed);
    }
    // Where the previous output left the timeline does not say where this one plays.
    mRender->resetTimeline();
    mOutput = std::move(output);
    mOutput->graph->start();
    mOutputStarts.fetch_add(1, std::memory_order_relaxed);
    FN_DEBUG_LOG(FNApplicationChannel, "aupacketplayer: started on %s", qUtf8Printable(_outputName(mOutputOptions)));
    return true;
}

void SVSRTPAudioPacketPlayer::_stopOutputLocked()
{
    if (!mOutput)
        return;
    mOutput->graph->stop();
    mOutput.reset();
    mOutputTimed.store(false, std::memory_order_relaxed);
    mTimelineError.store(kNaN, std::memory_order_relaxed);
    if (mOutputOptions.kind == SVSAudioOutputOptions::Kind::WaveFile && !mOutputOptions.wavePath.isEmpty()) {
        LMKWaveData data;
        data.channels = kChannels;
        data.rate = kTimestampsPerSec;
        const uint64_t frames = mRecorded.load(std::memory_order_acquire);
        data.samples.assign(mRecording.get(), mRecording.get() + frames * kChannels);
        if (const ErrorOr failure = LMKWriteWaveFile(mOutputOptions.wavePath, data))
            FN_DEBUG_LOG(FNApplicationChannel, "aupacketplayer: could not write %s", qUtf8Printable(mOutputOptions.wavePath));
    }
}

QString SVSRTPAudioPacketPlayer::_outputName(const SVSAudioOutputOptions &options)
{
    switch (options.kind) {
    case SVSAudioOutputOptions::Kind::Device:
        return options.deviceUID.isEmpty() ? QStringLiteral("the default output") : options.deviceUID;
    case SVSAudioOutputOptions::Kind::WaveFile:
        return QStringLiteral("WAV file %1").arg(options.wavePath);
    case SVSAudioOutputOptions::Kind::Null:
        break;
    }
    return QStringLiteral("no output");
}

std::vector<float> SVSRTPAudioPacketPlayer::waveRecording() const
{
    std::lock_guard guard(mLock);
    if (!mRecording)
        return {};
    const uint64_t frames = mRecorded.load(std::memory_order_acquire);
    return std::vector<float>(mRecording.get(), mRecording.get() + frames * kChannels);
}

QString SVSRTPAudioPacketPlayer::description() const
{
    return QStringLiteral("<SVSRTPAudioPacketPlayer:%1 %2 hasLastSeqNum:%3 lastSeqNum:%4>")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)), mTimestampFixer.description())
        .arg(int(mSequence.hasLastSeqNum()))
        .arg(unsigned(mSequence.lastSeqNum()));
}

// ---- the render callback ----

void SVSRTPAudioPacketPlayer::_render(Output &output, int64_t sampleTime, uint32_t frames, float *const *channels)
{
    if (output.firstSample < 0)
        output.firstSample = sampleTime;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t piece = std::min(frames - done, kChunkFrames);
        float *mix = mRender->mix.get();
        _renderPiece(output, sampleTime + done, piece, mix);
        if (_metersBlock)
            _metersBlock(mix, piece);
        if (mRecording && output.options.kind == SVSAudioOutputOptions::Kind::WaveFile) {
            const uint64_t at = mRecorded.load(std::memory_order_relaxed);
            const uint64_t kept = std::min<uint64_t>(piece, mRecordingCapacity - std::min(at, mRecordingCapacity));
            std::memcpy(mRecording.get() + at * kChannels, mix, size_t(kept) * kChannels * sizeof(float));
            mRecorded.store(at + kept, std::memory_order_release);
        }
        for (uint32_t i = 0; i < piece; ++i) {
            channels[0][done + i] = mix[2 * i];
            channels[1][done + i] = mix[2 * i + 1];
        }
        done += piece;
    }
    mFramesRendered.fetch_add(frames, std::memory_order_relaxed);
}

void SVSRTPAudioPacketPlayer::_renderPiece(Output &output, int64_t sampleTime, uint32_t frames, float *mix)
{
    Render &r = *mRender;
    double soundsAt = 0;
    const double adjustment = r.timeAdjustment.load(std::memory_order_relaxed);
    const bool timed = output.soundsAt(sampleTime, &soundsAt);
    mOutputTimed.store(timed, std::memory_order_relaxed);
    if (timed && output.device) {
        const double ahead = soundsAt - au_now();
        Render::raise(r.longestAhead, ahead);
        r.renderAhead.store(ahead, std::memory_order_relaxed);
    }
    if (!mIsPlaying.load(std::memory_order_acquire) || !timed || !std::isfinite(adjustment)) {
        std::memset(mix, 0, size_t(frames) * kChannels * sizeof(float));
        r.resetTimeline();
        mTimelineError.store(kNaN, std::memory_order_relaxed);
        return;
    }
    const uint32_t generation = r.generation.load(std::memory_order_acquire);
    if (generation != r.seenGeneration) {
        r.seenGeneration = generation;
        r.resetTimeline();
    }

    const double rate = output.graph->sampleRate();
    const double nominalStep = kTimestampsPerSec / rate;
    // The packet frame the sender's timeline asks for at this output's next frame.
    const double wanted = (soundsAt + adjustment) * kTimestampsPerSec;
    double distance = r.locked ? double(r.positionWhole - int64_t(std::floor(wanted))) +
                                     (r.positionFraction - (wanted - std::floor(wanted)))
                               : 0;
    const double jump = (r.playedSound ? kJumpSeconds : kDeadBandSeconds) * kTimestampsPerSec;
    if (!r.locked || std::fabs(distance) > jump) {
        r.positionWhole = std::llround(wanted);
        r.positionFraction = 0;
        r.smoothed = 0;
        r.correcting = false;
        r.locked = true;
        distance = double(r.positionWhole) - wanted;
    }

    const double seconds = double(frames) / rate;
    r.smoothed += (distance - r.smoothed) * std::min(1.0, seconds / kSmoothingSeconds);
    const double deadBand = kDeadBandSeconds * kTimestampsPerSec;
    const double hold = kHoldSeconds * kTimestampsPerSec;
    // Back on the packets' own frames (a move of at most half a frame), played as they came.
    auto backOnOwnFrames = [&r] {
        r.drift = 0;
        if (r.positionFraction >= 0.5)
            ++r.positionWhole;
        r.positionFraction = 0;
    };
    if (std::fabs(r.smoothed) > deadBand) {
        r.correcting = true;
    } else if (r.correcting && std::fabs(r.smoothed) <= hold) {
        // Caught up. What the integral learnt on the way is mostly the catching up itself, and
        // carried on it would take playback past the timeline by as much; a real drift of the
        // clocks shows again soon enough and is learnt again.
        r.correcting = false;
        backOnOwnFrames();
    }
    auto outside = [&](double band) {
        return r.smoothed > band ? r.smoothed - band : r.smoothed < -band ? r.smoothed + band : 0;
    };
    const double beyondDeadBand = outside(deadBand);
    // What the proportional part takes back: beyond the dead band, and once there, beyond the hold.
    const double beyond = outside(r.correcting ? hold : deadBand);
    if (beyondDeadBand != 0) {
        // The integral learns only from a distance just beyond the dead band: two clocks that drift
        // apart move the distance there a little at a time, and it learns them as before; an output
        // that came out later all at once (a sound server's thread held up on a loaded machine) is
        // a step, which the proportional part takes back, and learnt at its full size it would be
        // taken for a drift and carry playback past the timeline by about as much again.
        if (std::fabs(beyondDeadBand) <= deadBand)
            r.drift = std::clamp(r.drift + kIntegral * beyondDeadBand * seconds, -kLargestCorrection, kLargestCorrection);
    } else if (beyond == 0) {
        // Settled inside the dead band, what was learnt fades: a real drift soon shows again and is
        // learnt again, while what a catch-up after a stall left behind goes, and with it the
        // resampling.
        r.drift *= std::max(0.0, 1 - seconds / kDriftMemorySeconds);
        if (std::fabs(r.drift) < kSameClock && r.drift != 0)
            backOnOwnFrames();
    }
    const double correction = std::clamp(r.drift + kProportional * beyond, -kLargestCorrection, kLargestCorrection);
    // Ahead of the timeline: read the packets more slowly.
    const double step = correction == 0 ? nominalStep : nominalStep * (1 - correction);
    mTimelineError.store(distance / kTimestampsPerSec, std::memory_order_relaxed);

    int64_t firstReal;
    if (step == 1.0 && r.positionFraction == 0) {
        firstReal = r.fetch(r.positionWhole, frames, mix, r.positionWhole);
        r.positionWhole += frames;
    } else {
        const uint32_t count = auvarispeed_input_frames(r.positionFraction, step, frames);
        const int64_t first = r.positionWhole - int64_t(kMargin) + 1;
        firstReal = r.fetch(first, count, r.input.get(), r.positionWhole);
        const double end = auvarispeed_read(r.input.get() + size_t(kMargin - 1) * kChannels, kChannels,
                                            r.positionFraction, step, mix, frames);
        const double whole = std::floor(end);
        r.positionWhole += int64_t(whole);
        r.positionFraction = end - whole;
        mFramesResampled.fetch_add(frames, std::memory_order_relaxed);
        if (mFirstResampledOutputFrame.load(std::memory_order_relaxed) < 0)
            mFirstResampledOutputFrame.store(output.frameBase + sampleTime - output.firstSample, std::memory_order_relaxed);
    }

    // The first frame of audio: where it went, and when it sounds.
    const double start = double(r.positionWhole) + r.positionFraction - step * double(frames);
    if (firstReal != std::numeric_limits<int64_t>::max()) {
        const double index = std::ceil((double(firstReal) - start) / step - 1e-9);
        if (index < double(frames)) {
            if (mFirstFrameTimestamp.load(std::memory_order_relaxed) < 0) {
                const int64_t k = int64_t(std::max(0.0, index));
                mFirstFrameTime.store(soundsAt + double(k) / rate, std::memory_order_relaxed);
                mFirstFrameRequestedTime.store(double(firstReal) / kTimestampsPerSec - adjustment,
                                               std::memory_order_relaxed);
                mFirstFrameOutputFrame.store(output.frameBase + sampleTime - output.firstSample + k,
                                             std::memory_order_relaxed);
                mFirstFrameTimestamp.store(firstReal, std::memory_order_release);
            }
        }
    }

    // Gain, moved over the cycle when it changed, so that no step is heard.
    r.gain.beginCycle(gain(), frames);
    r.gain.apply(mix, kChannels, frames);
    if (!r.playedSound)
        r.playedSound = std::any_of(mix, mix + size_t(frames) * kChannels, [](float v) { return v != 0.0f; });
}
