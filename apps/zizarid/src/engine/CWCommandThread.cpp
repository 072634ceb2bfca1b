#include "engine/CWCommandThread.h"

CWCommandThread::CWCommandThread()
    : _queue(std::make_unique<DispatchQueue>(QStringLiteral("com.rizudoza.CWCommandThread")))
{
}

CWCommandThread::~CWCommandThread()
{
    removeAllPendingCommands();
    _queue.reset();
}

void CWCommandThread::addBlock(std::function<void()> block)
{
    addBlockForGeneration(_generationCount->load(), std::move(block));
}

void CWCommandThread::addBlockForGeneration(uint32_t generation, std::function<void()> block)
{
    // The block may run after this object is gone (its destructor lets the queue drain on its own
    // thread): it touches only what it holds.
    _queue->async([this, count = _generationCount, generation, block = std::move(block)] {
        if (count->load() != generation)
            return;
        m_runningGeneration = generation;
        block();
    });
}

void CWCommandThread::removeAllPendingCommands()
{
    _generationCount->fetch_add(1);
}
