/*
 * Captures the playback streams of one application from the sound server and mixes them into a
 * stereo output. willStart() checks or launches the target, subscribes to server events and calls
 * rescan(); later events are posted to the graph's processing thread, where consider() decides
 * between attach() and detach(). Each captured stream occupies a slot in m_slots. cyclesReady()
 * and renderAudio() read the slot's atomic pointer and announce its use in m_inUse, which detach()
 * waits for before it frees the stream. The target and the policy are guarded by m_mutex.
 */
#include "deriviru/LMKApplicationSourceNode.h"

#include "deriviru/LMKApplicationStreams.h"
#include "deriviru/LMKProcesses.h"
#include "deriviru/LMKPulseOperations.h"
#include "deriviru/LMKSpecialApps.h"
#include "deriviru/LMProcessSourceAudioPolicy.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKPulseAudioBackend.h"
#include "dovovuzorazkit2/LMKPulseContext.h"
#include "dovovuzorazkit2/LMKPulseStreams.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDesktopEntry.h"

#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

std::shared_ptr<LMKApplicationSourceNode> LMKApplicationSource::applicationSourceNode()
{
    return std::make_shared<LMKApplicationSourceNode>();
}

// The answer is the same for every application; the reference is not looked at.
bool LMKApplicationSource::isDeriviruRequiredForAppRef(const std::shared_ptr<FNApplicationReference> &)
{
    return false;
}

LMKApplicationSourceNode::LMKApplicationSourceNode() : m_policy(LMProcessSourceAudioPolicy::defaultSettings()) {}

LMKApplicationSourceNode::~LMKApplicationSourceNode() = default;

void LMKApplicationSourceNode::setTargetApplication(std::shared_ptr<FNApplicationReference> application)
{
    {
        std::lock_guard lock(m_mutex);
        // Setting an equal application, or null again, must not restart a running capture.
        if (m_application == application || (m_application && application && *m_application == *application))
            return;
        m_application = std::move(application);
    }
    // Outside the lock, because starting again leads to willStart(), which takes m_mutex itself.
    if (started())
        restart();
}

std::shared_ptr<FNApplicationReference> LMKApplicationSourceNode::targetApplication() const
{
    std::lock_guard lock(m_mutex);
    return m_application;
}

// A pid above 0 takes precedence over the application, both in launchIfNeeded() and in matches();
// 0 or less leaves the choice to the application.
void LMKApplicationSourceNode::setTargetProcess(qint64 pid)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_process == pid)
            return;
        m_process = pid;
    }
    if (started())
        restart();
}

// The policy is only stored. The flags that rendering and matching use are set from it in
// willStart(), so it takes effect at the next start.
void LMKApplicationSourceNode::autoLoadAudioPolicyWithRequirements(const QVariantMap &requirements)
{
    std::lock_guard lock(m_mutex);
    m_policy = LMProcessSourceAudioPolicy::settingsWithRequirements(requirements);
}

QVariantMap LMKApplicationSourceNode::audioPolicy() const
{
    std::lock_guard lock(m_mutex);
    return m_policy;
}

std::vector<uint32_t> LMKApplicationSourceNode::capturedStreams() const
{
    std::vector<uint32_t> streams;
    bool started = false;
    // The slots are read in a block run by the graph, not on the caller's thread, as attach() and
    // detach() may be changing them. The block fills local variables by reference, so it has to
    // finish before this method returns.
    const_cast<LMKApplicationSourceNode *>(this)->processingThreadRunBlockOnGraph([&] {
        for (const Slot &slot : m_slots)
            if (slot.owner)
                streams.push_back(slot.sinkInput);
    }, true, &started);
    return streams;
}

void LMKApplicationSourceNode::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    LMInOutAudioNode::prepareForRendering(rate, framesPerCycle);
    // The scratch space only grows. It holds two channels one after the other: for 512 frames it
    // has 1024 floats, and the right channel starts at 512.
    if (m_scratchFrames < framesPerCycle) {
        m_scratch.reset(new float[size_t(framesPerCycle) * 2]);
        m_scratchFrames = framesPerCycle;
    }
}

