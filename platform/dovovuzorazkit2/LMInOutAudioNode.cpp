/*
 * Links nodes and pushes buffers through them by direct calls: writeAudio hands a buffer to each
 * render target's processAudio, which by default writes it on again. A connection is recorded at
 * both ends under the graph's connection mutex, while rendering walks a separate list of targets.
 * Restarts, stops and callers' blocks go to the processing thread when the node has a graph.
 */
#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"

#include <algorithm>

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}

LMInOutAudioNode::LMInOutAudioNode() : m_serial(g_nextSerial.fetch_add(1)) {}

LMInOutAudioNode::~LMInOutAudioNode()
{
    // Neighbours hold plain pointers to this node and its input, so both directions must be
    // unlinked or they would be left dangling.
    std::lock_guard lock(LMAudioGraph::connectionMutex());
    for (LMAudioInput *target : m_output.m_targets) {
        auto &sources = target->m_sources;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
    }
    for (LMInOutAudioNode *source : m_input.m_sources) {
        auto &targets = source->m_output.m_targets;
        targets.erase(std::remove(targets.begin(), targets.end(), &m_input), targets.end());
    }
}

void LMAudioOutput::connectToInput(LMAudioInput *input)
{
    FN_PARAMETER_ASSERT(input != nullptr);
    {
        std::lock_guard lock(LMAudioGraph::connectionMutex());
        if (std::find(m_targets.begin(), m_targets.end(), input) != m_targets.end())
            return;
        // If this node can already be reached from the input's node, the new link would close a
        // circle and writeAudio would recurse without end. The check comes before either list is
        // changed.
        FN_ASSERT(!LMAudioGraph::reaches(input->node(), m_node), "connecting these nodes would make a loop");
        m_targets.push_back(input);
        input->m_sources.push_back(m_node);
    }
    if (LMAudioGraph *graph = m_node->graph())
        graph->rebuildPlan();
}

void LMInOutAudioNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    writeAudio(buffer);
}

void LMInOutAudioNode::writeAudio(const std::shared_ptr<LMAudioBuffer> &buffer)
{
    const auto *targets = m_renderTargets;
    if (!targets || !buffer)
        return;
    // Every target gets the same buffer object, which is why a node that alters samples writes
    // into one from outputBuffer instead.
    for (const RenderTarget &target : *targets)
        target.node->processAudio(buffer, target.input);
}

void LMInOutAudioNode::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    m_pool.prepare(2, framesPerCycle, rate);
}

std::shared_ptr<LMAudioBuffer> LMInOutAudioNode::outputBuffer(uint32_t channels, uint32_t frames, int64_t sampleTime)
{
    return m_pool.obtain(channels, frames, m_renderRate, sampleTime);
}

bool LMInOutAudioNode::raiseEvent(int event)
{
    LMAudioGraph *graph = this->graph();
    return graph && graph->postRenderEvent(m_serial, event);
}

void LMInOutAudioNode::restart()
{
    LMAudioGraph *graph = this->graph();
    if (!graph)
        return;
    // Holding a shared pointer keeps the node alive until the block has run; it requires the node
    // to be owned by a shared_ptr.
    auto self = shared_from_this();
    graph->runOnProcessingThread([graph, self] { graph->restartNode(self); }, true);
}

void LMInOutAudioNode::stopWithError(const ErrorOr &error)
{
    LMAudioGraph *graph = this->graph();
    // Without a graph there is nothing to stop, so only the notification is posted.
    if (!graph) {
        postDidStop(error);
        return;
    }
    auto self = shared_from_this();
    graph->runOnProcessingThread([graph, self, error] { graph->stopNodeOnProcessingThread(self, true, error); },
                                 false);
}

void LMInOutAudioNode::postDidStop(const ErrorOr &error)
{
    // Held weakly, so a node freed before the main queue gets here is not kept alive and posts
    // nothing.
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    DispatchQueue::main().async([weak, error] {
        auto strong = weak.lock();
        if (!strong)
            return;
        QVariantMap info;
        if (error)
            info.insert(QStringLiteral("error"), QVariant::fromValue(*error));
        NotificationCenter::defaultCenter().postNotification(LMAudioNodeDidStopNotification, strong.get(), info);
    });
}

void LMInOutAudioNode::processingThreadRunBlockOnGraph(std::function<void()> block, bool wait)
{
    processingThreadRunBlockOnGraph(std::move(block), wait, nullptr);
}

// `started` receives the node's state just before the block runs, on the same thread. A call that
// does not wait on a graph leaves it unwritten.
void LMInOutAudioNode::processingThreadRunBlockOnGraph(std::function<void()> block, bool wait, bool *started)
{
    LMAudioGraph *graph = this->graph();
    if (!graph) {
        if (started)
            *started = this->started();
        block();
        return;
    }
    if (!wait) {
        graph->runOnProcessingThread(std::move(block), false);
        return;
    }
    // Capturing the block by reference relies on this call waiting until it has run.
    graph->runOnProcessingThread([this, &block, started] {
        if (started)
            *started = this->started();
        block();
    }, true);
}
