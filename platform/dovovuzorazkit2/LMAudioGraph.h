#pragma once
/// The audio graph: nodes joined output to input, rendered cycle by cycle on a real-time thread
/// of the graph's own. Each cycle every source node makes one buffer, which flows through the
/// connections at once. Topology changes (adding, removing, connecting) are prepared off the
/// render thread and handed to it in one atomic swap, so the render thread never blocks or
/// allocates for them; what it lets go of is freed off it. A node added while the graph runs is
/// started at once and gets audio from the next cycle.
///
/// The graph renders `framesPerCycle` frames a cycle at `sampleRate`, which is fixed at start:
/// the preferred rate of the first source node that has one, else of any node, else 44100.

#include "dovovuzorazkit2/LMAudioClockSource.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "foundation/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

class LMVirtualClock;

/// What the graph tells its owner.
class LMAudioGraphDelegate
{
public:
    virtual ~LMAudioGraphDelegate() = default;
    /// A failure of the graph itself (not of one node: nodes post LMAudioNodeDidStopNotification).
    /// Main thread.
    virtual void reportGraphError(const ErrorOr &error) {}
};

class LMAudioGraph
{
public:
    static constexpr uint32_t kDefaultFramesPerCycle = 512;
    static constexpr double kDefaultRate = 44100.0;

    explicit LMAudioGraph(LMAudioGraphDelegate *delegate = nullptr);
    ~LMAudioGraph();
    LMAudioGraph(const LMAudioGraph &) = delete;
    LMAudioGraph &operator=(const LMAudioGraph &) = delete;

    LMAudioGraphDelegate *delegate() const { return m_delegate; }

    /// Adds a node; in a running graph it is started before this returns. A node belongs to one
    /// graph at a time.
    void addNode(const std::shared_ptr<LMInOutAudioNode> &node);
    /// Removes a node with all its connections; when it was running it gets no audio after this
    /// returns and has been stopped (didStop). Returns only after any cycle that still used the
    /// node has ended, however long that takes.
    void removeNode(const std::shared_ptr<LMInOutAudioNode> &node);
    void removeNode(LMInOutAudioNode *node);
    std::vector<std::shared_ptr<LMInOutAudioNode>> nodes() const;

    /// Starts every node and the render thread; nothing when running.
    void start();
    /// Stops the render thread, after the cycle it is rendering, and every node; nothing when
    /// stopped.
    void stop();
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    /// Graph time of the cycle being rendered (or of the next one), in frames since start.
    int64_t sampleTime() const { return m_sampleTime.load(std::memory_order_acquire); }
    double sampleRate() const { return m_rate.load(std::memory_order_acquire); }
    uint32_t framesPerCycle() const { return m_framesPerCycle; }
    /// Only while stopped.
    void setFramesPerCycle(uint32_t frames);
    /// How long a graph paced by the timer may have been held up and still render every cycle it
    /// missed, in a burst; held up longer, it leaves the rest out and goes on from the present.
    /// Only while stopped.
    void setTimerCatchUpSeconds(double seconds);
    /// Cycles rendered since start.
    uint64_t cyclesRendered() const { return m_cyclesRendered.load(std::memory_order_acquire); }

    /// Paces the graph by a virtual clock instead of real time (deterministic tests); only while
    /// stopped. nullptr goes back to real time. New graphs take the default clock.
    void setVirtualClock(std::shared_ptr<LMVirtualClock> clock);
    static void setDefaultVirtualClock(std::shared_ptr<LMVirtualClock> clock);
    static std::shared_ptr<LMVirtualClock> defaultVirtualClock();
    bool usesVirtualClock() const { return m_virtualClock != nullptr; }

