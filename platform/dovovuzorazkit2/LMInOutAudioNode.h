#pragma once
/// A node of the audio graph with one input and one output. On its own it passes every buffer it
/// receives straight on (a jack). Nodes of our own derive from it and override the hooks below.
///
/// Threads: `willStart` and `didStop` run on the graph's processing thread (never the render
/// thread; they may allocate and block briefly); `processAudio` runs on the graph's render thread
/// and must neither allocate nor block; everything else may be called from any thread.

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "dovovuzorazkit2/LMAudioBufferPool.h"
#include "foundation/Error.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class LMAudioGraph;
class LMInOutAudioNode;

/// Posted on the main thread when a node stops by itself; object the node, user info "error"
/// (an `Error`) when it stopped because of one.
inline const QString LMAudioNodeDidStopNotification = QStringLiteral("LMAudioNodeDidStopNotification");

class LMAudioInput
{
public:
    LMInOutAudioNode *node() const { return m_node; }

private:
    friend class LMInOutAudioNode;
    friend class LMAudioOutput;
    friend class LMAudioGraph;
    explicit LMAudioInput(LMInOutAudioNode *node) : m_node(node) {}
    LMInOutAudioNode *m_node;
    std::vector<LMInOutAudioNode *> m_sources; // guarded by the connection lock
};

class LMAudioOutput
{
public:
    LMInOutAudioNode *node() const { return m_node; }
    /// Feeds this output to `input` too; one output may feed several inputs. A connection that
    /// would make a loop is a programming error.
    void connectToInput(LMAudioInput *input);

private:
    friend class LMInOutAudioNode;
    friend class LMAudioGraph;
    explicit LMAudioOutput(LMInOutAudioNode *node) : m_node(node) {}
    LMInOutAudioNode *m_node;
    std::vector<LMAudioInput *> m_targets; // guarded by the connection lock
};

class LMInOutAudioNode : public std::enable_shared_from_this<LMInOutAudioNode>
{
public:
    LMInOutAudioNode();
    virtual ~LMInOutAudioNode();
    LMInOutAudioNode(const LMInOutAudioNode &) = delete;
    LMInOutAudioNode &operator=(const LMInOutAudioNode &) = delete;

    LMAudioInput *input() { return &m_input; }
    LMAudioOutput *output() { return &m_output; }

    /// Whether the node runs: between its willStart and its didStop.
    bool started() const { return _started.load(std::memory_order_acquire); }
    /// The graph the node belongs to, or nullptr.
    LMAudioGraph *graph() const { return _graph.load(std::memory_order_acquire); }

    // ---- Overridables ----
    /// The graph starts the node (or adds it to a running graph). Processing thread.
    virtual void willStart() {}
    /// The node has stopped. Processing thread.
    virtual void didStop() {}
    /// The sample rate the node would like the graph to run at; 0 for no preference.
    virtual double preferredRate() const { return 0; }
    /// A buffer arrived at `input`. Render thread. The base passes it on (`writeAudio`).
    virtual void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input);

    // ---- Base calls ----
    /// Passes a buffer to every input this node's output feeds. Render thread.
    void writeAudio(const std::shared_ptr<LMAudioBuffer> &buffer);
    /// Stops and starts the node again (didStop, then willStart), when it is started.
    void restart();
    /// Stops the node; the graph then posts LMAudioNodeDidStopNotification with the error.
    void stopWithError(const ErrorOr &error);
    /// Runs `block` on the graph's processing thread (at once on the calling thread when the
    /// node has no graph), waiting for it when `wait` is set. With `started`, the node's started
    /// state as the block ran is stored there (only meaningful with `wait`).
    void processingThreadRunBlockOnGraph(std::function<void()> block, bool wait);
    void processingThreadRunBlockOnGraph(std::function<void()> block, bool wait, bool *started);

    /// A number that tells nodes apart for the life of the process.
    uint64_t serial() const { return m_serial; }

protected:
    /// A source node makes audio by itself (capture, devices, generators): the graph calls
    /// renderAudio once per cycle, in which the node writes its buffer with writeAudio.
    virtual bool isAudioSource() const { return false; }
    /// Render thread, sources only: make `frames` frames starting at graph time `sampleTime`.
    virtual void renderAudio(int64_t sampleTime, uint32_t frames) {}
    /// Processing thread, before willStart: make what rendering needs at this rate and cycle
    /// size (the base prepares the output buffers). Subclasses call the base.
    virtual void prepareForRendering(double rate, uint32_t framesPerCycle);
    /// Processing thread: an event that this node raised on the render thread (raiseEvent).
    virtual void handleRenderEvent(int event) {}

    /// Render thread: a buffer of this node's own to write into and pass on.
    std::shared_ptr<LMAudioBuffer> outputBuffer(uint32_t channels, uint32_t frames, int64_t sampleTime);
    /// Posts LMAudioNodeDidStopNotification for this node on the main thread (while it exists).
    void postDidStop(const ErrorOr &error);
    /// Render thread: asks for handleRenderEvent(event) on the processing thread. Never blocks
    /// or allocates; an event that does not fit in the graph's mailbox is dropped (answers false).
    bool raiseEvent(int event);

    /// The rate and cycle size the node was prepared for (0 before).
    double renderRate() const { return m_renderRate; }
    uint32_t framesPerCycle() const { return m_framesPerCycle; }

    std::atomic<bool> _started{false};
    std::atomic<LMAudioGraph *> _graph{nullptr};

private:
    friend class LMAudioGraph;
    friend class LMAudioOutput;

    struct RenderTarget {
        LMInOutAudioNode *node;
        LMAudioInput *input;
    };

    LMAudioInput m_input{this};
    LMAudioOutput m_output{this};
    const uint64_t m_serial;
    double m_renderRate = 0;
    uint32_t m_framesPerCycle = 0;
    // Render thread only.
    const std::vector<RenderTarget> *m_renderTargets = nullptr;
    LMAudioBufferPool m_pool;
};
