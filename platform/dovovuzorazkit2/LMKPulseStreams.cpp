#include "dovovuzorazkit2/LMKPulseStreams.h"

#include "dovovuzorazkit2/LMKPulseContext.h"
#include "dovovuzorazkit2/LMKitError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/time.h>

namespace {
double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Error serverError(const QString &what, int code)
{
    return LMKitError(code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_CONNECTIONTERMINATED
                          ? LMKitErrorSoundServerUnavailable
                          : LMKitErrorStreamFailed,
                      what, QString::fromUtf8(pa_strerror(code)));
}

pa_sample_spec sampleSpec(const LMKPulseStreamOptions &o)
{
    pa_sample_spec sampleFormat;
    sampleFormat.format = PA_SAMPLE_FLOAT32NE;
    sampleFormat.rate = uint32_t(std::lround(o.rate));
    sampleFormat.channels = uint8_t(o.channels);
    return sampleFormat;
}

/// Lock held. A stream on the shared context, or nullptr with `error` set.
pa_stream *newStream(const LMKPulseStreamOptions &o, Error *error)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    if (!pulse.isReady()) {
        if (error)
            *error = LMKitError(LMKitErrorSoundServerUnavailable, QStringLiteral("The sound server is not available."));
        return nullptr;
    }
    const pa_sample_spec sampleFormat = sampleSpec(o);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream *stream = pa_stream_new(pulse.context(), o.name.toUtf8().constData(), &sampleFormat, &map);
    if (!stream && error)
        *error = serverError(QStringLiteral("Cannot make an audio stream."), pa_context_errno(pulse.context()));
    return stream;
}

void closeStream(pa_stream *stream)
{
    // Lock held: after this no callback of ours runs for the stream.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
    pa_stream_set_started_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY || pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

const char *deviceName(const QByteArray &utf8)
{
    return utf8.isEmpty() ? nullptr : utf8.constData();
}

/// Buffer sizes in bytes; the server chooses what is left at -1.
pa_buffer_attr bufferAttributes(uint32_t tlength, uint32_t fragsize, uint32_t minreq = uint32_t(-1))
{
    return pa_buffer_attr{uint32_t(-1), tlength, uint32_t(-1), minreq, fragsize};
}

/// Main-loop thread: a stream that ended without our asking reports it, once. `what` names the
/// device as %1; the text is built only then, since this thread also serves the audio callbacks.
void reportUnexpectedEnd(pa_stream *stream, bool &closing, const LMKAudioStreamCallbacks &callbacks, const char *what,
                         const QString &device)
{
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if ((state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) || closing)
        return;
    closing = true;
    const int code = pa_context_errno(pa_stream_get_context(stream));
    if (callbacks.failed)
        callbacks.failed(serverError(QString::fromUtf8(what).arg(device), code ? code : PA_ERR_KILLED));
}

/// Lock held. A stream with its callbacks, connected for playback or recording as `attr` says;
/// nullptr with `error` set when the server refuses.
pa_stream *connectStream(const LMKPulseStreamOptions &o, bool playback, const pa_buffer_attr &attr,
                         pa_stream_notify_cb_t state, pa_stream_request_cb_t data, void *userdata, Error *error)
{
    pa_stream *stream = newStream(o, error);
    if (!stream)
        return nullptr;
    pa_stream_set_state_callback(stream, state, userdata);
    if (playback)
        pa_stream_set_write_callback(stream, data, userdata);
    else
        pa_stream_set_read_callback(stream, data, userdata);
    if (!playback && o.monitorSinkInput != PA_INVALID_INDEX)
        pa_stream_set_monitor_stream(stream, o.monitorSinkInput);
    const QByteArray device = o.device.toUtf8();
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
    const int result = playback ? pa_stream_connect_playback(stream, deviceName(device), &attr, flags, nullptr, nullptr)
                                : pa_stream_connect_record(stream, deviceName(device), &attr, flags);
    if (result < 0) {
        if (error)
            *error = serverError(QStringLiteral("Cannot %1 \"%2\".")
                                     .arg(playback ? QStringLiteral("play on") : QStringLiteral("record from"), o.device),
                                 pa_context_errno(LMKPulseContext::shared().context()));
        closeStream(stream);
        return nullptr;
    }
    return stream;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Playback

LMKPulseOutputStream::LMKPulseOutputStream(const LMKPulseStreamOptions &options, LMKAudioStreamCallbacks callbacks)
    : m_options(options), m_callbacks(std::move(callbacks)), m_frameBytes(uint32_t(sizeof(float) * options.channels)),
      m_ring(options.channels, std::max<uint32_t>(uint32_t(options.rate / 2), 8 * options.framesPerCycle))
{}

std::unique_ptr<LMKPulseOutputStream> LMKPulseOutputStream::open(const LMKPulseStreamOptions &options,
                                                                 LMKAudioStreamCallbacks callbacks, Error *error)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    pulse.waitUntilReady(2000);
    std::unique_ptr<LMKPulseOutputStream> self(new LMKPulseOutputStream(options, std::move(callbacks)));
    LMKPulseContext::Lock lock;
    const uint32_t tlength = uint32_t(options.rate * options.latencyMs / 1000.0) * self->m_frameBytes;
    const pa_buffer_attr attr = bufferAttributes(tlength, uint32_t(-1), LMKPulsePlaybackRequestBytes(tlength, self->m_frameBytes, options.rate));
    self->m_stream = connectStream(options, true, attr, &LMKPulseOutputStream::stateCallback,
                                   &LMKPulseOutputStream::writeCallback, self.get(), error);
    if (!self->m_stream)
        return nullptr;
    pa_stream_set_latency_update_callback(self->m_stream, &LMKPulseOutputStream::timingCallback, self.get());
    pa_stream_set_started_callback(self->m_stream, &LMKPulseOutputStream::startedCallback, self.get());
    self->m_refill = pa_context_rttime_new(pulse.context(), PA_USEC_INVALID, &LMKPulseOutputStream::refillCallback, self.get());
    return self;
}

LMKPulseOutputStream::~LMKPulseOutputStream()
{
    if (!m_stream)
        return;
    LMKPulseContext::Lock lock;
    m_closing = true;
    if (m_refill)
        pa_threaded_mainloop_get_api(LMKPulseContext::shared().mainloop())->time_free(m_refill);
    closeStream(m_stream);
}

void LMKPulseOutputStream::stateCallback(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<LMKPulseOutputStream *>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        if (const pa_buffer_attr *attr = pa_stream_get_buffer_attr(stream)) {
            self->m_latency.store(attr->tlength / self->m_frameBytes, std::memory_order_relaxed);
            self->m_plan.setMinimumRequest(attr->minreq / self->m_frameBytes);
        }
    }
    reportUnexpectedEnd(stream, self->m_closing, self->m_callbacks, "The audio stream to \"%1\" ended.",
                        self->m_options.device);
}

