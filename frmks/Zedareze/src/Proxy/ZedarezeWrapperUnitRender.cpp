// The proxy's render: each block goes through the unit's sample port to the host and back.

#include "Proxy/ZedarezeWrapperUnit.h"

#include "Proxy/KSAUModuleLog.h"
#include "Shared/KSAURenderLog.h"
#include "Shared/KSAUInterleave.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUScratchBuffer.h"
#include "foundation/DispatchQueue.h"
#include "xpc/XPCRemoteObjectProxy.h"

#include <algorithm>
#include <ctime>

namespace {

// Floor for the scratch buffer's length in frames: a handle announcing 512 frames at most still
// gets room for 16384, and one announcing more gets its own maximum.
constexpr std::int64_t kMinimumRenderFrames = 16384;

// Now in nanoseconds, on a clock that setting the wall time doesn't move, so differences between
// two readings are real durations. The late-block and cost checks must both be fed from it.
std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); // a vDSO read: no system call, no allocation
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// Prepares what the render needs before the first block: the format's rate, which sets the
// time-out, and a buffer large enough for any block that will be accepted. The processor in the
// host hears of the format last, after the render lock is released.
OSStatus ZedarezeWrapperUnit::allocateRenderResources()
{
    if (OSStatus status = AUAudioUnit::allocateRenderResources(); status != noErr)
        return status;
    const double formatRate = inputFormat().mSampleRate;
    // The wider side decides, as the same buffers carry input and output: one channel in and two
    // out make room for two.
    const std::uint32_t count = std::max(inputFormat().mChannelsPerFrame, outputFormat().mChannelsPerFrame);
    rate.store(formatRate);
    channels.store(count);
    // Sized for the largest block the handle lets through, so that the render never allocates.
    std::shared_ptr<KSAUScratchBuffer> buffer = KSAUScratchBuffer::initWithFrames(
        std::max<std::int64_t>(maximumFramesToRender(), kMinimumRenderFrames), std::max<std::int64_t>(count, 1), formatRate,
        false);
    {
        std::lock_guard render(m_renderLock);
        // After the swap `buffer` holds the old one, which is let go only when the function
        // returns, outside the render lock, so the audio thread doesn't meet the lock held for a
        // release.
        std::swap(renderBuffer, buffer);
    }
    // Without a connection there is no processor to tell, and the call still succeeds: the buffer
    // and rate are ready here for when a port arrives.
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(true))
        processor->invoke(QStringLiteral("setRateWithRate:channels:completion:"), {formatRate, qint64(count)},
                          [](const QVariantList &) {});
    return noErr;
}

