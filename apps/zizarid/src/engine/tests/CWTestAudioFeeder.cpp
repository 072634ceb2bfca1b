/*
 * Cuts a test signal into buffers and pushes them through a CWSpeakerAudioProcessor, from its own
 * thread or one at a time from the caller's. The thread stamps buffers against an origin, a host
 * time paired with a stream position, and renews it while no speaker is joined; two atomics
 * publish it for captureTime. m_mutex guards the stop flag and the waits, but not m_position, so
 * feedOneBuffer belongs to times when the thread is not running.
 */
#include "CWTestAudioFeeder.h"

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "zirorez/au_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

CWTestAudioFeeder::CWTestAudioFeeder(Options options) : m_options(std::move(options))
{
    // Without a private connection the processor gets a null pointer and feeds the shared one. The
    // private one is declared before the processor, so it is destroyed after it.
    if (!m_options.feedControlConnection)
        m_privateControl = std::make_unique<CWRTSPControlConnection>();
    m_processor = std::make_unique<CWSpeakerAudioProcessor>(m_privateControl.get(), m_options.keys);
    if (m_options.firstTimestamp)
        m_processor->setNextPacketNumbers(*m_options.firstTimestamp, 0);
    m_buffers.prepare(2, uint32_t(m_options.framesPerBuffer), m_options.rate);
}

// The thread uses the members and must be joined before they go; destroying a joinable std::thread
// ends the program.
CWTestAudioFeeder::~CWTestAudioFeeder()
{
    stop();
}

void CWTestAudioFeeder::start()
{
    std::lock_guard lock(m_mutex);
    // A second call while the thread exists does nothing. After stop the thread is no longer
    // joinable, so feeding can start again and carries on from m_position.
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void CWTestAudioFeeder::stop()
{
    {
        // Set under the mutex so that the loop cannot miss it between its check and its sleep. The
        // lock is released before the join because the loop needs it to finish.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_processor->waitUntilProcessed();
}

void CWTestAudioFeeder::addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    m_processor->addSpeaker(speaker);
    // Ends the loop's idle wait early; a notification that falls between its check and its sleep
    // costs at most the 5 ms timeout.
    m_wake.notify_all();
}

void CWTestAudioFeeder::removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker)
{
    m_processor->removeSpeaker(speaker);
}

QString CWTestAudioFeeder::rsaAESKey() const
{
    return m_processor->rsaAESKey();
}

QString CWTestAudioFeeder::aesIV() const
{
    return m_processor->aesIV();
}

QByteArray CWTestAudioFeeder::receiverKeyFingerprint() const
{
    return m_processor->receiverKeyFingerprint();
}

int CWTestAudioFeeder::speakerCount() const
{
    return m_processor->localSpeakerCount() + m_processor->remoteSpeakerCount();
}

std::vector<int16_t> CWTestAudioFeeder::expectedStream(uint64_t frames) const
{
    // Starts as all silence, and the loop copies in the signal where feedBuffer places it, so the
    // two must agree. With a 2 s lead-in at 44100 Hz, signal frame 0 lands at stream frame 88200.
    std::vector<int16_t> stream(size_t(frames) * 2, 0);
    const uint64_t leadIn = uint64_t(m_options.leadInSeconds * m_options.rate);
    for (uint64_t frame = leadIn; frame < frames && (frame - leadIn) * 2 < m_options.signal.size(); ++frame) {
        stream[size_t(frame) * 2] = m_options.signal[size_t(frame - leadIn) * 2];
        stream[size_t(frame) * 2 + 1] = m_options.signal[size_t(frame - leadIn) * 2 + 1];
    }
    return stream;
}

double CWTestAudioFeeder::captureTime(uint64_t position) const
{
    // The acquire pairs with the release store in run: whoever sees a new host time also sees the
    // position stored before it. A position 44100 frames past the origin gives one second later at
    // 44100 Hz.
    const uint64_t origin = m_originHostTime.load(std::memory_order_acquire);
    const uint64_t originPosition = m_originPosition.load(std::memory_order_relaxed);
    return au_abstime_to_seconds(origin) + (double(position) - double(originPosition)) / m_options.rate;
}

