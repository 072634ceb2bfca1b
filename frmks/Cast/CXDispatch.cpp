#include "Cast/CXDispatch.h"

#include <algorithm>
#include <vector>

namespace {

// The queues the calling thread has entered: a queue runs on one thread at a time, so the mark
// is the thread's own.
thread_local std::vector<const DispatchQueue *> enteredQueues;

bool isEntered(const DispatchQueue &queue)
{
    return std::find(enteredQueues.begin(), enteredQueues.end(), &queue) != enteredQueues.end();
}

} // namespace

void dispatch_enter_recursive(DispatchQueue &queue, const std::function<void()> &block)
{
    enteredQueues.push_back(&queue);
    block();
    enteredQueues.erase(std::remove(enteredQueues.begin(), enteredQueues.end(), &queue), enteredQueues.end());
}

void dispatch_sync_recursive(DispatchQueue &queue, const std::function<void()> &block)
{
    // Also inline on the queue's thread without a mark: a plain sync there would wait for itself.
    if (isEntered(queue) || queue.isCurrent()) {
        block();
        return;
    }
    queue.sync([&queue, &block] { dispatch_enter_recursive(queue, block); });
}

void dispatch_async_recursive(DispatchQueue &queue, std::function<void()> block)
{
    queue.async([&queue, block = std::move(block)] { dispatch_enter_recursive(queue, block); });
}

void dispatch_after_recursive(double seconds, DispatchQueue &queue, std::function<void()> block)
{
    queue.after(seconds, [&queue, block = std::move(block)] { dispatch_enter_recursive(queue, block); });
}

void dispatch_locked(std::mutex &mutex, const std::function<void()> &block)
{
    std::lock_guard lock(mutex);
    block();
}
