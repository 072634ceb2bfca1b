// An effect slot's audio paths: processing in place through its sub-units, rate and channel
// changes, blocks received from a sample port, and the visualizer tap.

#include "Instance/KSAUInstanceAudio.h"

#include "Instance/KSAUMainQueue.h"
#include "Instance/KSAUMainThreadWaker.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUInterleave.h"
#include "Shared/KSAUMessagePortRecieve.h"
#include "foundation/Assert.h"
#include "scripting/DistributedNotificationCenter.h"

#include <algorithm>
#include <cstring>

namespace {

QString describe(const void *object)
{
    return QString::asprintf("%p", object);
}

// The comparison is exact, with no tolerance, because the result decides both whether a format
// change is asked for and whether a buffer made for one rate may serve a block of another.
bool sameRate(double a, double b)
{
    // Not-a-number never equals itself: such a rate always counts as a change.
    return a == b;
}

} // namespace

// ---- Processing ----

float *const *KSAUInstance::processSamples(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate)
{
    // The visualizer is fed before the sub-units run, so it gets the samples as they came in, even
    // when the block is then passed through unprocessed below.
    _sendSamplesToRemoteVisualizer(samples, channels, frames, rate);
    if (!sameRate(rate, m_rate.load()) || channels != m_channels.load()) {
        // A block of a shape no slot runs passes as it is.
        if (!KSAUInstanceConfig::channelCountIsValid(channels))
            return samples;
        // Loading sub-units is main-thread work. Elsewhere the wish is only recorded and this
        // block returns unprocessed; blocks keep passing through until the main thread has stored
        // the new format.
        if (!KSAUIsMainThread()) {
            _requestFormat(rate, channels);
            return samples;
        }
        setRateIfNecessary(rate, channels);
    }
    _processUnits(samples, channels, frames, rate);
    return samples;
}

// Deals the channels out to the sub-units in order, each taking the next `channelsPerUnit`
// pointers. Six channels at two per unit give offsets 0, 2 and 4. Without a published list the
// samples stay untouched.
void KSAUInstance::_processUnits(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate)
{
    // The reader must live as long as the loop: it keeps the list and its sub-units from being
    // freed while this thread is using them.
    const KSAUSnapshot<UnitList>::Reader list(m_liveUnits);
    if (!list)
        return;
    std::uint32_t offset = 0;
    for (const std::shared_ptr<KSAUSubUnit> &subUnit : list->units) {
        const std::uint32_t processChannels = list->channelsPerUnit;
        FN_ASSERT(processChannels > 0, "processChannels > 0");
        // Stops before a group that would run past the pointer array. With 5 channels and two per
        // unit, offset 4 would need channel 5, so channel 4 is left as it came.
        if (offset + processChannels > channels)
            break;
        subUnit->processSamples(samples + offset, processChannels, frames, rate);
        offset += processChannels;
    }
}

void KSAUInstance::_requestFormat(double rate, std::uint32_t channels)
{
    // The values are stored before the flag is raised, so whoever sees the flag also finds them.
    // While a request is pending, later calls only overwrite the values and do not wake the main
    // thread again.
    m_requestedRate.store(rate);
    m_requestedChannels.store(channels);
    if (!m_formatRequested.exchange(true) && m_waker)
        m_waker->wake();
}

void KSAUInstance::_applyRequestedFormat()
{
    // Each flag is cleared before its values are read. A request arriving during the work
    // therefore raises the flag again and brings another wake, instead of being lost.
    if (m_formatRequested.exchange(false))
        setRateIfNecessary(m_requestedRate.load(), m_requestedChannels.load());
    // This must follow the format change, which itself makes a scratch buffer of the minimum
    // length. In the other order, a longer buffer asked for here would be replaced by the short
    // one.
    if (m_scratchRequested.exchange(false))
        _makeScratch(m_requestedScratchChannels.load(), m_requestedScratchFrames.load(), m_requestedScratchRate.load());
    if (m_tapPortInvalid.exchange(false)) {
        std::lock_guard lock(m_audioPortLock);
        const std::shared_ptr<Tap> tap = m_tap.current();
        // Validity is tested again under the lock, since the tap that raised the flag may already
        // have been replaced by one with a working port, which must stay.
        if (tap && tap->port && !tap->port->isValid()) {
            KSAUDebugLog(QString::asprintf("_visualizerSendPortName invalid %s [%s]", qPrintable(tap->port->portName()),
                                  qPrintable(describe(this))));
            _publishTap(nullptr);
        }
    }
}

