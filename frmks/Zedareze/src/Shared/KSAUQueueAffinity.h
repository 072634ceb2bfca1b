#pragma once
/// Work that may already be running on the queue it is meant for. A caller counts as on a queue
/// when the queue it runs on carries the same label; a queue without a label is never the
/// caller's, so such work always goes through the queue.

#include "foundation/DispatchQueue.h"

#include <optional>
#include <type_traits>
#include <utility>

bool isDispatchedOnCurrentQueue(const DispatchQueue &queue);

/// Runs the work at once when on the queue (no self-wait), else synchronously on it; answers
/// what the work answers.
template <class Work>
auto syncIfNeeded(DispatchQueue &queue, Work &&work) -> std::invoke_result_t<Work &>
{
    using Result = std::invoke_result_t<Work &>;
    if (isDispatchedOnCurrentQueue(queue))
        return work();
    if constexpr (std::is_void_v<Result>) {
        queue.sync([&] { work(); });
    } else {
        std::optional<Result> result;
        queue.sync([&] { result.emplace(work()); });
        // A queue that is being closed drops the block: the work runs here instead of not at all.
        if (!result)
            result.emplace(work());
        return std::move(*result);
    }
}

/// Runs the work at once when on the queue, else queues it.
void asyncIfNeeded(DispatchQueue &queue, DispatchQueue::Block work);
