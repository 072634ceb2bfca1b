#include "speakers/CWSpeakerAudioProcessor.h"
#include "speakers/CWCaptureTimeline.h"

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRealtimeLock.h"
#include "engine/CWAudioKey.h"
#include "foundation/HandOff.h"
#include "foundation/UserDefaults.h"
#include "shell/CWStatisticsManager.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNTFA.h"
#include "virirez/FNThreads.h"
#include "zirorez/au_time.h"
#include "zirorez/ausampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace {

/// Input frames handled at once: a block of that many stereo frames, resampled from as low as
/// 8 kHz, still fits the real-time reserve's largest class.
constexpr uint32_t kChunkFrames = 1024;
/// Packets one buffer's list holds without growing: 4 s of audio, more than any capture buffer
/// (the graph's longest cycle, 16384 frames at 8 kHz, makes 257).
constexpr size_t kPacketListReserve = 512;
/// Speakers either set holds without growing.
constexpr size_t kSpeakerReserve = 64;
/// Removed speakers waiting for an ordinary thread to let go of them.
constexpr size_t kRetiredCapacity = 64;

/// A block of the real-time reserve, given back when it goes out of scope.
struct ReserveBlock
{
    explicit ReserveBlock(size_t bytes) : data(static_cast<float *>(TFA_mallocFromReserve(bytes))) {}
    ~ReserveBlock() { TFA_free(data); }
    ReserveBlock(const ReserveBlock &) = delete;
    ReserveBlock &operator=(const ReserveBlock &) = delete;
    float *data;
};

/// The resamplers to the output rate, one input rate at a time. Making a resampler allocates
/// (and so do its first blocks), which the processor's thread must not do: the resampler for a
/// new input rate is made ready on a thread of its own and handed over through three mailboxes,
/// each written by one side only while the other has emptied it. Until it arrives, audio at that
/// rate passes on as silence of its length.
class RateConverters
{
public:
    /// Makes the resampler for `firstRate` (the commonest other rate) at once, on this thread.
    explicit RateConverters(double firstRate)
    {
        m_current = make(firstRate);
        m_lastMade = firstRate;
        m_thread = std::thread([this] { run(); });
    }

    ~RateConverters()
    {
        m_stopping.store(true, std::memory_order_release);
        m_wake.release();
        m_thread.join();
        for (Converter *converter : {m_current, m_delivery.load(std::memory_order_acquire),
                                     m_returned.load(std::memory_order_acquire)})
            destroy(converter);
    }

    RateConverters(const RateConverters &) = delete;
    RateConverters &operator=(const RateConverters &) = delete;

    bool isValid() const { return m_current && m_current->sampler; }

    /// The processor's thread: the resampler for `rate` to the output rate, or null while it is
    /// being made (asked for here). Never allocates or waits.
    ausampler *samplerFor(double rate)
    {
        if (m_current && m_current->rate == rate)
            return m_current->sampler;
        if (Converter *delivered = m_delivery.load(std::memory_order_acquire);
            delivered && !m_returned.load(std::memory_order_acquire)) {
            m_delivery.store(nullptr, std::memory_order_release);
            if (m_current)
                m_returned.store(m_current, std::memory_order_release);
            m_current = delivered;
            m_wake.release();
            if (m_current->rate == rate)
                return m_current->sampler;
        }
        if (m_request.load(std::memory_order_relaxed) != rate) {
            m_request.store(rate, std::memory_order_release);
            m_wake.release();
        }
        return nullptr;
    }

private:
    struct Converter
    {
        double rate = 0;
        ausampler *sampler = nullptr;
    };

    static Converter *make(double rate)
    {
        auto *converter = new Converter{rate, ausampler_create(2)};
        if (converter->sampler && !ausampler_prepare(converter->sampler, rate, CWSpeakerAudioProcessor::kOutputRate, kChunkFrames)) {
            ausampler_destroy(converter->sampler);
            converter->sampler = nullptr;
        }
        return converter;
    }

    static void destroy(Converter *converter)
    {
        if (!converter)
            return;
        if (converter->sampler)
            ausampler_destroy(converter->sampler);
        delete converter;
    }

    void run()
    {
        ks_setThreadName(QStringLiteral("com.rizudoza.CWSpeakerAudioProcessor.rates"));
        for (;;) {
            m_wake.acquire();
            if (m_stopping.load(std::memory_order_acquire))
                return;
            destroy(m_returned.exchange(nullptr, std::memory_order_acq_rel));
            const double wanted = m_request.load(std::memory_order_acquire);
            if (wanted > 0 && wanted != m_lastMade && !m_delivery.load(std::memory_order_acquire)) {
                m_delivery.store(make(wanted), std::memory_order_release);
                m_lastMade = wanted;
            }
        }
    }

