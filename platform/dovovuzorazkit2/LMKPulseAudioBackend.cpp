/*
 * Keeps the list of the sound server's devices current and opens streams on them. A refresh sends
 * three requests (server info, sinks, sources); their callbacks fill the shared State on the
 * main-loop thread, and the last answer builds one snapshot from them. That snapshot wakes start()
 * if it is the first, and goes to the listener through the main queue. Server events and
 * connection changes start further refreshes. State is guarded by the main loop's lock, apart from
 * the first snapshot, which has its own mutex, and callbacks hold State weakly so that they don't
 * keep it alive.
 */
#include "dovovuzorazkit2/LMKPulseAudioBackend.h"

#include "dovovuzorazkit2/LMKPulseContext.h"
#include "dovovuzorazkit2/LMKPulseStreams.h"
#include "foundation/DispatchQueue.h"

#include <QSet>

#include <chrono>
#include <cmath>
#include <map>

/// What the backend keeps on the main-loop thread (lock held), shared with its callbacks.
struct LMKPulseAudioBackend::State : std::enable_shared_from_this<LMKPulseAudioBackend::State>
{
    // A device as the server describes it, with what build() needs to decide whether to show it.
    // The extra fields stay here, and only `info` goes into a snapshot.
    struct Raw {
        LMKAudioDeviceInfo info;
        bool internal = false;
        QString displacedDefault;
        // PA_INVALID_INDEX marks a source that is not a sink's monitor, such as a microphone.
        uint32_t monitorOfSink = PA_INVALID_INDEX; // sources
        bool running = false;
        uint64_t latencyUsec = 0;
    };

    // Guarded by the main loop's lock.
    LMKAudioBackendListener *listener = nullptr;
    uint64_t eventToken = 0;
    uint64_t stateToken = 0;
    bool refreshing = false;
    // Set when a refresh is asked for while one is under way; the answers on their way may be
    // older than the change that asked.
    bool dirty = false;
    // Requests of the current refresh still to be answered, counted down from 3; the one that
    // reaches 0 runs finish().
    int pending = 0;
    QString serverDefaultSink;
    QString serverDefaultSource;
    std::vector<Raw> sinks;
    std::vector<Raw> sources;
    std::map<uint32_t, Raw> sinkByIndex;

    // The first snapshot, for start(); guarded by its own mutex.
    std::mutex firstMutex;
    std::condition_variable firstCondition;
    // Tells a first snapshot without devices from no snapshot yet, so start() does not wait out
    // its time when the list is simply empty.
    bool haveFirst = false;
    LMKAudioDeviceSnapshot first;

    /// One list request: each entry described into `list`, which `store` takes at the end.
    template<typename Info>
    struct ListRequest {
        std::weak_ptr<State> state;
        std::vector<Raw> list;
        std::function<Raw(const Info *)> describe;
        std::function<void(State &, std::vector<Raw> &&)> store;

        // The server's answer comes as one call per entry with `eol` 0, then a last call without
        // an entry, where `eol` is positive at the end of the list and negative on an error. Both
        // kinds of ending store what was gathered and count as an answer, so a failed list still
        // lets the refresh finish.
        static void callback(pa_context *, const Info *info, int eol, void *userdata)
        {
            auto *request = static_cast<ListRequest *>(userdata);
            auto self = request->state.lock();
            if (self && !eol && info) {
                request->list.push_back(request->describe(info));
                return;
            }
            if (self) {
                request->store(*self, std::move(request->list));
                self->answered();
            }
            delete request;
        }
    };

    void refresh();
    void send(pa_operation *operation, const std::function<void()> &discard);
    void answered();
    void finish();
    LMKAudioDeviceSnapshot build() const;
    void publish(const LMKAudioDeviceSnapshot &snapshot);
};

