/*
 * Runs a graph of audio nodes on two threads: a processing thread that starts and stops nodes, and
 * a render thread that renders cycles at the pace of a virtual clock, a clock source or a timer.
 * Model changes are made under the model lock and turned into an immutable plan, which the render
 * thread swaps in between cycles and hands back to be freed elsewhere. Events travel the other way
 * through a lock-free ring. A node must be out of the plan in force before it is stopped, which is
 * why changes wait for the plan's generation.
 */
#include "dovovuzorazkit2/LMAudioGraph.h"

#include "foundation/DispatchQueue.h"
#include "virirez/FNThreads.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "foundation/Assert.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <semaphore.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unordered_map>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// Internals

struct LMAudioGraph::RenderPlan
{
    // Rises with each plan built; waitForPlan compares it with the generation last applied.
    uint64_t generation = 0;
    std::vector<std::shared_ptr<LMInOutAudioNode>> nodes; // keeps every node alive while rendered
    // Nodes point into these vectors while the plan is in force, so they must not be resized after
    // it is installed.
    std::vector<std::vector<LMInOutAudioNode::RenderTarget>> targets; // parallel to nodes
    std::vector<LMInOutAudioNode *> sources;
};

/// The processing thread: a serial worker for node starts and stops, node blocks, and events
/// that nodes raise on the render thread.
struct LMAudioGraph::Worker
{
    std::thread thread;
    std::thread::id id;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    // Bumped by every producer (the render thread included, which takes no lock); the worker
    // sleeps on it.
    std::atomic<uint32_t> epoch{0};

    // Queue the work first, then call this: the worker reads the count before it looks for work,
    // so a bump after that read keeps it from sleeping.
    void wake()
    {
        epoch.fetch_add(1, std::memory_order_release);
        epoch.notify_one();
    }
};

/// Events from the render thread to the processing thread: one producer, one consumer.
struct LMAudioGraph::Mailbox
{
    struct Event {
        uint64_t serial;
        int event;
    };
    // A power of two, so the free-running counters still map to consecutive slots when they pass
    // 2^32. The fill level survives too: head 2 minus tail 4294967295 is 3 in unsigned arithmetic.
    static constexpr uint32_t kSize = 256;
    Event events[kSize];
    std::atomic<uint32_t> head{0}; // written by the render thread
    std::atomic<uint32_t> tail{0}; // written by the processing thread

    bool push(Event e)
    {
        const uint32_t h = head.load(std::memory_order_relaxed);
        if (h - tail.load(std::memory_order_acquire) >= kSize)
            return false;
        events[h % kSize] = e;
        // The release store publishes the slot written above; pop's acquire load of head pairs
        // with it.
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    bool pop(Event &e)
    {
        const uint32_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire))
            return false;
        e = events[t % kSize];
        // Moving tail gives the slot back to the producer, so the event has to be copied out
        // first.
        tail.store(t + 1, std::memory_order_release);
        return true;
    }
};

// Lives as long as the graph, while the thread inside is made anew for each run. The semaphore can
// therefore carry posts over from the time between runs.
struct LMAudioGraph::RenderThread
{
    std::thread thread;
    // Holds the default id while no thread runs, which equals no running thread's id.
    std::atomic<std::thread::id> id{};
    bool active = false; // guarded by the graph's model lock
    sem_t semaphore;
    std::atomic<bool> quit{false};

    RenderThread() { sem_init(&semaphore, 0, 0); }
    ~RenderThread() { sem_destroy(&semaphore); }
};