void LMKApplicationSourceNode::post(std::function<void(LMKApplicationSourceNode &)> work)
{
    // Held weakly, so that queued work does not keep the node alive.
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    LMAudioGraph *graph = this->graph();
    if (!graph)
        return;
    graph->runOnProcessingThread([weak, work = std::move(work)] {
        auto node = weak.lock();
        // Work queued before a stop may run after it; it is dropped here, so a stopped node does
        // not attach streams again.
        if (!node || !node->started())
            return;
        work(static_cast<LMKApplicationSourceNode &>(*node));
    }, false);
}

bool LMKApplicationSourceNode::launchIfNeeded(Error *error)
{
    std::shared_ptr<FNApplicationReference> application;
    qint64 process;
    {
        std::lock_guard lock(m_mutex);
        application = m_application;
        process = m_process;
    }
    // The application may be null only when a process is given, so it is dereferenced only after
    // process <= 0 has been tested. willStart() has already refused the case with neither.
    if (process <= 0 && LMKIsSpecialApplicationReference(*application))
        return true; // nothing to launch: its streams come and go with the speech or the sounds
    if (process > 0) {
        if (lmkprocess::isAlive(process)) {
            m_targetPID = process;
            return true;
        }
        *error = LMKitError(LMKitErrorSourceNotFound, QStringLiteral("The application is not running."));
        return false;
    }
    const QString executable = application->executablePath();
    // Tested before looking for a running process, so a missing program file is an error even if
    // the application still runs.
    if (executable.isEmpty() || !QFileInfo(executable).isExecutable()) {
        *error = LMKitError(LMKitErrorSourceNotFound, QStringLiteral("The application cannot be found."),
                            application->displayName());
        return false;
    }
    // Running already: its streams are known by their application's id or name. (Which process
    // is the application's is not known yet: several may run the same program.)
    if (lmkprocess::findRunning(executable))
        return true;
    // Not running: start it the way its desktop entry says (no shell is involved).
    QString program = executable;
    QStringList arguments;
    if (application->path().endsWith(QLatin1String(".desktop")))
        if (auto entry = FNDesktopEntry::read(application->path())) {
            // The first word of Exec is the program, already resolved as `executable`, so only the
            // words after it are passed on: "player --new" gives the argument "--new".
            const QStringList exec = entry->execArguments();
            if (!exec.isEmpty())
                arguments = exec.mid(1);
        }
    qint64 pid = 0;
    // Started detached, the application goes on running when this node stops or is destroyed.
    if (!QProcess::startDetached(program, arguments, QString(), &pid) || pid <= 0) {
        *error = LMKitError(LMKitErrorSourceNotFound, QStringLiteral("The application cannot be launched."),
                            application->displayName());
        return false;
    }
    FN_DEBUG_LOG(FNApplicationChannel, "launched %s as %lld", qPrintable(program), pid);
    // Setting the target pid now keeps attach() from replacing it with the pid of the first
    // stream. The launched pid lets matches() accept streams of this process and of those it
    // starts.
    m_targetPID = pid;
    m_launchedPID = pid;
    return true;
}

void LMKApplicationSourceNode::willStart()
{
    std::shared_ptr<FNApplicationReference> application;
    qint64 process;
    QVariantMap policy;
    {
        std::lock_guard lock(m_mutex);
        application = m_application;
        process = m_process;
        policy = m_policy;
    }
    // Values of the previous run are cleared before launchIfNeeded() sets the pids anew. Clearing
    // m_hijacked lets the notification go out once more for this start.
    m_targetPID = 0;
    m_launchedPID = 0;
    m_hijacked = false;
    // Without a word from the policy, silence is delivered while nothing plays, and streams on all
    // outputs are taken.
    m_continuousFlow = policy.value(LMAudioPolicyContinuousFlowKey, true).toBool();
    m_limitToDefault = policy.value(LMAudioPolicyLimitAppCaptureToDefaultOutput, false).toBool();
    if (!application && process <= 0) {
        stopWithError(LMKitError(LMKitErrorNoSourceSelected, QStringLiteral("No Source Selected")));
        return;
    }
    Error error;
    if (!launchIfNeeded(&error)) {
        stopWithError(error);
        return;
    }
    LMKPulseContext &pulse = LMKPulseContext::shared();
    if (!pulse.waitUntilReady(2000)) {
        stopWithError(LMKitError(LMKitErrorSoundServerUnavailable, QStringLiteral("The sound server is not available.")));
        return;
    }
    // Follow the application's streams as they come and go.
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    // Subscribed before the first rescan(), so that a stream appearing in between is not missed. A
    // stream reported by both is attached once, because consider() checks whether it is captured
    // already.
    m_eventToken = pulse.addEventHandler([weak](pa_subscription_event_type_t event, uint32_t index) {
        auto node = weak.lock();
        if (!node)
            return;
        // The handler only queues work; the slots are left to the graph's processing thread.
        auto &self = static_cast<LMKApplicationSourceNode &>(*node);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            // A removed stream can no longer be queried, so its slot is freed by index. New and
            // changed streams are judged afresh, since a change may be a move to another output.
            if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                self.post([index](LMKApplicationSourceNode &n) { n.detach(index); });
            else
                self.post([index](LMKApplicationSourceNode &n) { n.consider(index); });
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && self.m_limitToDefault) {
            // The default output may have changed, which can make captured streams unwanted and
            // others wanted. Without the limit this does not matter.
            self.post([](LMKApplicationSourceNode &n) { n.rescan(); });
        }
    });
    // Events report only what happens from now on; this finds the streams that play already.
    rescan();
}

