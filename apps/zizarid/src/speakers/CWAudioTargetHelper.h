#pragma once
/// Drives a captured application that needs extra cooperation while it is captured. Helpers are
/// made when the source first takes hold of the application's audio and live until the source
/// stops. No application here needs one yet: the base answers none and does nothing.

#include <QtGlobal>

#include <memory>

class CWAudioTarget;

class CWAudioTargetHelper
{
public:
    virtual ~CWAudioTargetHelper() = default;
    /// The helper for the target's application running as `pid`; null when it needs none.
    static std::shared_ptr<CWAudioTargetHelper> helperForAudioTarget(const std::shared_ptr<CWAudioTarget> &target,
                                                                     qint64 pid);
    virtual void start() {}
    virtual void stop() {}
};