namespace {
std::mutex g_defaultClockMutex;
std::shared_ptr<LMVirtualClock> g_defaultClock;

timespec monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

double seconds(const timespec &ts)
{
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Expects a time that is not negative: 12.25 gives 12 s and 250000000 ns. The carry keeps the
// nanoseconds below one second, as the timed wait requires.
timespec fromSeconds(double s)
{
    timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}
} // namespace

// ---------------------------------------------------------------------------------------------

std::mutex &LMAudioGraph::connectionMutex()
{
    // One lock serves the links of all graphs. rebuildPlan takes it while holding the model lock,
    // so a thread holding this one must not go on to ask for a model lock.
    static std::mutex mutex;
    return mutex;
}

// Walks downstream along the output links, depth first. A node reaches itself, and the list of
// seen nodes keeps rejoining paths from being walked twice and a loop from running forever.
bool LMAudioGraph::reaches(LMInOutAudioNode *from, LMInOutAudioNode *to)
{
    // Called with the connection lock held.
    if (from == to)
        return true;
    std::vector<LMInOutAudioNode *> stack{from};
    std::vector<LMInOutAudioNode *> seen;
    while (!stack.empty()) {
        LMInOutAudioNode *node = stack.back();
        stack.pop_back();
        if (node == to)
            return true;
        if (std::find(seen.begin(), seen.end(), node) != seen.end())
            continue;
        seen.push_back(node);
        for (LMAudioInput *input : node->m_output.m_targets)
            stack.push_back(input->node());
    }
    return false;
}

LMAudioGraph::LMAudioGraph(LMAudioGraphDelegate *delegate)
    : m_delegate(delegate), m_worker(std::make_unique<Worker>()), m_mailbox(std::make_unique<Mailbox>()),
      m_renderThread(std::make_unique<RenderThread>())
{
    // Taken once here; a default set later does not touch this graph.
    m_virtualClock = defaultVirtualClock();
    Worker *worker = m_worker.get();
    worker->thread = std::thread([this, worker] {
        ks_setThreadName(QStringLiteral("LMAudioGraph"));
        for (;;) {
            // Read before looking for work. If anything is posted after this point the count
            // differs and the wait below returns at once, so no wake-up is lost.
            const uint32_t epoch = worker->epoch.load(std::memory_order_acquire);
            deliverRenderEvents();
            std::function<void()> task;
            {
                // Quitting is considered only with an empty queue, so tasks queued before it still
                // run. The lock is dropped before the task runs, which lets the task queue more.
                std::lock_guard lock(worker->mutex);
                if (!worker->tasks.empty()) {
                    task = std::move(worker->tasks.front());
                    worker->tasks.pop_front();
                } else if (worker->quit) {
                    return;
                }
            }
            if (task) {
                task();
                continue;
            }
            worker->epoch.wait(epoch, std::memory_order_acquire);
        }
    });
    worker->id = worker->thread.get_id();
}

LMAudioGraph::~LMAudioGraph()
{
    // Runs on the worker, which must therefore still be alive; the worker is told to quit
    // afterwards. Since it is then joined, the graph must not be destroyed on its own processing
    // thread.
    stop();
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->quit = true;
    }
    m_worker->wake();
    m_worker->thread.join();

    std::vector<std::shared_ptr<LMInOutAudioNode>> nodes;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out so that the references held here are dropped after the lock is released.
        nodes.swap(m_nodes);
    }
    {
        std::lock_guard lock(connectionMutex());
        for (auto &node : nodes)
            node->_graph.store(nullptr, std::memory_order_release);
    }
    delete m_pendingPlan.exchange(nullptr);
    reapRetiredPlans();
    if (m_currentPlan) {
        // Nodes can outlive the graph, and their target pointers lead into the plan about to be
        // deleted.
        for (auto &node : m_currentPlan->nodes)
            node->m_renderTargets = nullptr;
        delete m_currentPlan;
        m_currentPlan = nullptr;
    }
}

void LMAudioGraph::setDefaultVirtualClock(std::shared_ptr<LMVirtualClock> clock)
{
    std::lock_guard lock(g_defaultClockMutex);
    g_defaultClock = std::move(clock);
}

std::shared_ptr<LMVirtualClock> LMAudioGraph::defaultVirtualClock()
{
    std::lock_guard lock(g_defaultClockMutex);
    return g_defaultClock;
}

void LMAudioGraph::setVirtualClock(std::shared_ptr<LMVirtualClock> clock)
{
    // The render loop reads the clock without a lock, so it has to stay the same for a whole run.
    FN_ASSERT(!isRunning(), "the clock of a running graph cannot change");
    m_virtualClock = std::move(clock);
}

void LMAudioGraph::setFramesPerCycle(uint32_t frames)
{
    FN_PARAMETER_ASSERT(frames > 0 && frames <= 16384);
    // Nodes are prepared for this size and the render thread derives its period from it once, at
    // its start.
    FN_ASSERT(!isRunning(), "the cycle size of a running graph cannot change");
    m_framesPerCycle = frames;
}