void LMKPulseOutputStream::writeCallback(pa_stream *stream, size_t bytes, void *userdata)
{
    static_cast<LMKPulseOutputStream *>(userdata)->fill(stream, bytes, true);
}

void LMKPulseOutputStream::refillCallback(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    auto *self = static_cast<LMKPulseOutputStream *>(userdata);
    if (self->m_stream && pa_stream_get_state(self->m_stream) == PA_STREAM_READY)
        self->fill(self->m_stream, pa_stream_writable_size(self->m_stream), false);
}

void LMKPulseOutputStream::fill(pa_stream *stream, size_t bytes, bool request)
{
    const uint32_t frameBytes = m_frameBytes;
    uint32_t wanted = uint32_t(bytes / frameBytes);
    // Keep what waits in the ring bounded: more would only add delay (a graph paced by another
    // clock runs a little faster than this device). The output node keeps the ring where it
    // lines up with other outputs, a few cycles at most; this is the backstop.
    // What the node added to line this output up with the others is part of the ring's depth,
    // not an excess: trimmed away, it would be measured early again and put in once more, for
    // good (silence in, audio out, cycle after cycle).
    // The ring's depth before the extra: a shift counts its frames in the extra before it writes
    // them, so silence just put in is never taken for excess (and real audio skipped for it).
    const uint32_t readable = m_ring.readable();
    m_ring.skip(LMKPlaybackRingExcess(readable, wanted, m_extraDepth.load(std::memory_order_acquire),
                                      m_options.framesPerCycle, m_ring.capacityFrames()));
    // Only what the graph has rendered: a render thread woken late on a loaded machine is bridged
    // by what the server holds, and the rest follows when it is there. Silence written here
    // instead would sound, in the middle of the audio, and move everything after it later.
    uint32_t available = m_plan.answer(wanted, request, m_ring.readable());
    while (available > 0) {
        void *data = nullptr;
        size_t size = size_t(available) * frameBytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data)
            break;
        const uint32_t frames = std::min<uint32_t>(available, uint32_t(size / frameBytes));
        const uint32_t got = m_ring.read(static_cast<float *>(data), frames);
        if (got == 0) {
            pa_stream_cancel_write(stream);
            break;
        }
        pa_stream_write(stream, data, size_t(got) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        wanted -= got;
        available -= got;
    }
    // The server asks again only once it has played more; what it asked for and did not get is
    // looked for again shortly, while its buffer still lasts.
    m_plan.stillWanted(wanted);
    if (wanted > 0 && m_refill)
        pa_context_rttime_restart(pa_stream_get_context(stream), m_refill, pa_rtclock_now() + kRefillUsec);
    // Fresh timing with every request, not only at the next automatic update: a stream that ran
    // dry sounds later from then on (and the moment it plays again asks for timing as well).
    requestTiming(stream);
    if (m_callbacks.wake)
        m_callbacks.wake();
}

