#pragma once
/// What the nodes that own device streams (device input and output, capture) share: the stream's
/// callbacks wired to the node, and the errors they stop with.

#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKAudioBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>

/// Callbacks for a stream of `node`: its data wake the node's graph; a failure calls `onFailure`
/// with the node (while it exists) and the stream's error.
LMKAudioStreamCallbacks LMKStreamCallbacksForNode(LMInOutAudioNode &node,
                                                  std::function<void(LMInOutAudioNode &, const Error &)> onFailure);
/// A failure handler that stops the node with `error`, the stream's error underneath it.
std::function<void(LMInOutAudioNode &, const Error &)> LMKStopNodeWith(Error error);
/// `error` with `underlying` under NSUnderlyingErrorKey (nothing added when it has no domain).
Error LMKErrorWithUnderlying(Error error, const Error &underlying);
/// "Missing Audio Device" for the input or output device called `name` (none: there is none).
Error LMKMissingDeviceError(const QString &name, bool isInput);

/// The frames a capture node's streams threw away, summed over every stream it has had, for
/// anyone to read. Each stream keeps its own count; whoever holds the stream at the moment (the
/// render thread after a read, the owner once the render thread has let it go) brings the sum
/// up to date with it. Never blocks or allocates.
class LMKDiscardedFramesCounter
{
public:
    uint64_t total() const { return m_total.load(std::memory_order_relaxed); }
    /// Adds what a stream now counts beyond `seen` (what was taken of that stream before).
    void take(uint64_t streamCount, uint64_t &seen)
    {
        if (streamCount > seen) {
            m_total.fetch_add(streamCount - seen, std::memory_order_relaxed);
            seen = streamCount;
        }
    }

private:
    std::atomic<uint64_t> m_total{0};
};
