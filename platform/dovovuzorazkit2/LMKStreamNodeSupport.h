#pragma once
/// What the nodes that own device streams (device input and output, capture) share: the stream's
/// callbacks wired to the node, and the errors they stop with.

#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKAudioBackend.h"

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