void LMAudioGraph::setTimerCatchUpSeconds(double seconds)
{
    FN_PARAMETER_ASSERT(seconds >= 0 && seconds <= 10);
    FN_ASSERT(!isRunning(), "the catch-up of a running graph cannot change");
    m_timerCatchUpSeconds = seconds;
}

bool LMAudioGraph::isRenderThread() const
{
    return std::this_thread::get_id() == m_renderThread->id.load(std::memory_order_acquire);
}

bool LMAudioGraph::isProcessingThread() const
{
    return std::this_thread::get_id() == m_worker->id;
}

// Runs the block on the processing thread, in queue order, and with wait returns after it is done.
// A caller that waits must not hold a lock the block or an earlier task needs; addNode drops the
// model lock before its call for this reason.
void LMAudioGraph::runOnProcessingThread(std::function<void()> block, bool wait)
{
    if (isProcessingThread()) {
        // Already here: run in order with whatever is running now.
        if (wait) {
            // Queuing and waiting here would wait for this very thread, so the block runs nested
            // in the current task.
            block();
        } else {
            // No wake is needed: the worker looks at the queue again before it sleeps.
            std::lock_guard lock(m_worker->mutex);
            m_worker->tasks.push_back(std::move(block));
        }
        return;
    }
    // The processing thread itself waits for the render thread, in stop and waitForPlan, so
    // waiting the other way could leave both stuck.
    FN_ASSERT(!(wait && isRenderThread()), "the render thread must not wait for the processing thread");
    if (!wait) {
        {
            std::lock_guard lock(m_worker->mutex);
            m_worker->tasks.push_back(std::move(block));
        }
        m_worker->wake();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCondition;
    bool done = false;
    {
        std::lock_guard lock(m_worker->mutex);
        // The captured locals stay alive because the caller sleeps until done is set. Notifying
        // under the lock keeps the caller from returning, and destroying the condition variable,
        // before the notification is over.
        m_worker->tasks.push_back([&] {
            block();
            std::lock_guard doneLock(doneMutex);
            done = true;
            doneCondition.notify_one();
        });
    }
    m_worker->wake();
    std::unique_lock doneLock(doneMutex);
    doneCondition.wait(doneLock, [&] { return done; });
}

// ---------------------------------------------------------------------------------------------
// Model

std::vector<std::shared_ptr<LMInOutAudioNode>> LMAudioGraph::nodes() const
{
    std::lock_guard lock(m_mutex);
    return m_nodes;
}

std::shared_ptr<LMInOutAudioNode> LMAudioGraph::nodeForSerial(uint64_t serial) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &node : m_nodes)
        if (node->serial() == serial)
            return node;
    return nullptr;
}

// Ownership is recorded at once on the calling thread, then the node is started and planned on the
// processing thread. Adding a node again to the same graph does nothing.
void LMAudioGraph::addNode(const std::shared_ptr<LMInOutAudioNode> &node)
{
    FN_PARAMETER_ASSERT(node != nullptr);
    {
        std::lock_guard lock(m_mutex);
        LMAudioGraph *owner = node->graph();
        if (owner == this)
            return;
        FN_ASSERT(owner == nullptr, "the node belongs to another graph");
        m_nodes.push_back(node);
        node->_graph.store(this, std::memory_order_release);
    }
    runOnProcessingThread([this, node] {
        // rebuildPlan takes this lock again, so it must be one that its holder can lock
        // repeatedly.
        std::lock_guard lock(m_mutex);
        // The node may have been removed between the two steps.
        if (node->graph() != this)
            return;
        if (isRunning())
            startNodeLocked(node);
        rebuildPlan();
    }, true);
}

void LMAudioGraph::removeNode(const std::shared_ptr<LMInOutAudioNode> &node)
{
    removeNode(node.get());
}