bool CWTestAudioFeeder::feedBuffer(uint64_t captureHostTime)
{
    // Returns before m_position moves, so no part of the signal is lost while nobody listens.
    if (speakerCount() == 0)
        return false;
    const uint32_t frames = uint32_t(m_options.framesPerBuffer);
    const std::shared_ptr<LMAudioBuffer> buffer =
        m_buffers.obtain(2, frames, m_options.rate, int64_t(m_position));
    const uint64_t leadIn = uint64_t(m_options.leadInSeconds * m_options.rate);
    const size_t signalFrames = m_options.signal.size() / 2;
    float *left = buffer->channel(0);
    float *right = buffer->channel(1);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        const uint64_t at = m_position + frame;
        left[frame] = 0.0f;
        right[frame] = 0.0f;
        if (at >= leadIn && at - leadIn < signalFrames) {
            // Scales 16-bit samples to floats from -1.0 to just below 1.0.
            left[frame] = float(m_options.signal[size_t(at - leadIn) * 2]) / 32768.0f;
            right[frame] = float(m_options.signal[size_t(at - leadIn) * 2 + 1]) / 32768.0f;
        }
    }
    m_position += frames;
    m_processor->processAudioBuffer(buffer, captureHostTime);
    m_framesFed += frames;
    return true;
}

void CWTestAudioFeeder::feedOneBuffer()
{
    if (feedBuffer(au_abstime()))
        m_processor->waitUntilProcessed();
}

void CWTestAudioFeeder::run()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(m_options.framesPerBuffer) / m_options.rate));
    auto next = Clock::now();
    // A capture device stamps its buffers by its own clock, not by when a thread got to them: in
    // real time each buffer is stamped with when it was due, so that a feeding thread held up on a
    // loaded machine does not move the stream's timeline.
    uint64_t originHostTime = au_abstime();
    uint64_t framesSinceOrigin = 0;
    // The position goes first, since the release store of the host time is what publishes it.
    m_originPosition.store(m_position, std::memory_order_relaxed);
    m_originHostTime.store(originHostTime, std::memory_order_release);
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_stopping)
                break;
            if (speakerCount() == 0) {
                // Nothing to feed: wait for a speaker, and start the clock afresh when one comes.
                m_wake.wait_for(lock, std::chrono::milliseconds(5));
                // Without a fresh deadline and origin, the time spent idle would count as
                // lateness, and the buffers after it would go out in a burst with old stamps.
                next = Clock::now();
                originHostTime = au_abstime();
                framesSinceOrigin = 0;
                m_originPosition.store(m_position, std::memory_order_relaxed);
                m_originHostTime.store(originHostTime, std::memory_order_release);
                continue;
            }
        }
        // Stamped with when its last frame was due, as the processor reads a buffer's time.
        const uint64_t due = originHostTime + au_nanoseconds_to_abstime(uint64_t(std::llround(
                                                  double(framesSinceOrigin + uint64_t(m_options.framesPerBuffer)) /
                                                  m_options.rate * 1e9)));
        // If the last speaker left since the check above, nothing was fed and the frames must not
        // count.
        if (feedBuffer(m_options.realTime ? due : au_abstime()))
            framesSinceOrigin += uint64_t(m_options.framesPerBuffer);
        if (m_options.realTime) {
            // Advances from the previous deadline and not from now, so a late wake-up shortens the
            // next wait and the average rate holds. The predicate lets only a stop cut the wait
            // short, not a joining speaker.
            next += period;
            std::unique_lock lock(m_mutex);
            m_wake.wait_until(lock, next, [this] { return m_stopping; });
        }
    }
}

namespace {
CWTestAudioFeeder::Options silence()
{
    CWTestAudioFeeder::Options options;
    // One second of stereo zeros after a minute of lead-in; the feeder goes on with silence once
    // both have passed.
    options.signal.assign(2 * 44100, 0);
    options.leadInSeconds = 60.0;
    return options;
}
} // namespace

CWTestSilenceSource::CWTestSilenceSource() : m_feeder(std::make_shared<CWTestAudioFeeder>(silence()))
{
    if (!m_feeder->isValid())
        return;
    CWSpeakerAudioFanOut::setSharedFanOut(m_feeder);
    m_feeder->start();
}

CWTestSilenceSource::~CWTestSilenceSource()
{
    // Withdraws the feeder from the shared place before its thread is joined. If the constructor
    // returned early, there is no thread to join.
    CWSpeakerAudioFanOut::setSharedFanOut(nullptr);
    m_feeder->stop();
}