void KSAUInstance::setRateIfNecessary(double rate, std::uint32_t channels)
{
    {
        // While this lock is held, the receive callback's attempt to take it fails and its blocks
        // go back unchanged, so no received block runs through a half-changed slot.
        std::lock_guard processing(m_gate->lock);
        if (sameRate(rate, m_rate.load()) && channels == m_channels.load())
            return;
        m_rate.store(rate);
        m_channels.store(channels);
        _updateChannelCounts();
        // A destroyed slot keeps the format for its next load and opens nothing by itself.
        if (m_destroyed.load())
            return;
        const std::uint32_t count = _calculateRequiredInstances();
        QVariantMap settings;
        {
            // The settings are copied so that the lock is not held during the load that follows.
            std::lock_guard lock(m_settingsMutex);
            settings = m_loadSettings;
        }
        _createRequiredInstances(count, settings, false, false);
        for (const auto &subUnit : units()) {
            // The channels are split evenly: 6 channels over 3 sub-units give 2 each. The division
            // needs a count that is not zero and divides the channels without remainder.
            subUnit->setChannels(channels / count);
            subUnit->setRate(rate);
        }
        // Published after the loop, so that this snapshot holds sub-units that already have the
        // new channel count and rate.
        _publishUnits();
    }
    // The processing lock is released by now, so it is not held while the port lock is taken.
    // Until the tap and scratch buffer are remade, their own shape checks turn blocks of the new
    // format away.
    _rebuildTap();
    _makeScratch(std::int32_t(channels), kMinimumScratchFrames, rate);
}

void KSAUInstance::reset()
{
    for (const auto &subUnit : units())
        subUnit->reset();
}

double KSAUInstance::rate() const
{
    // Taking the lock makes the caller wait for a format change or received block in progress, so
    // this getter does not belong on an audio thread.
    std::lock_guard processing(m_gate->lock);
    return m_rate.load();
}

std::uint32_t KSAUInstance::channels() const
{
    std::lock_guard processing(m_gate->lock);
    return m_channels.load();
}

// ---- Received blocks ----

void KSAUInstance::_processReceivedAudioSamples(float *samples, std::int32_t channels, std::int32_t frames, double rate)
{
    // Called with the audio-processing lock held (tried, never waited for).
    if (channels <= 0 || frames <= 0 || m_destroyed.load())
        return;
    if (!sameRate(rate, m_rate.load()) || std::uint32_t(channels) != m_channels.load()) {
        // Only a count a slot can run is asked for. Either way the block is returned unprocessed,
        // and one with an unsupported count never triggers a reload.
        if (KSAUInstanceConfig::channelCountIsValid(std::uint32_t(channels)))
            _requestFormat(rate, std::uint32_t(channels));
        return;
    }
    // Held until the samples are interleaved back, because `split` points into this buffer.
    const KSAUSnapshot<KSAUScratchBuffer>::Reader scratch(m_scratch);
    // Channels and rate must match exactly, but the buffer may be longer than the block.
    if (!scratch || scratch->channels() != channels || scratch->frames() < frames || !sameRate(scratch->rate(), rate)) {
        // A larger buffer is made on the main thread; this block goes back as it came.
        m_requestedScratchChannels.store(channels);
        // A 512-frame block asks for 16384 frames and a 20000-frame block for 20000, so small
        // changes in block size do not lead to a new buffer each time.
        m_requestedScratchFrames.store(std::max<std::int64_t>(frames, kMinimumScratchFrames));
        m_requestedScratchRate.store(rate);
        if (!m_scratchRequested.exchange(true) && m_waker)
            m_waker->wake();
        return;
    }
    float *const *split = scratch->deinterleavedSamples();
    // The port delivers interleaved samples while the sub-units want one array per channel. The
    // block is split, processed in place, and written back over the received samples as the reply.
    KSAUDeinterleaveBuffer(samples, channels, frames, split);
    processSamples(split, std::uint32_t(channels), std::uint32_t(frames), rate);
    KSAUInterleaveBuffer(split, channels, frames, samples);
}