// Drops the node from the model, unlinks it, waits until the render thread has let go of it, and
// then stops it. When the call returns, no cycle renders the node for this graph.
void LMAudioGraph::removeNode(LMInOutAudioNode *raw)
{
    if (!raw)
        return;
    std::shared_ptr<LMInOutAudioNode> node;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_nodes.begin(), m_nodes.end(), [raw](const auto &n) { return n.get() == raw; });
        if (it == m_nodes.end())
            return;
        node = *it;
        m_nodes.erase(it);
    }
    {
        // Each link is stored at both ends, in the source's targets and in the target's sources,
        // and both must go together.
        std::lock_guard lock(connectionMutex());
        for (LMAudioInput *target : node->m_output.m_targets) {
            auto &sources = target->m_sources;
            sources.erase(std::remove(sources.begin(), sources.end(), node.get()), sources.end());
        }
        node->m_output.m_targets.clear();
        for (LMInOutAudioNode *source : node->m_input.m_sources) {
            auto &targets = source->m_output.m_targets;
            targets.erase(std::remove(targets.begin(), targets.end(), node->input()), targets.end());
        }
        node->m_input.m_sources.clear();
    }
    runOnProcessingThread([this, node] {
        const uint64_t generation = rebuildPlan();
        waitForPlan(generation);
        // The flag is looked at here rather than earlier, because an addNode still queued at the
        // time of the erase may have started the node since.
        if (node->started())
            stopNodeOnProcessingThread(node, false, std::nullopt);
        // Cleared last, so the node still belongs to this graph during didStop and another graph
        // cannot take it before then.
        node->_graph.store(nullptr, std::memory_order_release);
    }, true);
}

// The first audio source with a preference wins, then the first node of another kind, then the
// default: a source asking for 44100 beats a sink asking for 48000 even if the sink was added
// first. The caller holds the model lock.
double LMAudioGraph::chooseRate() const
{
    for (const auto &node : m_nodes)
        if (node->isAudioSource() && node->preferredRate() > 0)
            return node->preferredRate();
    for (const auto &node : m_nodes)
        if (node->preferredRate() > 0)
            return node->preferredRate();
    return kDefaultRate;
}

void LMAudioGraph::startNodeLocked(const std::shared_ptr<LMInOutAudioNode> &node)
{
    if (node->started())
        return;
    const double rate = sampleRate();
    node->m_renderRate = rate;
    node->m_framesPerCycle = m_framesPerCycle;
    node->prepareForRendering(rate, m_framesPerCycle);
    node->willStart();
    // Set last because rebuildPlan takes in only started nodes: rendering cannot reach a node that
    // is not prepared. The caller rebuilds the plan afterwards.
    node->_started.store(true, std::memory_order_release);
}

void LMAudioGraph::stopNodeOnProcessingThread(const std::shared_ptr<LMInOutAudioNode> &node, bool notify,
                                              const ErrorOr &error)
{
    bool wasStarted = false;
    {
        std::lock_guard lock(m_mutex);
        // The exchange lets one caller see true, so didStop runs once per start. The lock is
        // released before the wait and before didStop.
        wasStarted = node->_started.exchange(false, std::memory_order_acq_rel);
    }
    if (wasStarted) {
        // Out of the render plan first: didStop may free what rendering uses.
        const uint64_t generation = rebuildPlan();
        waitForPlan(generation);
        node->didStop();
    }
    if (notify && wasStarted)
        node->postDidStop(error);
}

void LMAudioGraph::restartNode(const std::shared_ptr<LMInOutAudioNode> &node)
{
    if (node->graph() != this || !isRunning())
        return;
    stopNodeOnProcessingThread(node, false, std::nullopt);
    std::lock_guard lock(m_mutex);
    // Checked again because the lock was not held while the node stopped; the graph may have
    // stopped or lost the node since.
    if (node->graph() != this || !isRunning())
        return;
    startNodeLocked(node);
    rebuildPlan();
}

// ---------------------------------------------------------------------------------------------
// Plans