void LMKApplicationSourceNode::didStop()
{
    // The handler goes first, so that events stop queuing work before the slots are emptied.
    if (m_eventToken)
        LMKPulseContext::shared().removeHandler(m_eventToken);
    m_eventToken = 0;
    detachAll();
}

bool LMKApplicationSourceNode::matches(const lmkpulse::SinkInputInfo &info) const
{
    if (info.pid == getpid())
        return false; // never our own output
    std::shared_ptr<FNApplicationReference> application;
    qint64 process;
    {
        std::lock_guard lock(m_mutex);
        application = m_application;
        process = m_process;
    }
    // The process given, or the one we launched, and whatever it starts.
    const qint64 pid = process > 0 ? process : m_launchedPID;
    // Covers child processes too, for applications that play sound from a helper. A stream that
    // reports no pid cannot be judged this way and falls through to the application's rules.
    if (pid > 0 && info.pid > 0 && lmkprocess::isWithin(info.pid, pid))
        return true;
    // With a process given, only its own streams count; another instance of the same application
    // is not captured.
    if (!application || process > 0)
        return false;
    if (LMKIsSpecialApplicationReference(*application))
        return LMKSpecialAppMatchesStream(*application, info);
    return LMKApplicationMatchesStream(*application, info);
}

void LMKApplicationSourceNode::rescan()
{
    const auto inputs = lmkpulse::sinkInputs();
    // Streams that vanished are detached first, which frees their slots for those considered
    // afterwards.
    for (const Slot &slot : m_slots) {
        if (!slot.owner)
            continue;
        const bool stillThere =
            std::any_of(inputs.begin(), inputs.end(), [&](const auto &i) { return i.index == slot.sinkInput; });
        if (!stillThere)
            detach(slot.sinkInput);
    }
    for (const auto &info : inputs)
        consider(info.index);
}

void LMKApplicationSourceNode::consider(uint32_t sinkInput)
{
    // Asked anew, because the stream may have ended or moved since the event was queued.
    const auto info = lmkpulse::sinkInput(sinkInput);
    if (!info) {
        detach(sinkInput);
        return;
    }
    bool onDefault = true;
    if (m_limitToDefault) {
        const auto server = lmkpulse::serverInfo();
        // Stays false when the stream's output or the server's description is not found, so the
        // stream is not captured then. An output whose LMKPulseInternalProperty is "1" counts like
        // the default one.
        onDefault = false;
        for (const auto &sink : lmkpulse::sinks())
            if (sink.index == info->sink && server)
                onDefault = sink.name == server->defaultSink ||
                            sink.properties.value(QLatin1String(LMKPulseInternalProperty)).toString() == QLatin1String("1");
    }
    const bool wanted = onDefault && matches(*info);
    // Only a difference between wanted and captured leads to action, so repeated events for one
    // stream neither open it twice nor interrupt it.
    const bool captured =
        std::any_of(m_slots.begin(), m_slots.end(), [&](const Slot &s) { return s.owner && s.sinkInput == sinkInput; });
    if (wanted && !captured)
        attach(*info);
    else if (!wanted && captured)
        detach(sinkInput);
}

