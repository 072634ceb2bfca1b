/*
 * Records a sink's monitor as 16-bit stereo on a PulseAudio threaded mainloop and ties recorded
 * frame numbers to wall-clock times. The constructor connects and then leaves two flows running on
 * the loop's thread: a read callback that appends samples, and a timer that re-arms itself and
 * requests timing info, whose reply becomes a snapshot. The mainloop lock guards the PulseAudio
 * objects, while a separate mutex guards the samples and snapshots that callers read from other
 * threads. Stopping ends both flows but keeps what was collected, so results can still be queried
 * afterwards.
 */
#include "TimedMonitorRecorder.h"
#include "TestEnv.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pulsetest {

namespace {
constexpr double kRate = 44100.0;
}

TimedMonitorRecorder::TimedMonitorRecorder(const QString &sink)
{
    m_loop = pa_threaded_mainloop_new();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "zz sync recorder");
    // Wakes the wait below on each state change; without the signal the constructor would sleep
    // through the connection becoming ready.
    pa_context_set_state_callback(m_context, [](pa_context *, void *loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
    }, m_loop);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 || pa_threaded_mainloop_start(m_loop) < 0)
        return;
    pa_threaded_mainloop_lock(m_loop);
    // The state is tested again after each wake-up, and a failed or terminated context ends the
    // wait as well, leaving m_started false.
    while (pa_context_get_state(m_context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        pa_threaded_mainloop_wait(m_loop);
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        const pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 2};
        m_stream = pa_stream_new(m_context, "zz sync monitor", &format, nullptr);
        pa_stream_set_read_callback(m_stream, [](pa_stream *, size_t, void *self) {
            static_cast<TimedMonitorRecorder *>(self)->read();
        }, this);
        // Blocks of 10 ms: 441 frames, a whole number of microseconds, which keeps the sink's
        // clock close to real time (it counts each block's length in whole microseconds).
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(pa_usec_to_bytes(10000, &format))};
        const QByteArray source = (sink + QStringLiteral(".monitor")).toUtf8();
        // PA_STREAM_ADJUST_LATENCY makes the requested 10 ms fragment (441 frames of 4 bytes, 1764
        // bytes) count for the source's latency, and PA_STREAM_DONT_MOVE keeps the stream from
        // being moved to another source.
        m_started = pa_stream_connect_record(m_stream, source.constData(), &attr,
                                             pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) == 0;
        if (m_started) {
            m_snapshots.reserve(10000); // no allocation on the main loop's thread
            pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
            // Created without a time, the timer is idle until askForSnapshot arms it.
            m_timer = api->time_new(api, nullptr, [](pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
                static_cast<TimedMonitorRecorder *>(self)->askForSnapshot();
            }, this);
            // The snapshots are dated when their replies are read on this loop's thread, so a late
            // thread dates them late: the loop runs at the sound server's own real-time priority,
            // so that the load a test sets up moves what it measures, not the measure. Without
            // the right to it the loop runs as before, and the least of many snapshots still holds.
            pa_mainloop_api_once(api, [](pa_mainloop_api *, void *) {
                sched_param parameters{};
                parameters.sched_priority = testenv::kSoundServerRealTimePriority;
                ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &parameters);
            }, nullptr);
            // The lock is still held, so the stream cannot have become ready yet: this first call
            // just arms the timer.
            askForSnapshot();
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
}

TimedMonitorRecorder::~TimedMonitorRecorder()
{
    stop();
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
}

void TimedMonitorRecorder::stop()
{
    if (!m_loop)
        return;
    // Timer, stream and context go under the lock, so no callback can run with a half-released
    // object. The lock must be released before the loop is stopped, because stopping waits for a
    // thread that needs it. A second call finds the three pointers null.
    pa_threaded_mainloop_lock(m_loop);
    if (m_timer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_timer);
        m_timer = nullptr;
    }
    if (m_stream) {
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
}

std::vector<int16_t> TimedMonitorRecorder::samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

double TimedMonitorRecorder::timeOf(size_t frame, double window) const
{
    std::lock_guard lock(m_mutex);
    double played = std::numeric_limits<double>::infinity();
    // Each near snapshot is extended to the wanted frame at the nominal rate: with frame 43659
    // playing at time T, frame 44100 is dated T + 441 / 44100, or T + 0.01 s.
    for (const Snapshot &snapshot : m_snapshots)
        if (std::fabs(snapshot.playing - double(frame)) <= window * kRate)
            played = std::min(played, snapshot.when + (double(frame) - snapshot.playing) / kRate);
    return played;
}

size_t TimedMonitorRecorder::snapshots() const
{
    std::lock_guard lock(m_mutex);
    return m_snapshots.size();
}

void TimedMonitorRecorder::askForSnapshot()
{
    if (!m_stream)
        return;
    if (pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        if (pa_operation *operation = pa_stream_update_timing_info(m_stream, [](pa_stream *, int success, void *self) {
                if (success)
                    static_cast<TimedMonitorRecorder *>(self)->takeSnapshot();
            }, this))
            pa_operation_unref(operation);
    }
    // Re-armed whether or not the stream was ready, so the polling survives the time the stream
    // takes to connect.
    timeval next;
    pa_gettimeofday(&next);
    pa_timeval_add(&next, 20000);
    pa_threaded_mainloop_get_api(m_loop)->time_restart(m_timer, &next);
}

void TimedMonitorRecorder::takeSnapshot()
{
    const pa_timing_info *info = pa_stream_get_timing_info(m_stream);
    // Once the reserved capacity is full, further snapshots are dropped instead of growing the
    // vector; 10000 of them at 20 ms cover about 200 s.
    if (!info || info->write_index_corrupt || !info->synchronized_clocks || m_snapshots.size() == m_snapshots.capacity())
        return;
    // A frame is 4 bytes. A write index of 176400 is frame 44100; 10000 us still on the way add
    // 441, and a sink lead of 20000 us takes off 882, so frame 43659 is playing.
    const double taken = double(info->write_index) / 4.0 + double(info->source_usec) * 1e-6 * kRate;
    const double playing = taken - double(info->sink_usec) * 1e-6 * kRate;
    const double when = double(info->timestamp.tv_sec) + double(info->timestamp.tv_usec) * 1e-6;
    std::lock_guard lock(m_mutex);
    m_snapshots.push_back({playing, when});
}

void TimedMonitorRecorder::read()
{
    const void *data = nullptr;
    size_t length = 0;
    // Length is in bytes, hence the halving to samples. A hole has a length but no data; filling
    // it with zeros keeps frame numbers in step with the stream's write index.
    while (pa_stream_readable_size(m_stream) > 0 && pa_stream_peek(m_stream, &data, &length) == 0 && length > 0) {
        std::lock_guard lock(m_mutex);
        const auto *samples = static_cast<const int16_t *>(data);
        if (samples)
            m_samples.insert(m_samples.end(), samples, samples + length / 2);
        else
            m_samples.resize(m_samples.size() + length / 2, 0); // a hole the server reported
        pa_stream_drop(m_stream);
    }
}

} // namespace pulsetest