OSStatus ZedarezeWrapperUnit::internalRender(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp,
                                             std::uint32_t frames, std::int64_t outputBus, AudioBufferList *output,
                                             const PullInputBlock &pullInput)
{
    Q_UNUSED(outputBus);
    if (!pullInput || !output)
        return KSAUWrapperRenderNoConnection;
    // In place: the output buffers hold the input from here on, and keep it unless the host's
    // processed block comes back.
    const OSStatus pulled = pullInput(flags, stamp, frames, 0, output);

    // Whoever swaps the port or buffer holds this lock only briefly; meeting it held is treated
    // as not being connected.
    std::unique_lock render(m_renderLock, std::try_to_lock);
    if (!render.owns_lock() || !m_renderConnected)
        return noErr;
    // The raw pointers to port and buffer stay good because the render lock is held until return.
    // The price is that whoever swaps them may have to wait out a whole send, up to four block
    // durations.
    KSAUMessagePortSend *port = m_renderPort.get();
    if (!port || !port->isValid())
        return KSAUWrapperRenderNoConnection;
    // A failed pull goes back to the caller before anything is interleaved, so the host never gets
    // a block without proper input.
    if (pulled != noErr)
        return pulled;

    const std::int64_t count = output->mNumberBuffers;
    const std::int64_t frameCount = frames;
    KSAUScratchBuffer *buffer = renderBuffer.get();
    if (count < 1 || !buffer || buffer->channels() < count || buffer->frames() < frameCount) {
        // The buffer was made for the handle's largest block and its channels; anything larger
        // is refused rather than allocated for on this thread.
        m_shapeChannels.store(count, std::memory_order_relaxed);
        m_shapeFrames.store(frameCount, std::memory_order_relaxed);
        // Counted after the values are stored, with release order: the logging thread, which takes
        // the count with acquire, then sees the shape that belongs to it.
        m_pendingShapeLogs.fetch_add(1, std::memory_order_release);
        KSAURenderLog::shared().wake();
        return KSAUWrapperRenderInvalidBuffers;
    }
    float **channelSamples = buffer->deinterleavedSamples();
    for (std::int64_t c = 0; c < count; ++c) {
        // The scratch buffer's channel pointers are aimed at the caller's own buffers, so
        // interleaving reads from them and deinterleaving later writes straight back, with no
        // extra copy.
        channelSamples[c] = static_cast<float *>(output->mBuffers[c].mData);
        if (!channelSamples[c]) {
            m_missingChannel.store(c, std::memory_order_relaxed);
            m_pendingMissingDataLogs.fetch_add(1, std::memory_order_release);
            KSAURenderLog::shared().wake();
            return KSAUWrapperRenderInvalidBuffers;
        }
    }
    float *interleaved = buffer->interleavedSamples();
    KSAUInterleaveBuffer(channelSamples, std::int32_t(count), std::int32_t(frameCount), interleaved);
    // A rate of zero would make the time-out infinite, as it divides by the rate; 44100 keeps the
    // wait bounded. At 48000, 512 frames may take about 42.7 ms.
    const double sampleRate = rate.load(std::memory_order_relaxed) > 0 ? rate.load(std::memory_order_relaxed) : 44100;
    const std::int64_t started = monotonicNanoseconds();
    const bool answered = port->sendMessageWithTimeoutSeconds(renderTimeout(frames, sampleRate), interleaved,
                                                              std::int32_t(count), std::int32_t(frameCount), sampleRate);
    const std::int64_t now = monotonicNanoseconds();
    noteBlockCost(*port, started, now, frames, sampleRate, answered);
    if (answered) {
        const int late = m_loggedRenderTimeout.load(std::memory_order_relaxed);
        if (late > 0)
            m_loggedRenderTimeout.store(late - 1, std::memory_order_relaxed);
        // One good block ends the run, however long it was, so only an unbroken series can become
        // a hang.
        m_consecutiveLate.store(0, std::memory_order_relaxed);
        KSAUDeinterleaveBuffer(interleaved, std::int32_t(count), std::int32_t(frameCount), channelSamples);
        return noErr;
    }
    // One line per run of late blocks: a new line only after as many good blocks as late ones.
    if (m_loggedRenderTimeout.fetch_add(1, std::memory_order_relaxed) == 0) {
        m_pendingTimeoutLogs.fetch_add(1, std::memory_order_release);
        KSAURenderLog::shared().wake();
    }
    noteLateBlock(*port, now);
    return KSAUWrapperRenderTimeout;
}

// Called with the render lock held, which guards the plain `m_lateRepliesSince`. The first late
// block of a run only notes the time and the port's late answers; later ones are measured against
// these.
void ZedarezeWrapperUnit::noteLateBlock(const KSAUMessagePortSend &port, std::int64_t now)
{
    const int late = m_consecutiveLate.fetch_add(1, std::memory_order_relaxed) + 1;
    if (late == 1) {
        m_lateSince.store(now, std::memory_order_relaxed);
        m_lateRepliesSince = port.lateReplies();
        return;
    }
    // Both limits must be met. Blocks of 512 frames at 48000 time out every 42.7 ms, so the three
    // seconds decide, after some 70 blocks; 4096 frames at 44100 take 371 ms each, so the count of
    // 16 decides, after more than five seconds.
    if (late < KSAUWrapperHangBlocks || double(now - m_lateSince.load(std::memory_order_relaxed)) < KSAUWrapperHangSeconds * 1e9
        || m_hung.load(std::memory_order_relaxed))
        return;
    // A host that answered meanwhile, however late, is slower than the time-out rather than hung.
    m_hungAnswering.store(port.lateReplies() != m_lateRepliesSince, std::memory_order_relaxed);
    // The exchange lets one block alone wake the logging thread, and its release order publishes
    // `m_hungAnswering`, stored just before.
    if (!m_hung.exchange(true, std::memory_order_acq_rel))
        KSAURenderLog::shared().wake(); // what a hang calls for may block: the logging thread does it
}