void LMKApplicationSourceNode::attach(const lmkpulse::SinkInputInfo &info)
{
    Slot *free = nullptr;
    for (Slot &slot : m_slots)
        if (!slot.owner) {
            free = &slot;
            break;
        }
    // The stream is not remembered for later: it gets another chance only when an event or
    // rescan() brings it to consider() again.
    if (!free) {
        FN_DEBUG_LOG(FNApplicationChannel, "too many streams of one application; stream %u is not captured", info.index);
        return;
    }
    QString monitor;
    for (const auto &sink : lmkpulse::sinks())
        if (sink.index == info.sink)
            monitor = sink.monitorSource;
    LMAudioGraph *graph = this->graph();
    // Copied, because the callback may run long after `info`, a reference to the caller's data, is
    // gone.
    const uint32_t index = info.index;
    // A monitor stream ends when its stream ends or moves: look again at what is there.
    auto callbacks = LMKStreamCallbacksForNode(*this, [index](LMInOutAudioNode &node, const Error &) {
        static_cast<LMKApplicationSourceNode &>(node).post([index](LMKApplicationSourceNode &n) {
            // The slot must be freed first. Otherwise consider() would find the stream still
            // captured and leave the ended recording in place.
            n.detach(index);
            n.consider(index);
        });
    });
    LMKPulseStreamOptions options;
    options.device = monitor;
    // Opened with the node's own rate and cycle size, so renderAudio() can add the samples without
    // converting them.
    options.rate = renderRate();
    options.channels = 2;
    options.framesPerCycle = framesPerCycle();
    options.name = QStringLiteral("Application capture");
    // An output's monitor carries the mix of everything played there; this narrows the recording
    // to the one stream.
    options.monitorSinkInput = info.index;
    options.latencyMs = LMKPulseCaptureFragmentMs;
    Error error;
    auto stream = LMKPulseInputStream::open(options, std::move(callbacks), &error);
    if (!stream) {
        FN_DEBUG_LOG(FNApplicationChannel, "cannot record stream %u: %s", info.index, qPrintable(error.debugDescription()));
        return;
    }
    free->sinkInput = info.index;
    free->discardsSeen = 0;
    free->owner = std::move(stream);
    // Published last, with release order, so a render thread that loads the pointer sees a fully
    // set up stream.
    free->stream.store(free->owner.get(), std::memory_order_release);
    // The node registers as a clock once, with its first stream, however many follow; detach()
    // withdraws it with the last.
    if (!m_clockRegistered && graph) {
        graph->registerClockSource(this, LMAudioClockPriorityCapture);
        m_clockRegistered = true;
    }
    // The stream's pid is taken only while the target is still 0. If 4100 was launched and the
    // stream belongs to its child 4107, the target stays 4100.
    qint64 expected = 0;
    if (info.pid > 0)
        m_targetPID.compare_exchange_strong(expected, info.pid);
    // Announced once per start, with the first captured stream, and on the main queue. The node is
    // held weakly, as it may be gone by then.
    if (!m_hijacked) {
        m_hijacked = true;
        std::weak_ptr<LMInOutAudioNode> node = weak_from_this();
        DispatchQueue::main().async([node] {
            if (auto strong = node.lock())
                NotificationCenter::defaultCenter().postNotification(LMApplicationSourceNodeDidHijackTargetNotification,
                                                                     strong.get());
        });
    }
}

void LMKApplicationSourceNode::detach(uint32_t sinkInput)
{
    for (Slot &slot : m_slots) {
        if (!slot.owner || slot.sinkInput != sinkInput)
            continue;
        LMKPulseInputStream *stream = slot.owner.get();
        // The pointer is cleared first and m_inUse read afterwards, while the render side sets
        // m_inUse first and then reads the pointer again. With sequentially consistent order at
        // least one side sees the other's store: either rendering skips the stream or this waits.
        // A weaker order could free a stream in use.
        slot.stream.store(nullptr, std::memory_order_seq_cst);
        // The render thread may be reading it this very moment: wait until it lets go.
        while (m_inUse.load(std::memory_order_seq_cst) == stream)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Read before the reset, because the stream's count of discarded frames disappears with
        // it.
        m_discarded.take(stream->discardedFrames(), slot.discardsSeen);
        slot.owner.reset();
        slot.sinkInput = 0xFFFFFFFFu;
    }
    // The node may pace the graph only while it has a stream; a clock without one would have no
    // cycles to offer.
    const bool any = std::any_of(m_slots.begin(), m_slots.end(), [](const Slot &s) { return s.owner != nullptr; });
    if (!any && m_clockRegistered) {
        if (LMAudioGraph *graph = this->graph())
            graph->unregisterClockSource(this);
        m_clockRegistered = false;
    }
}

