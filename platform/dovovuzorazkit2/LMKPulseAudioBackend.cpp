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
    struct Raw {
        LMKAudioDeviceInfo info;
        bool internal = false;
        QString displacedDefault;
        uint32_t monitorOfSink = PA_INVALID_INDEX; // sources
        bool running = false;
        uint64_t latencyUsec = 0;
    };

    // Guarded by the main loop's lock.
    LMKAudioBackendListener *listener = nullptr;
    uint64_t eventToken = 0;
    uint64_t stateToken = 0;
    bool refreshing = false;
    bool dirty = false;
    int pending = 0;
    QString serverDefaultSink;
    QString serverDefaultSource;
    std::vector<Raw> sinks;
    std::vector<Raw> sources;
    std::map<uint32_t, Raw> sinkByIndex;

    // The first snapshot, for start(); guarded by its own mutex.
    std::mutex firstMutex;
    std::condition_variable firstCondition;
    bool haveFirst = false;
    LMKAudioDeviceSnapshot first;

    void refresh();
    void finish();
    LMKAudioDeviceSnapshot build() const;
    void publish(const LMKAudioDeviceSnapshot &snapshot);
};

namespace {
QString prop(const pa_proplist *list, const char *key)
{
    const char *value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

float volumeOf(const pa_cvolume &volume)
{
    return std::min(1.0f, float(pa_cvolume_avg(&volume)) / float(PA_VOLUME_NORM));
}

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
    d.isVirtual = prop(i->proplist, PA_PROP_DEVICE_CLASS) != QLatin1String("sound");
    d.sampleRate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    raw.running = running;
    raw.latencyUsec = latency;
    // In use, the server's figure; idle, what a stream of ours will ask the device for.
    const double seconds = running && latency > 0 ? double(latency) / 1e6 : LMKPulseStreamLatencyMs / 1000.0;
    d.latencyFrames = uint32_t(std::lround(seconds * d.sampleRate));
    d.hasVolume = true;
    d.volume = volumeOf(i->volume);
    d.muted = i->mute != 0;
    d.dataSource = i->active_port && i->active_port->name ? QString::fromUtf8(i->active_port->name) : QString();
    raw.internal = prop(i->proplist, LMKPulseInternalProperty) == QLatin1String("1");
    raw.displacedDefault = prop(i->proplist, LMKPulseDisplacedDefaultProperty);
    return raw;
}
} // namespace

void LMKPulseAudioBackend::State::refresh()
{
    // Lock held, main-loop thread or not.
    LMKPulseContext &pulse = LMKPulseContext::shared();
    if (!pulse.isReady()) {
        sinks.clear();
        sources.clear();
        sinkByIndex.clear();
        serverDefaultSink.clear();
        serverDefaultSource.clear();
        finish();
        return;
    }
    if (refreshing) {
        dirty = true;
        return;
    }
    refreshing = true;
    dirty = false;
    pending = 3;
    auto newSinks = std::make_shared<std::vector<Raw>>();
    auto newSources = std::make_shared<std::vector<Raw>>();
    struct Call {
        std::weak_ptr<State> state;
        std::shared_ptr<std::vector<Raw>> list;
    };
    pa_context *c = pulse.context();
    // A request that cannot even be sent counts as answered, so the refresh always ends.
    int failedToSend = 0;

    auto *server = new std::weak_ptr<State>(shared_from_this());
    pa_operation *op = pa_context_get_server_info(
        c,
        [](pa_context *, const pa_server_info *info, void *userdata) {
            auto *weak = static_cast<std::weak_ptr<State> *>(userdata);
            if (auto self = weak->lock()) {
                if (info) {
                    self->serverDefaultSink = QString::fromUtf8(info->default_sink_name ? info->default_sink_name : "");
                    self->serverDefaultSource = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
                }
                if (--self->pending == 0)
                    self->finish();
            }
            delete weak;
        },
        server);
    if (op) {
        pa_operation_unref(op);
    } else {
        delete server;
        ++failedToSend;
    }

    auto *sinkCall = new Call{shared_from_this(), newSinks};
    op = pa_context_get_sink_info_list(
        c,
        [](pa_context *, const pa_sink_info *info, int eol, void *userdata) {
            auto *call = static_cast<Call *>(userdata);
            auto self = call->state.lock();
            if (!self || eol) {
                if (self) {
                    self->sinks = *call->list;
                    self->sinkByIndex.clear();
                    for (const Raw &raw : self->sinks)
                        self->sinkByIndex[raw.info.index] = raw;
                    if (--self->pending == 0)
                        self->finish();
                }
                delete call;
                return;
            }
            call->list->push_back(describe(info, false, info->state == PA_SINK_RUNNING, info->latency));
        },
        sinkCall);
    if (op) {
        pa_operation_unref(op);
    } else {
        delete sinkCall;
        ++failedToSend;
    }

    auto *sourceCall = new Call{shared_from_this(), newSources};
    op = pa_context_get_source_info_list(
        c,
        [](pa_context *, const pa_source_info *info, int eol, void *userdata) {
            auto *call = static_cast<Call *>(userdata);
            auto self = call->state.lock();
            if (!self || eol) {
                if (self) {
                    self->sources = *call->list;
                    if (--self->pending == 0)
                        self->finish();
                }
                delete call;
                return;
            }
            Raw raw = describe(info, true, info->state == PA_SOURCE_RUNNING, info->latency);
            raw.monitorOfSink = info->monitor_of_sink;
            call->list->push_back(raw);
        },
        sourceCall);
    if (op) {
        pa_operation_unref(op);
    } else {
        delete sourceCall;
        ++failedToSend;
    }
    if (failedToSend) {
        pending -= failedToSend;
        if (pending == 0)
            finish();
    }
}