void LMKPulseOutputStream::requestTiming(pa_stream *stream)
{
    if (pa_operation *update = pa_stream_update_timing_info(stream, nullptr, nullptr))
        pa_operation_unref(update);
}

void LMKPulseOutputStream::startedCallback(pa_stream *stream, void *userdata)
{
    static_cast<LMKPulseOutputStream *>(userdata)->m_playbackStarts.fetch_add(1, std::memory_order_relaxed);
    // Playing (at first, or again after it ran dry): until a snapshot says where, the old timing
    // holds, and the next request may be a sixth of the buffer away.
    requestTiming(stream);
}

void LMKPulseOutputStream::timingCallback(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<LMKPulseOutputStream *>(userdata);
    // The server's own snapshot, not libpulse's interpolation of it (which smooths over the
    // moments it learns, and lags or leads by a few frames): at `timestamp` (the server's stamp,
    // or the middle of the round trip when its clock is not ours) the frame at `read_index` was
    // `sink_usec` from sounding, so the next frame we hand over (at `write_index`, which is the
    // ring's read position) sounds the buffered bytes after that.
    const pa_timing_info *timing = pa_stream_get_timing_info(stream);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return;
    if (!timing->playing) {
        // Stopped (ran dry and waiting to fill up again): from the restart on it plays later.
        self->m_origins.clear();
        return;
    }
    // Only a snapshot taken and delivered promptly: on a loaded machine the server's thread may be
    // held up between reading the sink's position and stamping the reply, and a snapshot that took
    // long on the way tells of such a wait. The next one is a few milliseconds away.
    timeval now;
    gettimeofday(&now, nullptr);
    const double steadyNow = steadySeconds();
    const int64_t age = int64_t(pa_timeval_diff(&now, &timing->timestamp));
    if (pa_timeval_cmp(&now, &timing->timestamp) < 0 ||
        double(timing->transport_usec + age) > LMKPulseTimingRoundTripLimitSeconds * 1e6)
        return;
    const double rate = self->m_options.rate;
    const double buffered = double(timing->write_index - timing->read_index) / double(self->m_frameBytes) / rate;
    const double soundsAt = steadyNow - double(age) / 1e6 + double(timing->sink_usec) / 1e6 + buffered;
    const double origin = self->m_origins.add(steadyNow, soundsAt - double(self->m_ring.readPosition()) / rate);
    self->m_ringOrigin.store(origin, std::memory_order_relaxed);
    self->m_timingKnown.store(true, std::memory_order_release);
    self->m_playbackMeasurements.fetch_add(1, std::memory_order_relaxed);
}

void LMKPulseOutputStream::write(const float *interleaved, uint32_t frames)
{
    const uint32_t dropped = std::min(frames, m_dropPending);
    m_dropPending -= dropped;
    const uint32_t channels = m_options.channels;
    m_ring.write(interleaved + size_t(dropped) * channels, frames - dropped);
    if (frames > dropped && channels <= kMaxChannels)
        std::memcpy(m_lastFrame, interleaved + size_t(frames - 1) * channels, channels * sizeof(float));
}

bool LMKPulseOutputStream::playbackTime(double *seconds) const
{
    if (m_dropPending || !m_timingKnown.load(std::memory_order_acquire))
        return false;
    *seconds = m_ringOrigin.load(std::memory_order_relaxed) + double(m_ring.writePosition()) / m_options.rate;
    return true;
}