void LMKApplicationSourceNode::detachAll()
{
    for (Slot &slot : m_slots)
        if (slot.owner)
            detach(slot.sinkInput);
    // The last detach() has normally cleared the flag already; this makes sure that no
    // registration outlives the stop.
    if (m_clockRegistered) {
        if (LMAudioGraph *graph = this->graph())
            graph->unregisterClockSource(this);
        m_clockRegistered = false;
    }
}

uint32_t LMKApplicationSourceNode::cyclesReady(uint32_t framesPerCycle)
{
    // Paced by the application's streams together: by the slowest one that delivers, unless one
    // has run well ahead (a stream that stalled must not hold the others up).
    uint32_t least = UINT32_MAX, most = 0;
    for (Slot &slot : m_slots) {
        LMKPulseInputStream *stream = slot.stream.load(std::memory_order_acquire);
        if (!stream)
            continue;
        m_inUse.store(stream, std::memory_order_seq_cst);
        // The pointer is read again after the use is announced; if detach() has cleared it
        // meanwhile, the stream must not be touched. Streams that have not delivered yet are left
        // out, so a new one does not hold back the rest.
        if (slot.stream.load(std::memory_order_seq_cst) == stream && stream->hasDelivered()) {
            const uint32_t cycles = stream->cyclesReady(framesPerCycle);
            least = std::min(least, cycles);
            most = std::max(most, cycles);
        }
        m_inUse.store(nullptr, std::memory_order_release);
    }
    // Also covers the case without any stream, where `least` still has its starting value and must
    // not be returned.
    if (most == 0)
        return 0;
    // With 1 and 2 cycles ready, the slower stream decides and the result is 1. With 0 and 5
    // ready, the result is 3, so the stalled stream no longer counts and two cycles remain in
    // reserve.
    if (most >= 3)
        return most - 2;
    return least;
}

double LMKApplicationSourceNode::stallAllowanceSeconds() const
{
    // As long as its streams ride out a late delivery.
    return LMKPulseRecordCushionSeconds;
}

void LMKApplicationSourceNode::renderAudio(int64_t sampleTime, uint32_t frames)
{
    auto buffer = outputBuffer(2, frames, sampleTime);
    float *left = buffer->channel(0);
    float *right = buffer->channel(1);
    // The streams are added to the buffer, so it has to start as silence; whatever they do not
    // fill stays silent.
    std::memset(left, 0, frames * sizeof(float));
    std::memset(right, 0, frames * sizeof(float));
    bool any = false;
    // The right channel begins at m_scratchFrames, the layout prepareForRendering() allocates for.
    float *scratch[2] = {m_scratch.get(), m_scratch.get() + m_scratchFrames};
    for (Slot &slot : m_slots) {
        LMKPulseInputStream *stream = slot.stream.load(std::memory_order_acquire);
        if (!stream)
            continue;
        m_inUse.store(stream, std::memory_order_seq_cst);
        // Without scratch space (render before preparation) a chunk would be 0 frames and the
        // loop would never end: play silence for this cycle instead.
        if (slot.stream.load(std::memory_order_seq_cst) == stream && m_scratchFrames > 0) {
            for (uint32_t done = 0; done < frames;) {
                // A cycle larger than the scratch space is read in pieces: 1024 frames with space
                // for 512 take two rounds.
                const uint32_t chunk = std::min(frames - done, m_scratchFrames);
                const uint32_t got = stream->read(scratch, 2, chunk);
                for (uint32_t i = 0; i < got; ++i) {
                    left[done + i] += scratch[0][i];
                    right[done + i] += scratch[1][i];
                }
                done += chunk;
                // A short read means that the stream has no more for now; the rest of its part in
                // this cycle stays silent.
                if (got < chunk)
                    break;
            }
            m_discarded.take(stream->discardedFrames(), slot.discardsSeen);
            // Set even when the stream had no samples to give: an attached stream is enough for
            // the buffer to be written.
            any = true;
        }
        m_inUse.store(nullptr, std::memory_order_release);
    }
    // With no stream attached, silence is written only under continuous flow; otherwise this cycle
    // writes nothing.
    if (any || m_continuousFlow)
        writeAudio(buffer);
}