    // ---- For nodes and devices of this library ----
    /// Lets `source` pace the graph while it is the highest-priority one registered.
    void registerClockSource(LMAudioClockSource *source, int priority);
    /// Takes a clock source back; after this returns the render thread no longer calls it.
    void unregisterClockSource(LMAudioClockSource *source);
    /// Wakes the render thread to look at its clock (after a clock source has new cycles).
    /// Safe on any thread, the render thread included: never blocks or allocates.
    void wakeRenderThread();
    /// Whether the calling thread is this graph's render thread or processing thread.
    bool isRenderThread() const;
    bool isProcessingThread() const;
    /// Runs `block` on the processing thread; waits for it when `wait` is set (it runs at once
    /// when called on the processing thread itself).
    void runOnProcessingThread(std::function<void()> block, bool wait);
    /// Where the graph's device outputs line up, so that what the graph hands them at one moment
    /// sounds on all of them together: the steady-clock time (seconds) at which graph time 0
    /// sounds on an output, less that output's device latency. NaN until an output has measured
    /// it. One output leads: it sets the line-up from its own measurements (so the line-up
    /// follows its device's clock) and the others move to it; when it goes, the line-up measured
    /// on its stream goes too, and the next output to measure leads from where it plays (the
    /// others, lined up already, move nothing). Cleared at start. Render thread, but for letting
    /// go.
    double outputAlignment() const { return m_outputAlignment.load(std::memory_order_relaxed); }
    void setOutputAlignment(double seconds) { m_outputAlignment.store(seconds, std::memory_order_relaxed); }
    bool leadsOutputAlignment(const void *output) const
    {
        return m_outputAlignmentLead.load(std::memory_order_acquire) == output;
    }
    /// Makes `output` the lead when there is none; answers whether it leads.
    bool takeOutputAlignmentLead(const void *output)
    {
        const void *none = nullptr;
        return m_outputAlignmentLead.compare_exchange_strong(none, output, std::memory_order_acq_rel) || none == output;
    }
    /// Any thread: `output` no longer leads, and its line-up is forgotten (nothing when it does
    /// not lead). An output that stopped to move to another device would otherwise find its old
    /// stream's line-up when it starts again, off by however long the graph went without that
    /// stream, and move its new stream by as much: seconds of audio left out or of silence put in.
    void releaseOutputAlignmentLead(const void *output)
    {
        if (!leadsOutputAlignment(output))
            return;
        m_outputAlignment.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
        m_outputAlignmentLead.compare_exchange_strong(output, nullptr, std::memory_order_acq_rel);
    }

private:
    friend class LMInOutAudioNode;
    friend class LMAudioOutput;
    friend class LMVirtualClock;
    struct RenderPlan;
    struct Worker;
    struct Mailbox;

    void startNodeLocked(const std::shared_ptr<LMInOutAudioNode> &node);
    void stopNodeOnProcessingThread(const std::shared_ptr<LMInOutAudioNode> &node, bool notify, const ErrorOr &error);
    void restartNode(const std::shared_ptr<LMInOutAudioNode> &node);
    uint64_t rebuildPlan();
    /// Points the plan's nodes at their targets; answers the plan it replaces.
    RenderPlan *switchToPlan(RenderPlan *plan);
    void installPlanNow(RenderPlan *plan);
    void waitForPlan(uint64_t generation);
    void reapRetiredPlans();
    bool postRenderEvent(uint64_t serial, int event);
    void deliverRenderEvents();
    std::shared_ptr<LMInOutAudioNode> nodeForSerial(uint64_t serial) const;
    double chooseRate() const;

    void renderThreadMain();
    void applyPendingPlan();
    void renderCycle();
    uint32_t virtualCyclesReady();

    static std::mutex &connectionMutex();
    static bool reaches(LMInOutAudioNode *from, LMInOutAudioNode *to);

    LMAudioGraphDelegate *m_delegate;
    mutable std::recursive_mutex m_mutex; // the model: nodes, running state (never the render thread)
    std::vector<std::shared_ptr<LMInOutAudioNode>> m_nodes;
    std::atomic<bool> m_running{false};
    std::atomic<double> m_rate{kDefaultRate};
    uint32_t m_framesPerCycle = kDefaultFramesPerCycle;
    /// Cycles the timer catches up after a hold-up; 0: eight cycles (a null output only moves meters).
    double m_timerCatchUpSeconds = 0;
    std::atomic<int64_t> m_sampleTime{0};
    std::atomic<uint64_t> m_cyclesRendered{0};
    std::atomic<double> m_outputAlignment{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<const void *> m_outputAlignmentLead{nullptr};

    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<Mailbox> m_mailbox;

    // Plans: the render thread's current one, the next one, and the ones it let go of.
    RenderPlan *m_currentPlan = nullptr; // render thread (or the owner while not running)
    std::atomic<RenderPlan *> m_pendingPlan{nullptr};
    uint64_t m_nextGeneration = 1;
    std::atomic<uint64_t> m_appliedGeneration{0};
    static constexpr size_t kRetiredSlots = 64;
    std::atomic<RenderPlan *> m_retired[kRetiredSlots] = {};

    // Clocking.
    struct ClockEntry {
        LMAudioClockSource *source;
        int priority;
    };
    std::mutex m_clockMutex;
    std::vector<ClockEntry> m_clockSources;
    std::atomic<LMAudioClockSource *> m_clock{nullptr};
    std::atomic<LMAudioClockSource *> m_clockInUse{nullptr};
    std::shared_ptr<LMVirtualClock> m_virtualClock;
    std::atomic<uint64_t> m_virtualGranted{0};

    struct RenderThread;
    std::unique_ptr<RenderThread> m_renderThread;
    // Gone with the graph: work queued for later checks it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