void ZedarezeWrapperUnit::noteBlockCost(const KSAUMessagePortSend &port, std::int64_t started, std::int64_t now,
                                        std::uint32_t frames, double sampleRate, bool answered)
{
    // Zero means no window is open: the next block sent opens one, so a pause between windows
    // counts towards neither.
    if (m_windowStart == 0) {
        m_windowStart = started;
        m_windowLateReplies = port.lateReplies();
    }
    m_windowSpent += now - started;
    // 512 frames at 48000 carry about 10.67 ms of audio. If each takes 12 ms, a window closes
    // after 84 blocks with 1008 ms spent on 896 ms of audio, and is behind.
    m_windowAudio += std::int64_t(double(frames) / sampleRate * 1e9);
    m_windowAnswers += answered ? 1 : 0;
    if (double(now - m_windowStart) < KSAUWrapperSlowWindowSeconds * 1e9)
        return;
    const bool heard = m_windowAnswers > 0 || port.lateReplies() != m_windowLateReplies;
    const bool behind = heard && double(m_windowSpent) > double(m_windowAudio) * KSAUWrapperSlowRatio;
    // A single window that kept up, or in which nothing was heard from the host, starts the count
    // again.
    m_slowWindows = behind ? m_slowWindows + 1 : 0;
    m_windowStart = 0;
    m_windowSpent = m_windowAudio = 0;
    m_windowAnswers = 0;
    if (m_slowWindows >= KSAUWrapperSlowWindows && !m_slow.exchange(true, std::memory_order_acq_rel))
        KSAURenderLog::shared().wake();
}

// The start marks of a late run and of a window need no clearing, as the first block of each
// overwrites them. `m_failed` is left alone: a disabled unit stays so.
void ZedarezeWrapperUnit::resetRenderWatchLocked()
{
    m_consecutiveLate.store(0);
    m_hung.store(false);
    m_hangHandled.store(false);
    m_windowStart = 0;
    m_windowSpent = m_windowAudio = 0;
    m_windowAnswers = 0;
    m_slowWindows = 0;
    m_slow.store(false);
    m_slowHandled.store(false);
}

// Turns the flags and counts left by the render into work that may block or allocate. The handled
// flags let each finding through once until the watch is reset, though this runs again with the
// flag still raised.
void ZedarezeWrapperUnit::drainRenderLog()
{
    // Not on this thread, whose lock is taken by whoever opens or drops a sample port (under this
    // proxy's lock, which ending the host takes).
    if (m_hung.load(std::memory_order_acquire) && !m_failed.load() && !m_hangHandled.exchange(true)) {
        // Held weakly, so that a queued call neither keeps the proxy alive nor reaches one already
        // gone.
        const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
        const bool answering = m_hungAnswering.load(std::memory_order_relaxed);
        DispatchQueue::main().async([weak, answering] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (answering)
                self->tooSlow(QStringLiteral("answered its blocks only after their time-out for %1 s")
                                  .arg(KSAUWrapperHangSeconds));
            else
                self->hung();
        });
    }
    if (m_slow.load(std::memory_order_acquire) && !m_failed.load() && !m_slowHandled.exchange(true)) {
        const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
        DispatchQueue::main().async([weak] {
            if (const auto self = weak.lock())
                self->tooSlow(QStringLiteral("kept the audio thread behind real time for %1 s")
                                  .arg(KSAUWrapperSlowWindowSeconds * KSAUWrapperSlowWindows));
        });
    }
    const QString unit = m_descriptor ? m_descriptor->description() : QStringLiteral("(null)");
    // Taking the count and zeroing it is one step, so a line requested while these are written is
    // kept for the next drain.
    for (int n = m_pendingTimeoutLogs.exchange(0, std::memory_order_acquire); n > 0; --n)
        KSAUModuleLog(QStringLiteral("Render timeout ") + unit);
    // Only the latest shape is stored, so several pending lines all show the same numbers.
    for (int n = m_pendingShapeLogs.exchange(0, std::memory_order_acquire); n > 0; --n)
        KSAUModuleLog(QStringLiteral("Invalid render buffer shape for %1: channels=%2, frames=%3")
                         .arg(unit)
                         .arg(m_shapeChannels.load(std::memory_order_relaxed))
                         .arg(m_shapeFrames.load(std::memory_order_relaxed)));
    for (int n = m_pendingMissingDataLogs.exchange(0, std::memory_order_acquire); n > 0; --n)
        KSAUModuleLog(QStringLiteral("Missing render buffer data for %1 channel %2")
                         .arg(unit)
                         .arg(m_missingChannel.load(std::memory_order_relaxed)));
}
