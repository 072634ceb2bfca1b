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
    const uint32_t generation = _generationCount->load();
    _queue->async([count = _generationCount, generation, block = std::move(block)] {
        if (count->load() == generation)
            block();
    });
}

void CWCommandThread::removeAllPendingCommands()
{
    _generationCount->fetch_add(1);
}
