/*
 * Joins a device stream to the node that owns it, from a failure in the stream to the node's stop.
 * The failed callback finds the node again and hands it to the handler, which LMKStopNodeWith can
 * supply. That handler nests the stream's error in its own through LMKErrorWithUnderlying before
 * it stops the node.
 */
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKitError.h"

LMKAudioStreamCallbacks LMKStreamCallbacksForNode(LMInOutAudioNode &node,
                                                  std::function<void(LMInOutAudioNode &, const Error &)> onFailure)
{
    LMKAudioStreamCallbacks callbacks;
    // Looked up once, here: the wake callback keeps this pointer, so a node with no graph yet gets
    // a wake that does nothing, even after it joins one.
    LMAudioGraph *graph = node.graph();
    callbacks.wake = [graph] {
        if (graph)
            graph->wakeRenderThread();
    };
    // The node must already be held by a shared_ptr; otherwise this is empty and failures are
    // dropped silently.
    std::weak_ptr<LMInOutAudioNode> weak = node.weak_from_this();
    callbacks.failed = [weak, onFailure = std::move(onFailure)](const Error &reason) {
        if (auto strong = weak.lock())
            onFailure(*strong, reason);
    };
    return callbacks;
}

std::function<void(LMInOutAudioNode &, const Error &)> LMKStopNodeWith(Error error)
{
    return [error](LMInOutAudioNode &node, const Error &reason) {
        node.stopWithError(LMKErrorWithUnderlying(error, reason));
    };
}

Error LMKErrorWithUnderlying(Error error, const Error &underlying)
{
    if (!underlying.domain().isEmpty())
        error.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(underlying));
    return error;
}

Error LMKMissingDeviceError(const QString &name, bool isInput)
{
    const QString kind = isInput ? QStringLiteral("input") : QStringLiteral("output");
    return LMKitError(LMKitErrorDeviceNotFound, QStringLiteral("Missing Audio Device"),
                      name.isEmpty() ? QStringLiteral("There is no %1 device.").arg(kind)
                                     : QStringLiteral("The %1 device \"%2\" is not available.").arg(kind, name));
}
