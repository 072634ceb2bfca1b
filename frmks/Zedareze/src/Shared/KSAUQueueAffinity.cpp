// Queue affinity by label, for work that the hosting code sends to its registration queue.

#include "Shared/KSAUQueueAffinity.h"

bool isDispatchedOnCurrentQueue(const DispatchQueue &queue)
{
    if (queue.label().isEmpty())
        return false;
    const QString current = DispatchQueue::currentQueueLabel();
    return !current.isEmpty() && current.toUtf8() == queue.label().toUtf8();
}

void asyncIfNeeded(DispatchQueue &queue, DispatchQueue::Block work)
{
    if (isDispatchedOnCurrentQueue(queue)) {
        work();
        return;
    }
    queue.async(std::move(work));
}