    Converter *m_current = nullptr;                  // the processor's thread only
    std::atomic<double> m_request{0};                // processor -> maker: the rate wanted
    std::atomic<Converter *> m_delivery{nullptr};    // maker -> processor: written while empty
    std::atomic<Converter *> m_returned{nullptr};    // processor -> maker: written while empty
    double m_lastMade = 0;                           // the maker's thread only (after start)
    std::counting_semaphore<> m_wake{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace

struct CWSpeakerAudioProcessor::Private
{
    enum class Kind : uint8_t { Buffer, Add, Remove, Marker, Stop };
    struct Item
    {
        Kind kind = Kind::Buffer;
        std::shared_ptr<LMAudioBuffer> buffer;
        std::shared_ptr<CWSpeakerAudioProcessorProtocol> speaker;
        uint64_t value = 0; // the capture host time of a buffer, the number of a marker
    };

    CWRTSPControlConnection *controlConnection = nullptr;
    std::unique_ptr<CWAudioRTPPacketizer> packetizer;
    RateConverters converters{48000.0};

    // The queue: a fixed ring. Producers and the processor's thread hold its lock only to move
    // one item in or out.
    std::mutex ringLock;
    std::array<Item, kQueueCapacity> ring;
    uint32_t ringHead = 0;
    uint32_t ringCount = 0;
    std::counting_semaphore<> itemsReady{0};
    std::array<std::shared_ptr<CWSpeakerAudioProcessorProtocol>, kRetiredCapacity> retired;
    size_t retiredCount = 0;
    uint64_t nextMarker = 0;
    std::atomic<uint64_t> processedMarker{0};

    // The processor's thread only.
    std::vector<std::shared_ptr<CWSpeakerAudioProcessorProtocol>> localSpeakers;
    std::vector<std::shared_ptr<CWSpeakerAudioProcessorProtocol>> remoteSpeakers;
    CWAudioRTPPacketizer::PacketList packets; // the packets of the buffer being handed out
    uint32_t nextTimestamp = 0;                // and the numbers of the packet after them
    uint16_t nextSequenceNumber = 0;
    CWCaptureTimeline timeline;
    bool wasPacketizing = false;
    double silencePosition = 0; // output frames of silence owed, less those passed on

    std::atomic<uint64_t> buffersProcessed{0};
    std::atomic<uint64_t> buffersWithoutSpeakers{0};
    std::atomic<uint64_t> buffersWithoutFrames{0};
    std::atomic<uint64_t> buffersDroppedNoMemory{0};
    std::atomic<uint64_t> buffersDroppedQueueFull{0};
    std::atomic<uint64_t> framesPacketized{0};
    std::atomic<uint64_t> framesSilencedForNewRate{0};
    std::atomic<int> localCount{0};
    std::atomic<int> remoteCount{0};

    std::thread thread;

    /// Puts an item on the queue; false when it is full.
    bool enqueue(Item &&item)
    {
        {
            CWRealtimeLockGuard lock(ringLock);
            if (ringCount == kQueueCapacity)
                return false;
            ring[(ringHead + ringCount) % kQueueCapacity] = std::move(item);
            ++ringCount;
        }
        itemsReady.release();
        return true;
    }

    /// Ordinary threads: queues a set change or marker, waiting for room if need be.
    void enqueueWaiting(Item item)
    {
        releaseRetired();
        while (!enqueue(std::move(item)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    /// Ordinary threads: lets go of the speakers the processor removed, off its thread.
    void releaseRetired()
    {
        std::array<std::shared_ptr<CWSpeakerAudioProcessorProtocol>, kRetiredCapacity> released;
        {
            std::lock_guard lock(ringLock);
            for (size_t i = 0; i < retiredCount; ++i)
                released[i] = std::move(retired[i]);
            retiredCount = 0;
        }
    }

    Item dequeue()
    {
        itemsReady.acquire();
        CWRealtimeLockGuard lock(ringLock);
        Item item = std::move(ring[ringHead]);
        ringHead = (ringHead + 1) % kQueueCapacity;
        --ringCount;
        return item;
    }

    void run()
    {
        ks_setThreadName(QStringLiteral("com.rizudoza.CWSpeakerAudioProcessor"));
        FNThreadSetRealtime();
        for (;;) {
            Item item = dequeue();
            switch (item.kind) {
            case Kind::Buffer:
                processBuffer(*item.buffer, item.value);
                // The graph's pool takes the buffer back once ours is the last reference to go;
                // it orders that with a fence ThreadSanitizer does not follow, so say it here.
                foundation::tsanRelease(item.buffer.get());
                item.buffer.reset();
                break;
            case Kind::Add:
                add(std::move(item.speaker));
                break;
            case Kind::Remove:
                remove(item.speaker);
                retire(std::move(item.speaker));
                break;
            case Kind::Marker:
                processedMarker.store(item.value, std::memory_order_release);
                processedMarker.notify_all();
                break;
            case Kind::Stop:
                return;
            }
        }
    }

    void add(std::shared_ptr<CWSpeakerAudioProcessorProtocol> speaker)
    {
        auto &set = speaker->isRemoteSpeaker() ? remoteSpeakers : localSpeakers;
        if (std::find(set.begin(), set.end(), speaker) == set.end())
            set.push_back(std::move(speaker));
        publishCounts();
    }

    void publishCounts()
    {
        localCount.store(int(localSpeakers.size()), std::memory_order_release);
        remoteCount.store(int(remoteSpeakers.size()), std::memory_order_release);
    }

    void remove(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
    {
        for (auto *set : {&localSpeakers, &remoteSpeakers}) {
            const auto found = std::find(set->begin(), set->end(), speaker);
            if (found != set->end()) {
                // The caller's item still holds the speaker, so this is never the last reference.
                set->erase(found);
            }
        }
        publishCounts();
    }

    /// Keeps the removed speaker's last reference away from this thread: an ordinary thread
    /// lets go of it. Only when that list is full does it go here.
    void retire(std::shared_ptr<CWSpeakerAudioProcessorProtocol> speaker)
    {
        CWRealtimeLockGuard lock(ringLock);
        if (retiredCount < kRetiredCapacity)
            retired[retiredCount++] = std::move(speaker);
    }

    void processBuffer(const LMAudioBuffer &buffer, uint64_t captureHostTime)
    {
        if (localSpeakers.empty() && remoteSpeakers.empty()) {
            buffersWithoutSpeakers.fetch_add(1, std::memory_order_relaxed);
            wasPacketizing = false;
            return;
        }
        const uint32_t frames = buffer.frames();
        if (frames == 0 || buffer.channels() == 0) {
            buffersWithoutFrames.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (remoteSpeakers.empty()) {
            wasPacketizing = false;
        } else if (!wasPacketizing) {
            // Packetizing starts (again): the RTP times run on from where they stopped, so the
            // timeline is anchored afresh.
            timeline.reset();
            wasPacketizing = true;
        }
        const double rate = buffer.rate();
        const double captureEnd = au_abstime_to_seconds(captureHostTime);
        // Converted a piece at a time (the reserve's blocks are bounded), handed out once.
        packets.clear();
        for (uint32_t offset = 0; offset < frames; offset += kChunkFrames) {
            const uint32_t count = std::min(kChunkFrames, frames - offset);
            const double chunkEnd = captureEnd - double(frames - offset - count) / rate;
            if (!processChunk(buffer, offset, count, rate, chunkEnd)) {
                buffersDroppedNoMemory.fetch_add(1, std::memory_order_relaxed);
                // The rest of the buffer reaches no speaker: captured audio lost, as when the
                // capture itself falls behind (an atomic add, safe on this thread).
                CWStatisticsManager::sharedManager().postCaptureDiscardedFrames(frames - offset);
                handOutPackets(); // those made are numbered: the receivers must have them
                return;
            }
        }
        handOutPackets();
        buffersProcessed.fetch_add(1, std::memory_order_relaxed);
    }

    /// Two interleaved channels of `count` frames from `offset`: one channel is repeated, more
    /// than two are folded onto the first two.
    static void interleaveStereo(const LMAudioBuffer &buffer, uint32_t offset, uint32_t count, float *out)
    {
        const uint32_t channels = buffer.channels();
        const float *left = buffer.channel(0) + offset;
        const float *right = buffer.channel(channels > 1 ? 1 : 0) + offset;
        for (uint32_t i = 0; i < count; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        for (uint32_t c = 2; c < channels; ++c) {
            const float *extra = buffer.channel(c) + offset;
            for (uint32_t i = 0; i < count; ++i)
                out[2 * i + (c % 2)] += extra[i];
        }
    }

    bool processChunk(const LMAudioBuffer &buffer, uint32_t offset, uint32_t count, double rate, double captureEnd)
    {
        ReserveBlock input(size_t(count) * 2 * sizeof(float));
        if (!input.data)
            return false;
        interleaveStereo(buffer, offset, count, input.data);
        if (rate == kOutputRate) {
            passOn(input.data, count, captureEnd);
            return true;
        }
        ausampler *sampler = converters.samplerFor(rate);
        if (!sampler)
            return passOnSilence(count, rate, captureEnd);
        const uint32_t outFrames = ausampler_write_frames_out(sampler, count, rate, kOutputRate);
        ReserveBlock output(size_t(std::max<uint32_t>(outFrames, 1)) * 2 * sizeof(float));
        if (!output.data)
            return false; // the resampler was only asked for a count: it goes on with the next block

        const uint32_t written = ausampler_write_interleaved(sampler, input.data, count, output.data);
        // What comes out now went in the resampler's delay earlier.
        if (written > 0)
            passOn(output.data, written, captureEnd - ausampler_delay(sampler) / kOutputRate);
        return true;
    }

    /// While the resampler for a new rate is being made: silence as long as the audio, placed as
    /// the resampler's output will be, so that the timeline does not jump when it takes over.
    bool passOnSilence(uint32_t count, double rate, double captureEnd)
    {
        silencePosition += double(count) * kOutputRate / rate;
        const auto frames = uint32_t(silencePosition);
        silencePosition -= frames;
        if (frames == 0)
            return true;
        ReserveBlock silence(size_t(frames) * 2 * sizeof(float));
        if (!silence.data)
            return false;
        std::fill_n(silence.data, size_t(frames) * 2, 0.0f);
        framesSilencedForNewRate.fetch_add(frames, std::memory_order_relaxed);
        passOn(silence.data, frames, captureEnd - ausampler_delay_for_rates(rate, kOutputRate) / kOutputRate);
        return true;
    }

    /// Gives the samples to the local speakers and adds their packets to the buffer's list.
    void passOn(const float *samples, uint32_t frames, double captureEnd)
    {
        for (const auto &speaker : localSpeakers)
            speaker->processAudio(samples, frames);
        if (remoteSpeakers.empty() || !packetizer)
            return;
        // A buffer far longer than any capture hands out its list in parts rather than grow it here.
        const size_t coming = (packetizer->pendingFrames() + frames) / RTPFramesPerPacket;
        if (packets.size() + coming > packets.capacity())
            handOutPackets();
        packetizer->appendPacketizedAudio(samples, frames, packets, &nextTimestamp, &nextSequenceNumber);
        framesPacketized.fetch_add(frames, std::memory_order_relaxed);
        // The last frame given is the one before the pending ones: its capture time is known.
        timeline.observe(nextTimestamp + packetizer->pendingFrames(), captureEnd, frames);
    }

    /// Every remote speaker and the control connection get the packets made so far.
    void handOutPackets()
    {
        if (packets.empty() || remoteSpeakers.empty())
            return;
        for (const auto &speaker : remoteSpeakers)
            speaker->processPacketList(packets, nextTimestamp, nextSequenceNumber);
        CWRTSPControlConnection &control =
            controlConnection ? *controlConnection : CWRTSPControlConnection::sharedListener();
        control.addPacketList(packets, nextTimestamp, timeline.timeOf(nextTimestamp));
        control.sendSyncIfNecessary();
        packets.clear();
    }
};

std::shared_ptr<CWSpeakerAudioProcessor> CWSpeakerAudioProcessor::sharedAudioProcessor()
{
    static const std::shared_ptr<CWSpeakerAudioProcessor> shared = [] {
        // The receivers' public key is a setting (the well-known key unless set).
        CWAudioKeyConfiguration keys;
        if (const auto pem = UserDefaults::standardUserDefaults().stringForKey(CWAirPlayReceiverPublicKeyPreferenceKey))
            keys.receiverPublicKeyPEM = pem->toLatin1();
        // Never freed: speakers and the source may use it until the process ends.
        auto *processor = new CWSpeakerAudioProcessor(nullptr, keys);
        std::shared_ptr<CWSpeakerAudioProcessor> instance(processor, [](CWSpeakerAudioProcessor *) {});
        CWSpeakerAudioFanOut::setSharedFanOut(instance);
        return instance;
    }();
    return shared;
}

CWSpeakerAudioProcessor::CWSpeakerAudioProcessor(CWRTSPControlConnection *controlConnection,
                                                 const CWAudioKeyConfiguration &keys)
    : d(std::make_unique<Private>())
{
    FNTFAWarmUp();
    d->controlConnection = controlConnection;
    d->packetizer = CWAudioRTPPacketizer::packetizer(keys);
    d->localSpeakers.reserve(kSpeakerReserve);
    d->remoteSpeakers.reserve(kSpeakerReserve);
    d->packets.reserve(kPacketListReserve);
    d->thread = std::thread([this] { d->run(); });
}

CWSpeakerAudioProcessor::~CWSpeakerAudioProcessor()
{
    d->enqueueWaiting({Private::Kind::Stop, {}, {}, 0});
    d->thread.join();
    d->releaseRetired();
}

bool CWSpeakerAudioProcessor::isValid() const
{
    return d->packetizer && d->packetizer->isValid() && d->converters.isValid();
}

void CWSpeakerAudioProcessor::processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer)
{
    processAudioBuffer(buffer, au_abstime());
}

void CWSpeakerAudioProcessor::processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer,
                                                 uint64_t captureHostTime)
{
    if (!buffer)
        return;
    if (!d->enqueue({Private::Kind::Buffer, buffer, {}, captureHostTime})) {
        d->buffersDroppedQueueFull.fetch_add(1, std::memory_order_relaxed);
        CWStatisticsManager::sharedManager().postCaptureDiscardedFrames(buffer->frames());
    }
}

void CWSpeakerAudioProcessor::addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    if (speaker)
        d->enqueueWaiting({Private::Kind::Add, {}, speaker, 0});
}

void CWSpeakerAudioProcessor::removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    if (speaker)
        d->enqueueWaiting({Private::Kind::Remove, {}, speaker, 0});
}

void CWSpeakerAudioProcessor::setNextPacketNumbers(uint32_t timestamp, uint16_t sequenceNumber)
{
    if (d->packetizer)
        d->packetizer->setNextPacketNumbers(timestamp, sequenceNumber);
}

QString CWSpeakerAudioProcessor::rsaAESKey() const
{
    return d->packetizer ? d->packetizer->rsaAESKey() : QString();
}

QString CWSpeakerAudioProcessor::aesIV() const
{
    return d->packetizer ? d->packetizer->aesIV() : QString();
}

QByteArray CWSpeakerAudioProcessor::receiverKeyFingerprint() const
{
    return d->packetizer ? d->packetizer->receiverKeyFingerprint() : QByteArray();
}

void CWSpeakerAudioProcessor::waitUntilProcessed()
{
    d->releaseRetired();
    uint64_t marker = 0;
    for (;;) {
        {
            // Numbered as queued, so markers are processed in the order of their numbers.
            std::lock_guard lock(d->ringLock);
            if (d->ringCount < kQueueCapacity) {
                marker = ++d->nextMarker;
                d->ring[(d->ringHead + d->ringCount) % kQueueCapacity] = {Private::Kind::Marker, {}, {}, marker};
                ++d->ringCount;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d->itemsReady.release();
    for (uint64_t seen = d->processedMarker.load(std::memory_order_acquire); seen < marker;
         seen = d->processedMarker.load(std::memory_order_acquire))
        d->processedMarker.wait(seen, std::memory_order_acquire);
    d->releaseRetired();
}

CWSpeakerAudioProcessor::Statistics CWSpeakerAudioProcessor::statistics() const
{
    Statistics statistics;
    statistics.buffersProcessed = d->buffersProcessed.load(std::memory_order_relaxed);
    statistics.buffersWithoutSpeakers = d->buffersWithoutSpeakers.load(std::memory_order_relaxed);
    statistics.buffersWithoutFrames = d->buffersWithoutFrames.load(std::memory_order_relaxed);
    statistics.buffersDroppedNoMemory = d->buffersDroppedNoMemory.load(std::memory_order_relaxed);
    statistics.buffersDroppedQueueFull = d->buffersDroppedQueueFull.load(std::memory_order_relaxed);
    statistics.framesPacketized = d->framesPacketized.load(std::memory_order_relaxed);
    statistics.framesSilencedForNewRate = d->framesSilencedForNewRate.load(std::memory_order_relaxed);
    return statistics;
}

int CWSpeakerAudioProcessor::localSpeakerCount() const
{
    return d->localCount.load(std::memory_order_acquire);
}

int CWSpeakerAudioProcessor::remoteSpeakerCount() const
{
    return d->remoteCount.load(std::memory_order_acquire);
}