void LMKPulseOutputStream::shiftPlayback(int32_t frames)
{
    // Pacing the graph, the stream keeps its ring that much deeper too: else the graph would
    // wait out silence put in (or hurry to replace frames left out), and every other output it
    // feeds would move instead.
    // A few frames put in repeat the last one, which is not heard; more come at start or after
    // the stream ran dry, where silence is.
    constexpr int32_t kRepeated = 16;
    m_extraDepth.fetch_add(frames, std::memory_order_release);
    if (frames > kRepeated || (frames > 0 && m_options.channels > kMaxChannels))
        m_ring.writeSilence(uint32_t(frames));
    else if (frames > 0)
        for (int32_t i = 0; i < frames; ++i)
            m_ring.write(m_lastFrame, 1);
    else
        m_dropPending += uint32_t(-int64_t(frames));
}

uint64_t LMKPulseOutputStream::playbackStarts() const
{
    return m_playbackStarts.load(std::memory_order_relaxed);
}

uint64_t LMKPulseOutputStream::playbackMeasurements() const
{
    return m_playbackMeasurements.load(std::memory_order_relaxed);
}

uint32_t LMKPlaybackRingExcess(uint32_t readable, uint32_t wanted, int64_t extraDepth, uint32_t framesPerCycle,
                               uint32_t capacityFrames)
{
    const int64_t extra = std::max<int64_t>(0, extraDepth);
    const int64_t ceiling = std::min<int64_t>(int64_t(wanted) + 8 * int64_t(framesPerCycle) + extra, capacityFrames);
    if (readable <= ceiling)
        return 0;
    return readable - uint32_t(std::min<int64_t>(int64_t(wanted) + framesPerCycle + extra, readable));
}

uint32_t LMKPlaybackRingPlan::target(int64_t extraDepth, uint32_t framesPerCycle, uint32_t capacityFrames) const
{
    const uint32_t usual = std::max({std::min(m_lastRequest.load(std::memory_order_relaxed),
                                              m_previousRequest.load(std::memory_order_relaxed)),
                                     m_minimumRequest.load(std::memory_order_relaxed), framesPerCycle});
    const int64_t target = int64_t(m_stillWanted.load(std::memory_order_acquire)) + usual + framesPerCycle + extraDepth;
    return uint32_t(std::clamp<int64_t>(target, framesPerCycle, std::max(framesPerCycle, capacityFrames / 2)));
}

uint32_t LMKPulseOutputStream::cyclesReady(uint32_t framesPerCycle)
{
    // The ring's depth first: what is still wanted was stored before the ring was read for it.
    const uint32_t readable = m_ring.readable();
    const uint32_t target =
        m_plan.target(m_extraDepth.load(std::memory_order_relaxed), framesPerCycle, m_ring.capacityFrames());
    if (readable >= target)
        return 0;
    return (target - readable + framesPerCycle - 1) / framesPerCycle;
}

double LMKPulseOutputStream::stallAllowanceSeconds() const
{
    return double(m_latency.load(std::memory_order_relaxed)) / m_options.rate;
}

uint64_t LMKPulseOutputStream::progress() const
{
    return m_ring.readPosition();
}

uint32_t LMKPulseOutputStream::latencyFrames() const
{
    return m_latency.load(std::memory_order_relaxed);
}

uint32_t LMKPulseOutputStream::sinkInputIndex() const
{
    LMKPulseContext::Lock lock;
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return PA_INVALID_INDEX;
    return pa_stream_get_index(m_stream);
}

// ---------------------------------------------------------------------------------------------
// Recording

namespace {
/// How much a record stream keeps unread at most. A starved server (the machine under load)
/// delivers late and then all at once; the audio goes on to network speakers about two seconds
/// behind anyway, so holding a few hundred milliseconds costs nothing, where dropping them loses
/// audio.
constexpr double kRecordBacklogSeconds = 0.6;
} // namespace

LMKPulseInputStream::LMKPulseInputStream(const LMKPulseStreamOptions &options, LMKAudioStreamCallbacks callbacks)
    : m_options(options), m_callbacks(std::move(callbacks)), m_frameBytes(uint32_t(sizeof(float) * options.channels)),
      m_fragmentFrames(std::max<uint32_t>(1, uint32_t(options.rate * options.latencyMs / 1000.0))),
      m_cushionFrames(std::max<uint32_t>(uint32_t(options.rate * LMKPulseRecordCushionSeconds), m_fragmentFrames)),
      m_backlogLimitFrames(std::max<uint32_t>(uint32_t(options.rate * kRecordBacklogSeconds),
                                              m_cushionFrames + 4 * options.framesPerCycle)),
      // Room for the backlog and what arrives while it is read.
      m_ring(options.channels, m_backlogLimitFrames + 8 * options.framesPerCycle)
{}