void KSAUInstance::_makeScratch(std::int32_t channels, std::int64_t frames, double rate)
{
    if (channels <= 0)
        return;
    // The buffer is built before the lock is taken, so the lock covers only the swap. The minimum
    // length is applied here too, whatever the caller asked for.
    auto buffer = KSAUScratchBuffer::initWithFrames(std::max(frames, kMinimumScratchFrames), channels, rate, true);
    {
        std::lock_guard lock(m_unitsLock);
        m_scratch.publish(std::move(buffer));
    }
    _collectRetired();
}

std::shared_ptr<KSAUMessagePortRecieve> KSAUInstance::_openReceivePort(const QString &name)
{
    std::shared_ptr<KSAUMessagePortRecieve> port = KSAUMessagePortRecieve::initWithPortName(name);
    if (!port)
        return nullptr;
    const std::shared_ptr<ReceiveGate> gate = m_gate;
    // The callback holds the gate rather than the instance, so the port does not keep the slot
    // alive. A block is processed only if the lock is free and the gate still names an instance;
    // otherwise it stays unchanged.
    port->resume([gate](float *samples, std::int32_t channels, std::int32_t frames, double rate) {
        std::unique_lock processing(gate->lock, std::try_to_lock);
        if (processing.owns_lock() && gate->instance)
            gate->instance->_processReceivedAudioSamples(samples, channels, frames, rate);
    });
    return port;
}

bool KSAUInstance::enableAudioProcessingReceivePortWithName(const QString &name)
{
    std::lock_guard lock(m_audioPortLock);
    // An open port is kept whatever its name, so changing the name means disabling it first. After
    // a failed open the pointer stays null and a later call tries again.
    if (m_audioProcessingReceivePort)
        return true;
    m_audioProcessingReceivePort = _openReceivePort(name);
    return m_audioProcessingReceivePort != nullptr;
}

void KSAUInstance::disableAudioProcessingReceivePort()
{
    std::shared_ptr<KSAUMessagePortRecieve> port;
    {
        std::lock_guard lock(m_audioPortLock);
        // The port is taken out under the lock but closed after it, so the lock is not held
        // however long closing takes. A second call finds nothing to close.
        port = std::move(m_audioProcessingReceivePort);
    }
    if (port)
        port->invalidate();
}

void KSAUInstance::disableVisualizerTapReceivePort()
{
    std::shared_ptr<KSAUMessagePortRecieve> port;
    {
        std::lock_guard lock(m_audioPortLock);
        port = std::move(m_visualizerTapReceivePort);
        m_visualizerRecievePortName.clear();
        // The send path asserts that this flag is down, so it is cleared together with the name.
        m_hasVisualizerRecievePortName.store(false);
    }
    if (port)
        port->invalidate();
}

// ---- Visualizer tap, send side ----

void KSAUInstance::_publishTap(std::shared_ptr<KSAUMessagePortSend> port)
{
    // Stays null without a port or channels, and publishing null is what turns sending off. A new
    // tap brings a new buffer, so frames gathered in the previous one but not yet sent are
    // dropped.
    std::shared_ptr<Tap> tap;
    const std::uint32_t channels = m_channels.load();
    if (port && channels > 0) {
        tap = std::make_shared<Tap>();
        tap->port = std::move(port);
        tap->channels = channels;
        tap->rate = m_rate.load();
        tap->buffer = KSAUScratchBuffer::initWithFrames(kVisualizerTapFrames, channels, tap->rate, true);
    }
    {
        // Taken while some callers already hold `m_audioPortLock`. Keep that order, port lock
        // first and units lock second, to avoid a deadlock.
        std::lock_guard lock(m_unitsLock);
        m_tap.publish(std::move(tap));
    }
    _collectRetired();
}

void KSAUInstance::_rebuildTap()
{
    std::lock_guard lock(m_audioPortLock);
    const std::shared_ptr<Tap> current = m_tap.current();
    // The port is reused; only the buffer and the recorded channels and rate are new. A slot
    // without a tap stays without one.
    if (current)
        _publishTap(current->port);
}