uint64_t LMAudioGraph::rebuildPlan()
{
    // Takes a snapshot of the started nodes and their links. The returned generation goes to
    // waitForPlan when the caller needs the plan to be in force before it goes on.
    std::lock_guard lock(m_mutex);
    auto *plan = new RenderPlan;
    plan->generation = m_nextGeneration++;
    std::unordered_map<LMInOutAudioNode *, size_t> index;
    for (const auto &node : m_nodes) {
        if (!node->started())
            continue;
        index.emplace(node.get(), plan->nodes.size());
        plan->nodes.push_back(node);
    }
    plan->targets.resize(plan->nodes.size());
    {
        std::lock_guard connections(connectionMutex());
        for (size_t i = 0; i < plan->nodes.size(); ++i) {
            for (LMAudioInput *input : plan->nodes[i]->m_output.m_targets) {
                // Links to nodes outside the plan, such as ones not started, are left out, so a
                // cycle does not push audio into them.
                if (index.count(input->node()))
                    plan->targets[i].push_back({input->node(), input});
            }
        }
    }
    for (const auto &node : plan->nodes)
        if (node->isAudioSource())
            plan->sources.push_back(node.get());

    const uint64_t generation = plan->generation;
    // While the render thread is active it alone may touch the current plan, so the new one goes
    // through the pending slot. Otherwise the plan is switched right here.
    if (m_renderThread->active) {
        // The render thread picks it up at its next look; a plan it never saw is ours to free.
        delete m_pendingPlan.exchange(plan, std::memory_order_acq_rel);
        reapRetiredPlans();
        wakeRenderThread();
    } else {
        installPlanNow(plan);
    }
    return generation;
}

LMAudioGraph::RenderPlan *LMAudioGraph::switchToPlan(RenderPlan *plan)
{
    RenderPlan *old = m_currentPlan;
    // The old pointers are cleared before the new ones are set. In the other order a node in both
    // plans would end up without targets.
    if (old)
        for (auto &node : old->nodes)
            node->m_renderTargets = nullptr;
    for (size_t i = 0; i < plan->nodes.size(); ++i)
        plan->nodes[i]->m_renderTargets = &plan->targets[i];
    m_currentPlan = plan;
    // Handed back rather than deleted, because the render thread must not free memory.
    return old;
}

void LMAudioGraph::installPlanNow(RenderPlan *plan)
{
    // Meant for times without a render thread: nothing else may be reading the current plan.
    delete switchToPlan(plan);
    m_appliedGeneration.store(plan->generation, std::memory_order_release);
}

