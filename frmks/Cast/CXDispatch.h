#pragma once
/// How the Cast framework hops between threads. Every public method reaches its object's queue
/// with `dispatch_sync_recursive`: from inside that queue the block runs inline, from outside the
/// caller waits, so a method called from its own queue never deadlocks. A queue counts as entered
/// while a block given to these helpers runs on it (marks do not nest: an inner enter of the same
/// queue clears the mark when it returns), and always on the queue's own thread.

#include "foundation/DispatchQueue.h"

#include <functional>
#include <mutex>

/// Marks the queue as entered by the calling thread, runs the block, clears the mark.
void dispatch_enter_recursive(DispatchQueue &queue, const std::function<void()> &block);
/// Runs the block inline when the caller is inside the queue, else synchronously on it.
void dispatch_sync_recursive(DispatchQueue &queue, const std::function<void()> &block);
/// Queues the block to run entered on the queue.
void dispatch_async_recursive(DispatchQueue &queue, std::function<void()> block);
/// The same once `seconds` have passed.
void dispatch_after_recursive(double seconds, DispatchQueue &queue, std::function<void()> block);
/// Runs the block holding the mutex.
void dispatch_locked(std::mutex &mutex, const std::function<void()> &block);