LMKAudioDeviceSnapshot LMKPulseAudioBackend::State::build() const
{
    LMKAudioDeviceSnapshot snapshot;
    QSet<uint32_t> internalSinks;
    QString displaced;
    for (const Raw &raw : sinks) {
        if (raw.internal) {
            internalSinks.insert(raw.info.index);
            if (raw.info.uid == serverDefaultSink)
                displaced = raw.displacedDefault;
            continue;
        }
        snapshot.devices.push_back(raw.info);
    }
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
    for (const Raw &raw : sources)
        if (raw.info.uid == serverDefaultSource && internalSinks.contains(raw.monitorOfSink))
            snapshot.defaultInputUID = snapshot.defaultOutputUID.isEmpty() ? QString()
                                                                          : snapshot.defaultOutputUID + QStringLiteral(".monitor");
    return snapshot;
}

void LMKPulseAudioBackend::State::finish()
{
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

LMKAudioDeviceSnapshot LMKPulseAudioBackend::start(LMKAudioBackendListener *listener)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    // The first answer should list the devices: give the connection a moment to come up.
    pulse.waitUntilReady(3000);
    std::weak_ptr<State> weak = m_state;
    {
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
        m_state->stateToken = pulse.addStateHandler([weak](bool) {
            if (auto self = weak.lock())
                self->refresh();
        });
        m_state->refresh();
    }
    // The first answer, when the server is there; without one, no devices until it comes.
    std::unique_lock lock(m_state->firstMutex);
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
    m_state->eventToken = m_state->stateToken = 0;
}

std::unique_ptr<LMKAudioOutputStream> LMKPulseAudioBackend::openOutputStream(const QString &uid, double rate,
                                                                             uint32_t channels, uint32_t framesPerCycle,
                                                                             LMKAudioStreamCallbacks callbacks,
                                                                             Error *error)
{
    LMKPulseStreamOptions options;
    options.device = uid;
    options.rate = rate;
    options.channels = channels;
    options.framesPerCycle = framesPerCycle;
    options.name = QStringLiteral("Playback");
    options.latencyMs = LMKPulseStreamLatencyMs;
    return LMKPulseOutputStream::open(options, std::move(callbacks), error);
}

std::unique_ptr<LMKAudioInputStream> LMKPulseAudioBackend::openInputStream(const QString &uid, double rate,
                                                                           uint32_t channels, uint32_t framesPerCycle,
                                                                           LMKAudioStreamCallbacks callbacks,
                                                                           Error *error)
{
    LMKPulseStreamOptions options;
    options.device = uid;
    options.rate = rate;
    options.channels = channels;
    options.framesPerCycle = framesPerCycle;
    options.name = QStringLiteral("Capture");
    options.latencyMs = LMKPulseStreamLatencyMs / 2;
    return LMKPulseInputStream::open(options, std::move(callbacks), error);
}

std::shared_ptr<LMKAudioBackend> LMKMakeDefaultAudioBackend()
{
    return std::make_shared<LMKPulseAudioBackend>();
}
