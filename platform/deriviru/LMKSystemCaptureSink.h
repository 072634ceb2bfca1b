#pragma once
/// The sink that system-wide capture records: a null sink of our own, made the server's default
/// while someone captures, with the streams that played on the previous default moved onto it.
/// Its monitor then carries everything the system plays, except what we play ourselves: our own
/// streams name their device and never move, so the computer's own output (fed from the graph)
/// does not loop back. The sink is marked so that the device lists leave it out and show the sink
/// it displaced as the default output. One per process, shared while anyone holds it; given
/// back, it restores the default and the moved streams and goes away. The sound server keeps a
/// module loaded by a client that has gone, so a process that dies holding the sink would leave the
/// desktop silent: a small watcher program (CaptureSinkWatcher, in the "deriviru" folder beside
/// this library) is started with each sink and restores the output once this process has ended
/// without giving it back. Sinks left behind all the same (the watcher killed too) are cleaned up
/// by the next acquire and at the application's launch.

#include "foundation/Error.h"
#include "virirez/FNLifeline.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class LMKSystemCaptureSink
{
public:
    /// The shared sink, made at `rate` when nobody holds it; nullptr with `error` on failure.
    static std::shared_ptr<LMKSystemCaptureSink> acquire(double rate, Error *error);
    ~LMKSystemCaptureSink();

    const QString &sinkName() const { return m_sinkName; }
    const QString &monitorName() const { return m_monitorName; }
    /// The default output it displaced (empty when there was none).
    const QString &displacedDefault() const { return m_displaced; }

    /// Lets the sink run once its monitor is recorded. It is made suspended: a sink that nobody
    /// has asked for a latency renders the server's longest (about 2 s) ahead as it starts, and
    /// the recording that comes after would get nothing until that time has passed, so that the
    /// first seconds of what plays would be lost. Run again, it starts its timing from the latency
    /// its streams and its recorder ask for. Harmless when it runs already.
    void startRendering();

    /// Removes capture sinks of processes that no longer run, restoring the output each displaced,
    /// and those of `endedOwner`: a process whose end the caller has seen, though it may not have
    /// been reaped yet.
    static void removeLeftovers(qint64 endedOwner = 0);

private:
    LMKSystemCaptureSink() = default;

    QString m_sinkName;
    QString m_monitorName;
    QString m_displaced;
    uint32_t m_module = 0xFFFFFFFFu;
    std::vector<std::pair<uint32_t, QString>> m_moved; // sink input, where it played before
    std::optional<FNLifeline> m_watcher;
};
