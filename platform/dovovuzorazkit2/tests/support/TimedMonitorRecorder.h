#pragma once
/// Records a sink's monitor with the sound server's client library, and asks the server for its
/// timing snapshots meanwhile. A null sink plays on its own clock and renders a block ahead of
/// it; the monitor passes each block on as it is rendered. A snapshot holds how much the stream
/// took in (its write index and what is still on the way to it) and how far the sink has rendered
/// ahead of playing (the monitor latency), taken together in the server's audio thread; the
/// frame playing then is what was taken in less that lead. The snapshot's time is read after it,
/// never before, so each snapshot dates a frame no earlier than it played; the least of many is
/// when it played, up to the shortest wake-up of the server's main thread.

#include <QString>

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace pulsetest {

class TimedMonitorRecorder
{
public:
    /// Records 44.1 kHz stereo from the monitor of `sink`.
    explicit TimedMonitorRecorder(const QString &sink);
    ~TimedMonitorRecorder();
    TimedMonitorRecorder(const TimedMonitorRecorder &) = delete;
    TimedMonitorRecorder &operator=(const TimedMonitorRecorder &) = delete;

    bool started() const { return m_started; }
    void stop();

    std::vector<int16_t> samples() const;
    /// When the recording's frame `frame` played (CLOCK_REALTIME seconds), by the earliest reading
    /// of the snapshots taken within `window` seconds of it: a null sink's clock runs off by as
    /// much as its blocks' lengths round to whole microseconds, and the sink takes back what it
    /// rendered ahead when a stream changes (a rewind) after the monitor passed it on, which
    /// leaves those frames twice in the recording. Infinity without a snapshot near it.
    ///
    /// The recording's frames play one after another at the sink's rate, so their times lie on a
    /// line but where a rewind or a hole breaks it; the snapshots only read that line, and they
    /// read it late when their reply is read late, or, under a heavy load, for up to a second at a
    /// time by milliseconds with not a frame added or taken away. A wider window rides out such a
    /// stretch, at the cost of a clock that runs off by tens of parts per million (tens of
    /// microseconds a second of window) and of taking a rewind in for longer.
    double timeOf(size_t frame, double window = 0.5) const;
    /// How many snapshots were taken.
    size_t snapshots() const;

private:
    /// Every 20 ms (on the main loop's thread, or under its lock).
    void askForSnapshot();
    void takeSnapshot();
    void read();

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_timer = nullptr;
    bool m_started = false;
    mutable std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    struct Snapshot
    {
        double playing; // the frame of the recording playing
        double when;    // when the snapshot was taken, or a little after (never before)
    };
    std::vector<Snapshot> m_snapshots;
};

} // namespace pulsetest
