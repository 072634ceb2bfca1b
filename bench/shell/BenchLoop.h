#pragma once
// What benches that drive the Qt event loop share: turning the loop until something has happened,
// and the CPU time the process has used.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <time.h>

#include <functional>

/// Turns the event loop until `done` holds or the time (milliseconds) has passed; answers `done`.
/// It polls: CPU measured meanwhile counts the polling too.
inline bool spinUntil(const std::function<bool()> &done, int milliseconds, int sliceMilliseconds = 20)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMilliseconds);
    return done();
}

inline double processCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