namespace {
// A missing list or key gives an empty string, so callers can compare the result without testing
// for null first.
QString prop(const pa_proplist *list, const char *key)
{
    const char *value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// One figure for the whole device: the mean of its channels, where PA_VOLUME_NORM is 1.0. Channels
// at 100% and 50% give 0.75; a device amplified to 150% is held at 1.0.
float volumeOf(const pa_cvolume &volume)
{
    return std::min(1.0f, float(pa_cvolume_avg(&volume)) / float(PA_VOLUME_NORM));
}

// Works for sinks and sources alike, since the two info structs share the field names read here.
// What differs in type between them, the running state, is worked out by the caller. The strings
// are copied because the server's struct is valid only during the callback.
template<typename Info>
LMKPulseAudioBackend::State::Raw describe(const Info *i, bool isInput, bool running, pa_usec_t latency)
{
    LMKPulseAudioBackend::State::Raw raw;
    LMKAudioDeviceInfo &d = raw.info;
    d.uid = QString::fromUtf8(i->name);
    d.isInput = isInput;
    d.name = QString::fromUtf8(i->description ? i->description : i->name);
    d.shortName = prop(i->proplist, PA_PROP_DEVICE_PRODUCT_NAME);
    if (d.shortName.isEmpty())
        d.shortName = d.name;
    d.index = i->index;
    d.isBluetooth = prop(i->proplist, PA_PROP_DEVICE_BUS) == QLatin1String("bluetooth") ||
                    prop(i->proplist, PA_PROP_DEVICE_API) == QLatin1String("bluez");
    // A device without the property gives an empty string here and so counts as virtual.
    d.isVirtual = prop(i->proplist, PA_PROP_DEVICE_CLASS) != QLatin1String("sound");
    d.sampleRate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    raw.running = running;
    raw.latencyUsec = latency;
    // In use, the server's figure; idle, what a stream of ours will ask the device for.
    const double seconds = running && latency > 0 ? double(latency) / 1e6
                                                  : (isInput ? LMKPulseCaptureFragmentMs : LMKPulsePlaybackLatencyMs) / 1000.0;
    // Seconds to frames at the device's own rate: a running device that reports 25000 µs at 48000
    // Hz gives 1200 frames. An idle output at 44100 Hz takes our 60 ms, which is 2646 frames, and
    // an idle input takes 100 ms, which is 4410. A running device that reports 0 is treated as
    // idle.
    d.latencyFrames = uint32_t(std::lround(seconds * d.sampleRate));
    d.hasVolume = true;
    d.volume = volumeOf(i->volume);
    d.muted = i->mute != 0;
    // Devices without ports have no active port, which gives an empty data source.
    d.dataSource = i->active_port && i->active_port->name ? QString::fromUtf8(i->active_port->name) : QString();
    raw.internal = prop(i->proplist, LMKPulseInternalProperty) == QLatin1String("1");
    raw.displacedDefault = prop(i->proplist, LMKPulseDisplacedDefaultProperty);
    return raw;
}
} // namespace

// Asks the server for everything anew rather than for the one device that changed. It returns
// before the answers arrive; they come later on the main-loop thread and end in finish().
void LMKPulseAudioBackend::State::refresh()
{
    // Lock held, main-loop thread or not.
    LMKPulseContext &pulse = LMKPulseContext::shared();
    if (!pulse.isReady()) {
        // Without a connection nothing known still holds, so the lists are emptied and the empty
        // snapshot is handed out at once. This is also how start() gets its answer when no server
        // is there.
        sinks.clear();
        sources.clear();
        sinkByIndex.clear();
        serverDefaultSink.clear();
        serverDefaultSource.clear();
        finish();
        return;
    }
    // One refresh at a time, as `pending` counts for a single one. While the server is ready, ten
    // events arriving during a refresh cost one repeat, not ten.
    if (refreshing) {
        dirty = true;
        return;
    }
    refreshing = true;
    dirty = false;
    // Set before the first request goes out: send() counts a request that fails on the spot, and a
    // smaller number could end the refresh before the others were sent.
    pending = 3;
    pa_context *c = pulse.context();
    // The C callback takes a plain pointer, so the weak reference lives on the heap. It is deleted
    // by the callback, or by the discard function if the request never went out.
    auto *server = new std::weak_ptr<State>(shared_from_this());
    send(pa_context_get_server_info(
             c,
             [](pa_context *, const pa_server_info *info, void *userdata) {
                 auto *weak = static_cast<std::weak_ptr<State> *>(userdata);
                 if (auto self = weak->lock()) {
                     // On an error there is no info: the names from the last refresh stay, and the
                     // request still counts as answered below.
                     if (info) {
                         self->serverDefaultSink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
                         self->serverDefaultSource =
                             QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
                     }
                     self->answered();
                 }
                 delete weak;
             },
             server),
         [server] { delete server; });

    // From here on `sinks` names this request and hides the member list, which the store function
    // reaches through `self`.
    auto *sinks = new ListRequest<pa_sink_info>{shared_from_this(), {},
        [](const pa_sink_info *i) { return describe(i, false, i->state == PA_SINK_RUNNING, i->latency); },
        [](State &self, std::vector<Raw> &&list) {
            self.sinks = std::move(list);
            self.sinkByIndex.clear();
            for (const Raw &raw : self.sinks)
                self.sinkByIndex[raw.info.index] = raw;
        }};
    send(pa_context_get_sink_info_list(c, &ListRequest<pa_sink_info>::callback, sinks), [sinks] { delete sinks; });

    auto *sources = new ListRequest<pa_source_info>{shared_from_this(), {},
        [](const pa_source_info *i) {
            Raw raw = describe(i, true, i->state == PA_SOURCE_RUNNING, i->latency);
            raw.monitorOfSink = i->monitor_of_sink;
            return raw;
        },
        [](State &self, std::vector<Raw> &&list) { self.sources = std::move(list); }};
    send(pa_context_get_source_info_list(c, &ListRequest<pa_source_info>::callback, sources), [sources] { delete sources; });
}

// Takes over the caller's reference to the operation. `discard` frees the callback's data and runs
// only when there is no operation, since then no callback will come to free it.
void LMKPulseAudioBackend::State::send(pa_operation *operation, const std::function<void()> &discard)
{
    // A request that cannot even be sent counts as answered, so the refresh always ends.
    if (operation) {
        // This gives up our reference only; the request goes on and its callback still runs.
        pa_operation_unref(operation);
        return;
    }
    discard();
    answered();
}

void LMKPulseAudioBackend::State::answered()
{
    if (--pending == 0)
        finish();
}

// Turns the raw lists into what the user should see, without our own sinks and their monitors, and
// chooses defaults that are in that list where it can. It changes nothing in State.
LMKAudioDeviceSnapshot LMKPulseAudioBackend::State::build() const
{
    LMKAudioDeviceSnapshot snapshot;
    QSet<uint32_t> internalSinks;
    QString displaced;
    for (const Raw &raw : sinks) {
        if (raw.internal) {
            // Collected before the sources are looked at, because a source refers to its sink by
            // index.
            internalSinks.insert(raw.info.index);
            if (raw.info.uid == serverDefaultSink)
                displaced = raw.displacedDefault;
            continue;
        }
        snapshot.devices.push_back(raw.info);
    }
    // The monitor of an internal sink is hidden along with the sink; ordinary sources and the
    // monitors of other sinks are kept.
    for (const Raw &raw : sources)
        if (raw.monitorOfSink == PA_INVALID_INDEX || !internalSinks.contains(raw.monitorOfSink))
            snapshot.devices.push_back(raw.info);

    auto hasOutput = [&](const QString &uid) {
        for (const auto &d : snapshot.devices)
            if (!d.isInput && d.uid == uid)
                return true;
        return false;
    };
    snapshot.defaultOutputUID = serverDefaultSink;
    if (!hasOutput(snapshot.defaultOutputUID)) {
        // Our capture sink is the server's default: the user's output is the one it displaced.
        snapshot.defaultOutputUID.clear();
        // The displaced sink may have been unplugged since, or never recorded, so it is used only
        // if it is listed. Otherwise the first listed output stands in, and without outputs the
        // default stays empty.
        if (hasOutput(displaced))
            snapshot.defaultOutputUID = displaced;
        else
            for (const auto &d : snapshot.devices)
                if (!d.isInput) {
                    snapshot.defaultOutputUID = d.uid;
                    break;
                }
    }
    snapshot.defaultInputUID = serverDefaultSource;
    // If the default source is the monitor of a hidden sink, the monitor of the output chosen
    // above replaces it, by the server's naming: output "a" gives "a.monitor". This has to come
    // after the default output is settled.
    for (const Raw &raw : sources)
        if (raw.info.uid == serverDefaultSource && internalSinks.contains(raw.monitorOfSink))
            snapshot.defaultInputUID = snapshot.defaultOutputUID.isEmpty() ? QString()
                                                                          : snapshot.defaultOutputUID + QStringLiteral(".monitor");
    return snapshot;
}

void LMKPulseAudioBackend::State::finish()
{
    // Cleared before the repeat below, which would otherwise take this refresh for one still under
    // way and merely set `dirty`.
    refreshing = false;
    const LMKAudioDeviceSnapshot snapshot = build();
    {
        std::lock_guard lock(firstMutex);
        if (!haveFirst) {
            haveFirst = true;
            first = snapshot;
            firstCondition.notify_all();
        }
    }
    publish(snapshot);
    if (dirty)
        refresh();
}

// Called with the lock held on whichever thread finished the refresh; the listener itself is
// called later, on the main queue, with a copy of the snapshot.
void LMKPulseAudioBackend::State::publish(const LMKAudioDeviceSnapshot &snapshot)
{
    if (!listener)
        return;
    std::weak_ptr<State> weak = shared_from_this();
    DispatchQueue::main().async([weak, snapshot] {
        auto self = weak.lock();
        if (!self)
            return;
        LMKAudioBackendListener *listener;
        {
            // The listener is read again when the block runs, so a stop() made in the meantime
            // leaves null here and nothing is called. The lock is let go before the call, so the
            // listener's work does not hold up the main loop.
            LMKPulseContext::Lock lock;
            listener = self->listener;
        }
        if (listener)
            listener->backendDidChange(snapshot);
    });
}

LMKPulseAudioBackend::LMKPulseAudioBackend() : m_state(std::make_shared<State>()) {}

LMKPulseAudioBackend::~LMKPulseAudioBackend()
{
    stop();
}

// Blocks the caller for up to 3 s for the connection and up to 3 s more for the first list. Later
// changes reach the listener through publish().
LMKAudioDeviceSnapshot LMKPulseAudioBackend::start(LMKAudioBackendListener *listener)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    // The first answer should list the devices: give the connection a moment to come up.
    pulse.waitUntilReady(3000);
    std::weak_ptr<State> weak = m_state;
    {
        // The handlers are registered and the first refresh sent in one hold of the lock, so the
        // main loop cannot deliver an event or an answer in between.
        LMKPulseContext::Lock lock;
        m_state->listener = listener;
        m_state->eventToken = pulse.addEventHandler([weak](pa_subscription_event_type_t event, uint32_t) {
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE &&
                facility != PA_SUBSCRIPTION_EVENT_SERVER)
                return;
            if (auto self = weak.lock())
                self->refresh();
        });
        // Whether the connection came or went does not matter here, as refresh() checks that
        // itself: it lists the devices or empties the lists.
        m_state->stateToken = pulse.addStateHandler([weak](bool) {
            if (auto self = weak.lock())
                self->refresh();
        });
        m_state->refresh();
    }
    // The first answer, when the server is there; without one, no devices until it comes.
    std::unique_lock lock(m_state->firstMutex);
    // The main loop's lock has been released by now. Waiting with it held would keep the loop from
    // running the callbacks that this wait depends on.
    m_state->firstCondition.wait_for(lock, std::chrono::seconds(3), [&] { return m_state->haveFirst; });
    return m_state->first;
}