std::unique_ptr<LMKPulseInputStream> LMKPulseInputStream::open(const LMKPulseStreamOptions &options,
                                                               LMKAudioStreamCallbacks callbacks, Error *error)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    pulse.waitUntilReady(2000);
    std::unique_ptr<LMKPulseInputStream> self(new LMKPulseInputStream(options, std::move(callbacks)));
    LMKPulseContext::Lock lock;
    const pa_buffer_attr attr = bufferAttributes(uint32_t(-1), self->m_fragmentFrames * self->m_frameBytes);
    self->m_stream = connectStream(options, false, attr, &LMKPulseInputStream::stateCallback,
                                   &LMKPulseInputStream::readCallback, self.get(), error);
    if (!self->m_stream)
        return nullptr;
    return self;
}

LMKPulseInputStream::~LMKPulseInputStream()
{
    if (!m_stream)
        return;
    LMKPulseContext::Lock lock;
    m_closing = true;
    closeStream(m_stream);
}

void LMKPulseInputStream::stateCallback(pa_stream *stream, void *userdata)
{
    auto *self = static_cast<LMKPulseInputStream *>(userdata);
    reportUnexpectedEnd(stream, self->m_closing, self->m_callbacks, "The audio stream from \"%1\" ended.",
                        self->m_options.device);
}

void LMKPulseInputStream::readCallback(pa_stream *stream, size_t, void *userdata)
{
    auto *self = static_cast<LMKPulseInputStream *>(userdata);
    const void *data = nullptr;
    size_t size = 0;
    bool any = false;
    uint64_t lost = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0)
            break;
        const uint32_t frames = uint32_t(size / self->m_frameBytes);
        if (data) {
            // Another program's audio: a sample that is not a number must not reach our filters,
            // whose state it would poison for good.
            const float *samples = static_cast<const float *>(data);
            const size_t count = size_t(frames) * self->m_options.channels;
            if (std::all_of(samples, samples + count, [](float v) { return std::isfinite(v); })) {
                lost += frames - self->m_ring.write(samples, frames);
            } else {
                float clean[256];
                const uint32_t channels = self->m_options.channels;
                const uint32_t chunkFrames = 256 / channels;
                for (uint32_t done = 0; done < frames;) {
                    const uint32_t n = std::min(chunkFrames, frames - done);
                    for (uint32_t i = 0; i < n * channels; ++i) {
                        const float v = samples[size_t(done) * channels + i];
                        clean[i] = std::isfinite(v) ? v : 0.0f;
                    }
                    lost += n - self->m_ring.write(clean, n);
                    done += n;
                }
            }
        } else { // a hole in the recording: keep time with silence
            lost += frames - self->m_ring.writeSilence(frames);
        }
        pa_stream_drop(stream);
        any = true;
    }
    // The ring is full only when the render thread has not read for a long time.
    if (lost)
        self->m_discarded.fetch_add(lost, std::memory_order_relaxed);
    if (any) {
        self->m_delivered.store(true, std::memory_order_release);
        self->m_deliveries.fetch_add(1, std::memory_order_relaxed);
        if (self->m_callbacks.wake)
            self->m_callbacks.wake();
    }
}

uint32_t LMKPulseInputStream::read(float *const *channels, uint32_t channelCount, uint32_t frames)
{
    // Paced by this stream, the graph reads exactly what has come (and waits when it is late).
    // Paced by another clock, the reads do not wait: keep a cushion for late deliveries, and
    // after running dry wait until it is back rather than hand out scraps.
    const bool pacing = m_readsSinceAsked++ < 32;
    const uint32_t readable = m_ring.readable();
    if (!pacing) {
        if (m_refilling && readable < m_cushionFrames + frames)
            return 0;
        m_refilling = false;
    }
    // More than the backlog limit is old: drop it, down to the cushion, so that the capture
    // comes back close to real time (a graph paced by another clock reads a little slower, and
    // would otherwise fall further behind for good). Anything less is a late delivery, kept whole.
    if (readable > m_backlogLimitFrames)
        m_discarded.fetch_add(m_ring.skip(readable - (m_cushionFrames + frames)), std::memory_order_relaxed);
    const uint32_t got = m_ring.readPlanar(channels, channelCount, frames);
    if (got < frames)
        m_refilling = true;
    return got;
}

uint32_t LMKPulseInputStream::cyclesReady(uint32_t framesPerCycle)
{
    m_readsSinceAsked = 0;
    return m_ring.readable() / framesPerCycle;
}

double LMKPulseInputStream::stallAllowanceSeconds() const
{
    return LMKPulseRecordCushionSeconds;
}