void KSAUInstance::setVisualizerSendPortName(const QString &name)
{
    std::shared_ptr<KSAUMessagePortSend> old;
    {
        std::lock_guard lock(m_audioPortLock);
        const std::shared_ptr<Tap> current = m_tap.current();
        old = current ? current->port : nullptr;
        if (!name.isEmpty()) {
            // A working port of the same name is kept and only the observer is renewed. Returning
            // here also skips the invalidation at the end, which would close the port still in
            // use.
            if (old && old->isValid() && old->portName() == name) {
                _observeVisualizerReceivePort(name);
                return;
            }
            // Listening starts before the port is opened, so a receiver that registers in between
            // is still noticed.
            _observeVisualizerReceivePort(name);
            // The name is kept even if opening the port fails, because a later announcement opens
            // a port only for the name stored here.
            m_visualizerSendPortName = name;
            std::shared_ptr<KSAUMessagePortSend> port = KSAUMessagePortSend::initWithPortName(name);
            KSAUDebugLog(QString::asprintf("setVisualizerSendPortName name=%s _visualizerTapSendPort=%s [%s]", qPrintable(name),
                                  qPrintable(describe(port.get())), qPrintable(describe(this))));
            _publishTap(std::move(port));
        } else {
            _observeVisualizerReceivePort(QString());
            m_visualizerSendPortName.clear();
            _publishTap(nullptr);
        }
    }
    // An audio thread still sending to it is refused at once, and lets go of it soon after.
    if (old)
        old->invalidate();
}

QString KSAUInstance::visualizerSendPortName() const
{
    std::lock_guard lock(m_audioPortLock);
    return m_visualizerSendPortName;
}

void KSAUInstance::_sendSamplesToRemoteVisualizer(float *const *samples, std::uint32_t channels, std::uint32_t frames,
                                                  double rate)
{
    const KSAUSnapshot<Tap>::Reader tap(m_tap);
    if (!tap)
        return;
    FN_ASSERT(!m_hasVisualizerRecievePortName.load(), "_visualizerRecievePortName == nil");
    // A block of another shape waits for the tap of its shape, which the format change brings.
    if (tap->channels != channels || !sameRate(tap->rate, rate))
        return;
    float *const *gathered = tap->buffer->deinterleavedSamples();
    if (tap->cursor > kVisualizerTapFrames - 1)
        tap->cursor = 0;
    std::uint32_t done = 0;
    while (done < frames) {
        // A piece ends at the end of the input or of the 2048-frame block, whichever comes first.
        // With the cursor at 1536 and 1024 frames, 512 complete the block, which is sent, and the
        // other 512 start the next one.
        const std::uint32_t piece = std::min<std::uint32_t>(frames - done, std::uint32_t(kVisualizerTapFrames - tap->cursor));
        for (std::uint32_t c = 0; c < channels; ++c) {
            // A missing channel drops the rest of the input. The cursor has not moved yet, so
            // channels already copied for this piece are overwritten next time.
            if (!samples[c])
                return;
            std::memcpy(gathered[c] + tap->cursor, samples[c] + done, piece * sizeof(float));
        }
        tap->cursor += std::int32_t(piece);
        done += piece;
        if (tap->cursor < kVisualizerTapFrames)
            continue;
        if (!tap->port->isValid()) {
            // Logged and let go on the main thread: nothing is freed or written here.
            if (!m_tapPortInvalid.exchange(true) && m_waker)
                m_waker->wake();
        } else {
            float *interleaved = tap->buffer->interleavedSamples();
            KSAUInterleaveBuffer(gathered, std::int32_t(channels), kVisualizerTapFrames, interleaved);
            // Without waiting: a receiver that is behind loses this block, never the audio thread time.
            tap->port->sendMessageWithTimeoutSeconds(0, interleaved, std::int32_t(channels), kVisualizerTapFrames, rate);
        }
        // Gathering starts over even when the port was invalid, so that block is dropped rather
        // than kept for a new port.
        tap->cursor = 0;
    }
}

