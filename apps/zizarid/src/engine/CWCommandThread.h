#pragma once
/// A speaker's command thread: a serial queue ("com.rizudoza.CWCommandThread") on which its
/// blocking network steps run one after another. `removeAllPendingCommands` skips everything
/// queued so far without interrupting the command that is running; commands queued afterwards
/// run normally.

#include "foundation/DispatchQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class CWCommandThread
{
public:
    CWCommandThread();
    /// Skips the pending commands and lets the queue go. Called on the queue itself (a command
    /// dropping the last reference to the thread's owner), the queue finishes on its own.
    ~CWCommandThread();
    CWCommandThread(const CWCommandThread &) = delete;
    CWCommandThread &operator=(const CWCommandThread &) = delete;

    /// Runs the block on the queue, unless `removeAllPendingCommands` is called before its turn.
    void addBlock(std::function<void()> block);
    /// Runs the block only if the generation is still `generation` when its turn comes: a
    /// command that goes on from another one passes the generation that one was queued under
    /// (`runningGeneration`), so that nothing goes on from a command whose time has passed.
    void addBlockForGeneration(uint32_t generation, std::function<void()> block);

    /// Queues a message to the target, which is kept alive until the command has run or been
    /// skipped.
    template<typename T>
    void addCommandWithTarget(std::shared_ptr<T> target, void (T::*selector)())
    {
        addBlock([target = std::move(target), selector] { ((*target).*selector)(); });
    }
    template<typename T, typename Object>
    void addCommandWithTarget(std::shared_ptr<T> target, void (T::*selector)(Object), std::decay_t<Object> object)
    {
        addBlock([target = std::move(target), selector, object = std::move(object)] { ((*target).*selector)(object); });
    }

    /// Every command queued so far is skipped when its turn comes.
    void removeAllPendingCommands();

    /// Whether the caller runs on the command queue.
    bool isCurrent() const { return _queue && _queue->isCurrent(); }
    uint32_t generationCount() const { return _generationCount->load(); }
    /// The generation the running command was queued under. Only on the command queue.
    uint32_t runningGeneration() const { return m_runningGeneration; }
    /// Whether `removeAllPendingCommands` was called after the generation was current.
    bool isStale(uint32_t generation) const { return _generationCount->load() != generation; }

private:
    std::unique_ptr<DispatchQueue> _queue;
    // Shared with the queued blocks, which may run while the thread object is being destroyed.
    std::shared_ptr<std::atomic<uint32_t>> _generationCount = std::make_shared<std::atomic<uint32_t>>(0);
    // Written and read on the command queue only.
    uint32_t m_runningGeneration = 0;
};
