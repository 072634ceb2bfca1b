/*
 * Turns the sound server's asynchronous requests into calls that block. Each function sets a local
 * result to its failure value, and request() starts the operation under the connection's lock and
 * waits for it, while the callback fills the local through userdata. Where the server is not ready
 * or refuses, the failure value is simply what comes back: an empty optional or list,
 * kInvalidIndex or false.
 */
#include "deriviru/LMKPulseOperations.h"

#include "dovovuzorazkit2/LMKPulseContext.h"

namespace lmkpulse {
namespace {

// Values that are not valid UTF-8 text come back null from pa_proplist_gets and are left out of
// the map. The iteration state has to start as null.
QVariantMap propertiesOf(const pa_proplist *list)
{
    QVariantMap map;
    void *state = nullptr;
    while (const char *key = pa_proplist_iterate(list, &state)) {
        if (const char *value = pa_proplist_gets(list, key))
            map.insert(QString::fromUtf8(key), QString::fromUtf8(value));
    }
    return map;
}

/// Runs a request whose callback fills `result`; false when the server is not there.
template<typename Start>
bool request(Start &&start)
{
    LMKPulseContext &pulse = LMKPulseContext::shared();
    if (!pulse.waitUntilReady(2000))
        return false;
    LMKPulseContext::Lock lock;
    // Readiness is tested again under the lock, since the connection can drop between the wait and
    // the locking.
    if (!pulse.isReady())
        return false;
    // The callback writes through a pointer to the caller's local, so the operation must be over
    // before this returns.
    return pulse.waitForOperation(start(pulse.context()));
}

SinkInputInfo describe(const pa_sink_input_info *i)
{
    SinkInputInfo info;
    info.index = i->index;
    info.sink = i->sink;
    info.properties = propertiesOf(i->proplist);
    // The pid arrives as text; a missing or non-numeric value converts to 0, which readers take as
    // unknown.
    info.pid = info.properties.value(QStringLiteral(PA_PROP_APPLICATION_PROCESS_ID)).toLongLong();
    info.applicationName = info.properties.value(QStringLiteral(PA_PROP_APPLICATION_NAME)).toString();
    info.applicationID = info.properties.value(QStringLiteral(PA_PROP_APPLICATION_ID)).toString();
    info.binary = info.properties.value(QStringLiteral(PA_PROP_APPLICATION_PROCESS_BINARY)).toString();
    info.corked = i->corked != 0;
    return info;
}

// Serves the requests that answer only yes or no. Its userdata must point to a bool, which callers
// set to false first so that a callback that never runs counts as failure.
void successCallback(pa_context *, int success, void *userdata)
{
    *static_cast<bool *>(userdata) = success != 0;
}

} // namespace

std::optional<ServerInfo> serverInfo()
{
    std::optional<ServerInfo> result;
    request([&](pa_context *c) {
        return pa_context_get_server_info(
            c,
            [](pa_context *, const pa_server_info *i, void *userdata) {
                // A null info is how a failed request is reported; the result then stays empty.
                if (!i)
                    return;
                ServerInfo info;
                info.defaultSink = QString::fromUtf8(i->default_sink_name ? i->default_sink_name : "");
                info.defaultSource = QString::fromUtf8(i->default_source_name ? i->default_source_name : "");
                *static_cast<std::optional<ServerInfo> *>(userdata) = info;
            },
            &result);
    });
    return result;
}

std::vector<SinkInfo> sinks()
{
    std::vector<SinkInfo> result;
    // The outcome of request() is not passed on, so an empty list can mean no sinks or no server.
    request([&](pa_context *c) {
        return pa_context_get_sink_info_list(
            c,
            [](pa_context *, const pa_sink_info *i, int eol, void *userdata) {
                // The callback runs once for each sink and a last time with eol set: positive at
                // the end, negative on an error. Neither carries a sink, and what was gathered
                // before an error is kept.
                if (eol || !i)
                    return;
                SinkInfo info;
                info.index = i->index;
                info.name = QString::fromUtf8(i->name);
                info.monitorSource = QString::fromUtf8(i->monitor_source_name ? i->monitor_source_name : "");
                info.ownerModule = i->owner_module;
                info.rate = i->sample_spec.rate;
                info.properties = propertiesOf(i->proplist);
                static_cast<std::vector<SinkInfo> *>(userdata)->push_back(info);
            },
            &result);
    });
    return result;
}

std::vector<SinkInputInfo> sinkInputs()
{
    std::vector<SinkInputInfo> result;
    request([&](pa_context *c) {
        return pa_context_get_sink_input_info_list(
            c,
            [](pa_context *, const pa_sink_input_info *i, int eol, void *userdata) {
                if (!eol && i)
                    static_cast<std::vector<SinkInputInfo> *>(userdata)->push_back(describe(i));
            },
            &result);
    });
    return result;
}

std::optional<SinkInputInfo> sinkInput(uint32_t index)
{
    std::optional<SinkInputInfo> result;
    request([&](pa_context *c) {
        return pa_context_get_sink_input_info(
            c, index,
            [](pa_context *, const pa_sink_input_info *i, int eol, void *userdata) {
                // Even a single stream is answered list-wise, so a closing eol call follows it and
                // must leave the result alone. An index that no longer exists brings only the eol
                // call, and the result stays empty.
                if (!eol && i)
                    *static_cast<std::optional<SinkInputInfo> *>(userdata) = describe(i);
            },
            &result);
    });
    return result;
}

uint32_t loadModule(const QString &name, const QString &arguments)
{
    uint32_t index = kInvalidIndex;
    // The encoded bytes are kept in locals so that the pointers taken from them stay valid until
    // the request is over.
    const QByteArray n = name.toUtf8(), a = arguments.toUtf8();
    request([&](pa_context *c) {
        // A failed load is reported as PA_INVALID_INDEX, the same value as kInvalidIndex, so a
        // refusal and an unreachable server look alike to the caller.
        return pa_context_load_module(
            c, n.constData(), a.constData(),
            [](pa_context *, uint32_t idx, void *userdata) { *static_cast<uint32_t *>(userdata) = idx; }, &index);
    });
    return index;
}

bool unloadModule(uint32_t index)
{
    bool ok = false;
    request([&](pa_context *c) { return pa_context_unload_module(c, index, &successCallback, &ok); });
    return ok;
}

bool setDefaultSink(const QString &name)
{
    bool ok = false;
    const QByteArray n = name.toUtf8();
    request([&](pa_context *c) { return pa_context_set_default_sink(c, n.constData(), &successCallback, &ok); });
    return ok;
}

bool moveSinkInput(uint32_t index, const QString &sink)
{
    bool ok = false;
    const QByteArray n = sink.toUtf8();
    // The stream goes by index and the sink by name; if either is gone by the time the server
    // looks, the answer is false.
    request([&](pa_context *c) { return pa_context_move_sink_input_by_name(c, index, n.constData(), &successCallback, &ok); });
    return ok;
}

bool suspendSink(const QString &name, bool suspend)
{
    bool ok = false;
    const QByteArray n = name.toUtf8();
    request([&](pa_context *c) { return pa_context_suspend_sink_by_name(c, n.constData(), suspend, &successCallback, &ok); });
    return ok;
}

} // namespace lmkpulse