void KSAUInstance::_observeVisualizerReceivePort(const QString &name)
{
    if (m_visualizerObservation) {
        KSAUDebugLog(QString::asprintf("Remove distributed notification observer name=%s _visualizerTapSendPort=[%s]",
                              qPrintable(m_visualizerObservation->name()), qPrintable(describe(this))));
        // The old observer goes first, so at most one name is listened to. An empty name ends here
        // with none.
        m_visualizerObservation.reset();
    }
    if (name.isEmpty())
        return;
    KSAUDebugLog(QString::asprintf("Add distributed notification observer name=%s [%s]", qPrintable(name), qPrintable(describe(this))));
    // The instance owns the observer, so a strong pointer in its callback would form a cycle and
    // keep the instance alive.
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    m_visualizerObservation = std::make_unique<DistributedNotificationObserver>(
        name, [weak, name](const QString &, const QVariantMap &userInfo) {
            const auto self = weak.lock();
            // Announcements under this name can concern other slots; only one carrying this slot's
            // uid is acted on.
            if (self && userInfo.value(QStringLiteral("object")).toString() == self->uid())
                self->_visualizerReceivePortDidRegister(name);
        });
}

void KSAUInstance::_visualizerReceivePortDidRegister(const QString &name)
{
    KSAUDebugLog(QString::asprintf("_visualizerReceivePortDidRegister: portName=%s [%s]", qPrintable(name), qPrintable(describe(this))));
    std::shared_ptr<KSAUMessagePortSend> old;
    {
        std::lock_guard lock(m_audioPortLock);
        if (m_visualizerSendPortName.isEmpty() || m_visualizerSendPortName != name)
            return;
        const std::shared_ptr<Tap> current = m_tap.current();
        old = current ? current->port : nullptr;
    }
    // The receiver has registered anew, so the old connection is given up even if it still looks
    // valid. Closing and opening happen outside the lock, which is why the name is compared again
    // afterwards.
    if (old)
        old->invalidate();
    std::shared_ptr<KSAUMessagePortSend> port = KSAUMessagePortSend::initWithPortName(name);
    std::lock_guard lock(m_audioPortLock);
    // Kept only when nobody chose another name meanwhile.
    if (m_visualizerSendPortName == name)
        _publishTap(std::move(port));
}

// ---- Visualizer tap, receive side ----

void KSAUInstance::_postVisualizerReceivePortRegistered(const QString &name)
{
    // The announcement carries the slot's uid, as the object the sending side listens for.
    DistributedNotificationCenter::postNotification(name, {{QStringLiteral("object"), uid()}});
}


void KSAUInstance::setVisualizerRecievePortName(const QString &name)
{
    std::unique_lock lock(m_audioPortLock);
    // A wrapped instance only remembers the name; it neither opens a port nor announces one.
    if (isWrapped()) {
        m_visualizerRecievePortName = name;
        m_hasVisualizerRecievePortName.store(!name.isEmpty());
        return;
    }
    if (name.isEmpty()) {
        std::shared_ptr<KSAUMessagePortRecieve> port = std::move(m_visualizerTapReceivePort);
        m_visualizerRecievePortName.clear();
        m_hasVisualizerRecievePortName.store(false);
        lock.unlock();
        if (port)
            port->invalidateWithoutWaitingForThreadExit();
        return;
    }
    // The same name keeps the open port, yet the announcement below is still sent. After a failed
    // open the pointer is null, so setting the same name again retries.
    if (!m_visualizerTapReceivePort || m_visualizerTapReceivePort->portName() != name) {
        if (m_visualizerTapReceivePort)
            m_visualizerTapReceivePort->invalidateWithoutWaitingForThreadExit();
        m_visualizerRecievePortName = name;
        m_hasVisualizerRecievePortName.store(true);
        m_visualizerTapReceivePort = _openReceivePort(name);
    }
    KSAUDebugLog(QString::asprintf("setVisualizerRecievePortName name=%s _visualizerTapReceivePort=%s [%s]", qPrintable(name),
                          qPrintable(describe(m_visualizerTapReceivePort.get())), qPrintable(describe(this))));
    // The lock is released before the announcement, so whatever reacts to it can call back into
    // this instance. It follows the opening so that a sender connecting in response finds the port
    // registered.
    lock.unlock();
    _postVisualizerReceivePortRegistered(name);
}

QString KSAUInstance::visualizerRecievePortName() const
{
    std::lock_guard lock(m_audioPortLock);
    return m_visualizerRecievePortName;
}