void LMKPulseAudioBackend::stop()
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    LMKPulseContext::Lock lock;
    m_state->listener = nullptr;
    if (m_state->eventToken)
        pulse.removeHandler(m_state->eventToken);
    if (m_state->stateToken)
        pulse.removeHandler(m_state->stateToken);
    // With the tokens zeroed, a repeated stop(), such as the destructor's after an explicit one,
    // removes nothing.
    m_state->eventToken = m_state->stateToken = 0;
}

namespace {
// `latencyMs` serves both directions: the buffer for a playback stream, the fragment length for a
// capture stream.
LMKPulseStreamOptions streamOptions(const QString &uid, double rate, uint32_t channels, uint32_t framesPerCycle,
                                    const QString &name, uint32_t latencyMs)
{
    LMKPulseStreamOptions options;
    options.device = uid;
    options.rate = rate;
    options.channels = channels;
    options.framesPerCycle = framesPerCycle;
    options.name = name;
    options.latencyMs = latencyMs;
    return options;
}
} // namespace

// A `bufferMs` of 0 means no wish of the caller's, and the stream then asks for the usual 60 ms.
std::unique_ptr<LMKAudioOutputStream> LMKPulseAudioBackend::openOutputStream(const QString &uid, double rate,
                                                                             uint32_t channels, uint32_t framesPerCycle,
                                                                             uint32_t bufferMs,
                                                                             LMKAudioStreamCallbacks callbacks,
                                                                             Error *error)
{
    return LMKPulseOutputStream::open(
        streamOptions(uid, rate, channels, framesPerCycle, QStringLiteral("Playback"),
                      bufferMs ? bufferMs : LMKPulsePlaybackLatencyMs),
        std::move(callbacks), error);
}

std::unique_ptr<LMKAudioInputStream> LMKPulseAudioBackend::openInputStream(const QString &uid, double rate,
                                                                           uint32_t channels, uint32_t framesPerCycle,
                                                                           LMKAudioStreamCallbacks callbacks,
                                                                           Error *error)
{
    return LMKPulseInputStream::open(
        streamOptions(uid, rate, channels, framesPerCycle, QStringLiteral("Capture"), LMKPulseCaptureFragmentMs),
        std::move(callbacks), error);
}

std::shared_ptr<LMKAudioBackend> LMKMakeDefaultAudioBackend()
{
    return std::make_shared<LMKPulseAudioBackend>();
}