void LMAudioGraph::waitForPlan(uint64_t generation)
{
    // Without a running render thread plans are installed directly, and the render thread would be
    // waiting for itself.
    if (!isRunning() || isRenderThread())
        return;
    // The render thread takes a plan only between cycles, so once it has taken this one no cycle
    // uses what the plan left out. However long a cycle takes (a node held up on the render
    // thread), going on before that would let the caller stop or free a node while it renders:
    // wait, and say so once when it is unusually long.
    const auto slow = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool reported = false;
    // A later plan satisfies the wait too: if 8 replaces 7 while it is pending, the applied
    // generation goes from 6 to 8 and a caller waiting for 7 goes on.
    while (m_appliedGeneration.load(std::memory_order_acquire) < generation) {
        if (!reported && std::chrono::steady_clock::now() > slow) {
            std::fprintf(stderr, "LMAudioGraph: the render thread has not taken a new plan for 2 s; still waiting\n");
            reported = true;
        }
        // The render thread may be asleep until its next deadline, or without one under a virtual
        // clock.
        wakeRenderThread();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void LMAudioGraph::reapRetiredPlans()
{
    // A retired plan may hold the last reference to a node, so node destructors can run here, away
    // from the render thread.
    for (auto &slot : m_retired)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

void LMAudioGraph::applyPendingPlan()
{
    // Render thread. Swap only when there is a slot to hand the old plan back in.
    if (!m_pendingPlan.load(std::memory_order_acquire))
        return;
    std::atomic<RenderPlan *> *slot = nullptr;
    for (auto &candidate : m_retired) {
        // Only the render thread fills these slots and other threads only empty them, so a slot
        // seen empty stays empty until the store below.
        if (!candidate.load(std::memory_order_relaxed)) {
            slot = &candidate;
            break;
        }
    }
    if (!slot)
        return;
    // Taken anew, since rebuildPlan may have put a newer plan there after the first look.
    RenderPlan *plan = m_pendingPlan.exchange(nullptr, std::memory_order_acq_rel);
    if (!plan)
        return;
    RenderPlan *old = switchToPlan(plan);
    if (old)
        slot->store(old, std::memory_order_release);
    // Published last: a waiter that sees this generation knows the switch is complete and the old
    // plan out of use.
    m_appliedGeneration.store(plan->generation, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Events from the render thread

bool LMAudioGraph::postRenderEvent(uint64_t serial, int event)
{
    // For the render thread, the ring's one producer. With 256 events waiting the push fails and
    // the event is not queued, which the caller learns from the answer.
    if (!m_mailbox->push({serial, event}))
        return false;
    m_worker->wake();
    return true;
}

void LMAudioGraph::deliverRenderEvents()
{
    Mailbox::Event event;
    while (m_mailbox->pop(event)) {
        // Events name nodes by serial number, so one for a node removed in the meantime finds
        // nothing and is dropped. The shared pointer keeps a found node alive during the call.
        if (auto node = nodeForSerial(event.serial))
            node->handleRenderEvent(event.event);
    }
}

// ---------------------------------------------------------------------------------------------
// Running

void LMAudioGraph::start()
{
    // Everything below holds the model lock on the processing thread, and the caller waits for it.
    // A second start does nothing.
    runOnProcessingThread([this] {
        std::lock_guard lock(m_mutex);
        if (isRunning())
            return;
        // Chosen before the nodes start, as startNodeLocked hands this rate to them, and kept for
        // the run even if nodes are added later.
        m_rate.store(chooseRate(), std::memory_order_release);
        m_sampleTime.store(0, std::memory_order_release);
        m_cyclesRendered.store(0, std::memory_order_release);
        m_outputAlignment.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
        m_outputAlignmentLead.store(nullptr, std::memory_order_release);
        m_virtualGranted.store(0, std::memory_order_release);
        // Iterates over a copy, so the loop stays valid if starting a node changes the list.
        for (const auto &node : std::vector(m_nodes))
            if (node->graph() == this)
                startNodeLocked(node);
        rebuildPlan(); // installed at once: the render thread does not exist yet

        RenderThread *thread = m_renderThread.get();
        // Drops posts left from the time without a render thread.
        while (sem_trywait(&thread->semaphore) == 0) {
        }
        thread->quit.store(false, std::memory_order_release);
        thread->active = true;
        std::atomic<bool> ready{false};
        try {
            thread->thread = std::thread([this, thread, &ready] {
                thread->id.store(std::this_thread::get_id(), std::memory_order_release);
                ready.store(true, std::memory_order_release);
                ready.notify_one();
                renderThreadMain();
            });
        } catch (const std::system_error &failure) {
            // No thread to render on (the system is out of threads): the graph does not run.
            thread->active = false;
            // Undoes the starts. With active false each rebuilt plan is installed at once, so a
            // node is out of the plan before its didStop.
            for (const auto &node : std::vector(m_nodes))
                if (node->_started.exchange(false, std::memory_order_acq_rel)) {
                    rebuildPlan();
                    node->didStop();
                }
            rebuildPlan();
            const Error error = LMKitError(LMKitErrorStreamFailed, QStringLiteral("The audio graph cannot start."),
                                           QString::fromLocal8Bit(failure.what()));
            LMAudioGraphDelegate *delegate = m_delegate;
            // The report runs later on the main queue, and the delegate is called only if m_alive
            // still has an owner then.
            std::weak_ptr<bool> alive = m_alive;
            if (delegate)
                DispatchQueue::main().async([delegate, alive, error] {
                    if (alive.lock())
                        delegate->reportGraphError(error);
                });
            return;
        }
        // Waits until the new thread has stored its id, so isRenderThread can be relied on once
        // the graph counts as running.
        ready.wait(false);
        m_running.store(true, std::memory_order_release);
        if (m_virtualClock)
            m_virtualClock->attach(this);
    }, true);
}

void LMAudioGraph::stop()
{
    // Joins the render thread before stopping any node, so no cycle can run during a didStop. A
    // second stop does nothing.
    runOnProcessingThread([this] {
        std::unique_lock lock(m_mutex);
        if (!isRunning())
            return;
        m_running.store(false, std::memory_order_release);
        if (m_virtualClock)
            m_virtualClock->detach(this);
        // Set before the post, so that the thread sees it when the post wakes it.
        m_renderThread->quit.store(true, std::memory_order_release);
        sem_post(&m_renderThread->semaphore);
        // The model lock is held during the join, so code that renders must not wait for that
        // lock.
        m_renderThread->thread.join();
        m_renderThread->id.store(std::thread::id(), std::memory_order_release);
        m_renderThread->active = false;
        // The render thread is gone: its plans are ours again.
        RenderPlan *pending = m_pendingPlan.exchange(nullptr);
        // Installed rather than thrown away, which brings the current plan and the applied
        // generation up to date.
        if (pending)
            installPlanNow(pending);
        reapRetiredPlans();

        std::vector<std::shared_ptr<LMInOutAudioNode>> nodes = m_nodes;
        // Nodes stop in the reverse of the order they were added, each taken out of the plan
        // first.
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            if ((*it)->_started.exchange(false, std::memory_order_acq_rel)) {
                rebuildPlan();
                (*it)->didStop();
            }
        }
        rebuildPlan();
    }, true);
}

void LMAudioGraph::wakeRenderThread()
{
    // sem_post is safe from any thread and never blocks.
    sem_post(&m_renderThread->semaphore);
}

void LMAudioGraph::registerClockSource(LMAudioClockSource *source, int priority)
{
    FN_PARAMETER_ASSERT(source != nullptr);
    std::lock_guard lock(m_clockMutex);
    // A source registered again keeps its first priority and place.
    for (auto &entry : m_clockSources)
        if (entry.source == source)
            return;
    m_clockSources.push_back({source, priority});
    // Highest priority first; among equals the earliest.
    std::stable_sort(m_clockSources.begin(), m_clockSources.end(),
                     [](const ClockEntry &a, const ClockEntry &b) { return a.priority > b.priority; });
    // An output (20) takes over from a capture (10) here; a source of lower priority leaves the
    // pacing as it is.
    m_clock.store(m_clockSources.front().source, std::memory_order_release);
    wakeRenderThread();
}

void LMAudioGraph::unregisterClockSource(LMAudioClockSource *source)
{
    {
        std::lock_guard lock(m_clockMutex);
        m_clockSources.erase(std::remove_if(m_clockSources.begin(), m_clockSources.end(),
                                            [source](const ClockEntry &e) { return e.source == source; }),
                             m_clockSources.end());
        m_clock.store(m_clockSources.empty() ? nullptr : m_clockSources.front().source, std::memory_order_release);
    }
    wakeRenderThread();
    // On the render thread the wait below would be for itself.
    if (isRenderThread())
        return;
    // The render thread may be inside the source right now. The caller may destroy the source
    // after this returns, so wait until it is no longer announced as in use.
    while (m_clockInUse.load(std::memory_order_acquire) == source)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

uint32_t LMAudioGraph::virtualCyclesReady()
{
    const uint64_t granted = m_virtualGranted.load(std::memory_order_acquire);
    const uint64_t done = m_cyclesRendered.load(std::memory_order_relaxed);
    // Both counts start at zero with the run: 10 granted and 7 rendered leave 3. The cap keeps the
    // difference within 32 bits.
    return granted > done ? uint32_t(std::min<uint64_t>(granted - done, 1u << 20)) : 0;
}

void LMAudioGraph::renderCycle()
{
    const uint32_t frames = m_framesPerCycle;
    const int64_t time = m_sampleTime.load(std::memory_order_relaxed);
    // Rendering starts at the sources, which all get the same sample time.
    if (RenderPlan *plan = m_currentPlan)
        for (LMInOutAudioNode *source : plan->sources)
            source->renderAudio(time, frames);
    // Advances after the sources have rendered: with 512 frames the cycles carry the times 0, 512,
    // 1024.
    m_sampleTime.store(time + frames, std::memory_order_release);
    m_cyclesRendered.fetch_add(1, std::memory_order_acq_rel);
}

// Each round takes a new plan if there is one, finds out how many cycles are ready, and renders
// them or sleeps. It sleeps on the semaphore so that new plans, clock changes and quitting can cut
// the sleep short.
void LMAudioGraph::renderThreadMain()
{
    ks_setThreadName(QStringLiteral("LMAudioGraph render"));
    FNThreadSetRealtime();
#if defined(__SSE__)
    // Flush denormals to zero: decaying filter states must not slow the render thread down.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    RenderThread *thread = m_renderThread.get();
    const double period = double(m_framesPerCycle) / sampleRate();
    // Timer pacing: cycles are due at base + n * period.
    bool timerRunning = false;
    double timerBase = 0;
    uint64_t timerCycles = 0;
    double lastProgress = seconds(monotonicNow());
    uint64_t clockProgress = 0;
    double stallAllowance = 4 * period;
    // Limits how many cycles run before the loop looks at the clock again; the rest are found
    // ready in the next round.
    constexpr uint32_t kMaxBurst = 16;
    // At 480 frames and 48000 Hz the period is 10 ms, so 0.5 s allows 50 cycles; a shorter setting
    // still allows 8.
    const uint64_t catchUpCycles = std::max<uint64_t>(8, uint64_t(m_timerCatchUpSeconds / period));

    while (!thread->quit.load(std::memory_order_acquire)) {
        // Several posts may have piled up; one look serves them all.
        while (sem_trywait(&thread->semaphore) == 0) {
        }
        applyPendingPlan();

        uint32_t ready = 0;
        bool timerMode = false;
        bool clockProgressed = false;
        LMAudioClockSource *clock = nullptr;
        if (m_virtualClock) {
            ready = virtualCyclesReady();
        } else {
            clock = m_clock.load(std::memory_order_acquire);
            if (clock) {
                // Announce the source, then look again: if it was unregistered between the two
                // loads it is not called. unregisterClockSource watches this announcement.
                m_clockInUse.store(clock, std::memory_order_seq_cst);
                if (m_clock.load(std::memory_order_seq_cst) == clock) {
                    ready = clock->cyclesReady(m_framesPerCycle);
                    stallAllowance = std::max(4 * period, clock->stallAllowanceSeconds());
                    const uint64_t progress = clock->progress();
                    clockProgressed = progress != clockProgress;
                    clockProgress = progress;
                }
                m_clockInUse.store(nullptr, std::memory_order_release);
                // When the source goes away the timer starts from a fresh base; the old one would
                // make all the time since look overdue.
                timerRunning = false;
            } else {
                timerMode = true;
            }
        }
        const double now = seconds(monotonicNow());
        if (clockProgressed)
            lastProgress = now;
        if (timerMode) {
            if (!timerRunning) {
                timerRunning = true;
                timerBase = now;
                timerCycles = 0;
            }
            // Counts the cycle due at the base itself: 25 ms after it, with a 10 ms period, 2 + 1
            // = 3 are due, and with one rendered two are ready.
            const uint64_t due = uint64_t((now - timerBase) / period) + 1;
            if (due > timerCycles + catchUpCycles) // held up longer than is caught up
                timerCycles = due - 1;
            ready = due > timerCycles ? uint32_t(due - timerCycles) : 0;
        }

        if (ready) {
            for (uint32_t i = 0; i < std::min(ready, kMaxBurst) && !thread->quit.load(std::memory_order_relaxed); ++i) {
                renderCycle();
                if (timerMode)
                    ++timerCycles;
                applyPendingPlan();
            }
            // Uses the time taken before the cycles ran, and goes round again without sleeping
            // because more may have come due.
            lastProgress = now;
            continue;
        }

        if (m_virtualClock) {
            // Needs no time limit: the semaphore was drained before the look at the grants, so a
            // post made since then ends this wait at once.
            sem_wait(&thread->semaphore);
            continue;
        }
        double wakeAt;
        if (timerMode) {
            // Computed from the base and not from now, so late wake-ups do not add up to a drift.
            wakeAt = timerBase + double(timerCycles) * period;
        } else {
            // A clock source that stalls (a device that stopped asking, and taking what it
            // holds) must not stop the graph: after the silence it is allowed (four periods at
            // least), render on the timer's beat until it comes back.
            wakeAt = std::max(lastProgress + stallAllowance, now + period);
            if (now >= lastProgress + stallAllowance) {
                renderCycle();
                // Places the next fallback cycle one period ahead: with now at 100 ms, 40 ms
                // allowed and a 10 ms period this gives 70, and 70 + 40 is 110.
                lastProgress = now - stallAllowance + period;
                continue;
            }
        }
        const timespec deadline = fromSeconds(wakeAt);
        // The result does not matter: after a post, a timeout or an interruption the loop works
        // out afresh what is due.
        sem_clockwait(&thread->semaphore, CLOCK_MONOTONIC, &deadline);
    }
}
