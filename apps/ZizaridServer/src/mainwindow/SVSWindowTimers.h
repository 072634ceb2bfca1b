#pragma once
/// How the main window's controls schedule their timers: the window's delayed pop-up and artwork
/// clearing, the spinner's ticks. By default timers of the run loop; tests put a clock of their
/// own here.

#include "foundation/Timer.h"

#include <functional>
#include <memory>

/// Runs `fire` after `seconds` (and every `seconds` after that when `repeats`) until the timer
/// answered is invalidated.
using SVSTimerScheduler =
    std::function<std::shared_ptr<Timer>(double seconds, bool repeats, std::function<void()> fire)>;

inline SVSTimerScheduler SVSRunLoopTimerScheduler()
{
    return [](double seconds, bool repeats, std::function<void()> fire) {
        return Timer::scheduledTimer(seconds, repeats, [fire = std::move(fire)](Timer &) { fire(); });
    };
}
