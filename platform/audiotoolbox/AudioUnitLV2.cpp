// Audio units carried by LV2 plugins opened through lilv.

#include "audiotoolbox/AudioUnit.h"
#include "audiotoolbox/LV2Host.h"
#include "audiotoolbox/LV2TransportPosition.h"
#include "AudioUnitClass.h"
#include "AudioUnitInstance.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcAudioUnit, "zizarid.audiounit")

using audiotoolbox::LV2Host;
using audiotoolbox::nodeText;
using audiotoolbox::detail::Port;
using audiotoolbox::detail::PortKind;
namespace detail = audiotoolbox::detail;

namespace {

// The predicate describe() reads a preset's display name from; a preset without such a label is
// shown by its URI.
constexpr char kRDFSLabel[] = "http://www.w3.org/2000/01/rdf-schema#label";
// lilv needs a subject URI to write a state as text, and getClassInfo() passes this one.
constexpr char kStateURI[] = "urn:zizarid:audio-unit-state";
// Bytes in the buffer of one atom port, header included. connectPorts() allocates this much and
// the render tells plugins the same size, so the two must go on using one constant.
constexpr std::uint32_t kAtomCapacity = 8192;


/// The class information's keys: which plugin the state is of, and the state itself as LV2's
/// own text form.
const QString kPluginKey = QStringLiteral("plugin");
// Both keys belong to the stored form: setClassInfo() refuses a map that lacks either, so renaming
// one makes maps saved earlier unreadable.
const QString kStateKey = QStringLiteral("state");


// Without an application object there is no main thread to compare with, and the answer is false.
bool isMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace


namespace {

// The caller owns the node and must free it with lilv_node_free(). It reads the shared world, so
// the world mutex has to be held.
LilvNode *uriNode(const char *uri)
{
    return lilv_new_uri(LV2Host::shared().world(), uri);
}

/// Reads the plugin's ports and presets; with the world mutex held.
bool describe(AudioUnit unit)
{
    LilvWorld *world = LV2Host::shared().world();
    const LilvPlugin *plugin = unit->plugin;
    // These nodes are owned by this function and freed together in the loop at its end. A node
    // added here has to be added there too, or it leaks with every unit opened.
    LilvNode *audio = uriNode(LV2_CORE__AudioPort), *control = uriNode(LV2_CORE__ControlPort),
             *input = uriNode(LV2_CORE__InputPort), *output = uriNode(LV2_CORE__OutputPort),
             *atom = uriNode(LV2_ATOM__AtomPort), *toggled = uriNode(LV2_CORE__toggled),
             *integer = uriNode(LV2_CORE__integer), *enumeration = uriNode(LV2_CORE__enumeration),
             *reportsLatency = uriNode(LV2_CORE__reportsLatency), *latency = uriNode(LV2_CORE__latency),
             *stateInterface = uriNode(LV2_STATE__interface), *presetClass = uriNode(LV2_PRESETS__Preset),
             *label = uriNode(kRDFSLabel), *position = uriNode(LV2_TIME__Position);

    const std::uint32_t count = lilv_plugin_get_num_ports(plugin);
    std::vector<float> minimums(count), maximums(count), defaults(count);
    // lilv writes NaN for a bound that the plugin does not state. The control branch below
    // replaces those before anything is kept.
    lilv_plugin_get_port_ranges_float(plugin, minimums.data(), maximums.data(), defaults.data());
    // A port's place in this vector is its LV2 port index. The same number serves as parameter ID
    // and as index into values, controlBuffers, stateValues and atomBuffers, so the order must
    // never change.
    unit->ports.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const LilvPort *lilvPort = lilv_plugin_get_port_by_index(plugin, i);
        Port &port = unit->ports[i];
        port.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, lilvPort));
        LilvNode *name = lilv_port_get_name(plugin, lilvPort);
        // The symbol belongs to lilv, but the name node is a copy to free. A port without a name
        // is shown by its symbol, and lilv_node_free() accepts the null node that is left then.
        port.name = name ? nodeText(name) : QString::fromStdString(port.symbol);
        lilv_node_free(name);
        const bool in = lilv_port_is_a(plugin, lilvPort, input), out = lilv_port_is_a(plugin, lilvPort, output);
        // A port that is neither input nor output, or of a type not handled below, keeps the kind
        // Other. It is not offered to callers, but connectPorts() still gives it memory.
        if (lilv_port_is_a(plugin, lilvPort, audio) && (in || out)) {
            // These lists turn a channel number into a port index. With a control at port 0, audio
            // inputs at 1 and 3 and an audio output at 2, audioIns is {1, 3}, so input channel 1
            // is port 3.
            port.kind = in ? PortKind::AudioIn : PortKind::AudioOut;
            (in ? unit->audioIns : unit->audioOuts).push_back(i);
        } else if (lilv_port_is_a(plugin, lilvPort, control) && (in || out)) {
            port.kind = in ? PortKind::ControlIn : PortKind::ControlOut;
            // Missing bounds become 0 and 1, and a missing default becomes the minimum just
            // settled, so the minimum has to be worked out first. A port that states only a
            // minimum of -24 and a maximum of 6 starts at -24.
            port.minimum = std::isnan(minimums[i]) ? 0 : minimums[i];
            port.maximum = std::isnan(maximums[i]) ? 1 : maximums[i];
            port.defaultValue = std::isnan(defaults[i]) ? port.minimum : defaults[i];
            port.toggled = lilv_port_has_property(plugin, lilvPort, toggled);
            // An enumeration is treated as whole numbers too, so that its parameter info gives the
            // indexed unit rather than the generic one.
            port.integer = lilv_port_has_property(plugin, lilvPort, integer)
                           || lilv_port_has_property(plugin, lilvPort, enumeration);
            // Control outputs are listed as parameters as well: callers can read them, while
            // AudioUnitSetParameter() refuses them.
            unit->parameters.push_back(i);
            // Either property marks the port whose value is the plugin's delay in frames. If
            // several outputs carry one, the last in port order is used; without any, latencyPort
            // stays -1 and no watch is started.
            if (out && (lilv_port_has_property(plugin, lilvPort, reportsLatency)
                        || lilv_port_has_property(plugin, lilvPort, latency)))
                unit->latencyPort = int(i);
        } else if (lilv_port_is_a(plugin, lilvPort, atom) && (in || out)) {
            port.kind = in ? PortKind::AtomIn : PortKind::AtomOut;
            // Other atom inputs are given an empty sequence at each render; those that take
            // positions are written by the transport writer instead.
            port.wantsPosition = in && lilv_port_supports_event(plugin, lilvPort, position);
            // One flag for the whole unit spares a render the transport work when no port would
            // take the result.
            unit->wantsPosition = unit->wantsPosition || port.wantsPosition;
        }
    }
    // Decides in buildInstance() whether an old instance has state of its own to carry into its
    // replacement.
    unit->hasStateInterface = lilv_plugin_has_extension_data(plugin, stateInterface);

    // Factory presets in the order of their URIs, numbered from 0.
    LilvNodes *related = lilv_plugin_get_related(plugin, presetClass);
    // URI and name are kept together while sorting, so that a name cannot end up beside another
    // preset's URI.
    std::vector<std::pair<std::string, QString>> presets;
    LILV_FOREACH (nodes, it, related) {
        const LilvNode *preset = lilv_nodes_get(related, it);
        // The world may so far know just that the preset exists. Its own data has to be loaded
        // before the label can be found.
        lilv_world_load_resource(world, preset);
        LilvNode *name = lilv_world_get(world, preset, label, nullptr);
        presets.emplace_back(lilv_node_as_uri(preset), name ? nodeText(name) : nodeText(preset));
        lilv_node_free(name);
    }
    lilv_nodes_free(related);
    std::sort(presets.begin(), presets.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Both lists grow in step, so one number finds a preset in either: preset 2 has its name in
    // factoryPresets[2] and its URI in presetURIs[2]. setPresentPreset() depends on this.
    for (const auto &[presetURI, presetName] : presets) {
        unit->presetURIs.push_back(presetURI);
        unit->factoryPresets.append(AUPreset{std::int32_t(unit->factoryPresets.size()), presetName});
    }

    for (LilvNode *node : {audio, control, input, output, atom, toggled, integer, enumeration, reportsLatency, latency, position,
                           stateInterface, presetClass, label})
        lilv_node_free(node);
    return true;
}

/// Whether this layer gives every feature the plugin cannot run without.
bool featuresSupported(const LilvPlugin *plugin)
{
    LilvNodes *required = lilv_plugin_get_required_features(plugin);
    bool supported = true;
    LILV_FOREACH (nodes, it, required) {
        const char *feature = lilv_node_as_uri(lilv_nodes_get(required, it));
        // strcmp() gives 0 for equal strings, so the chain holds just when the feature equals none
        // of the six named here.
        if (std::strcmp(feature, LV2_URID__map) && std::strcmp(feature, LV2_URID__unmap)
            && std::strcmp(feature, LV2_OPTIONS__options) && std::strcmp(feature, LV2_BUF_SIZE__boundedBlockLength)
            && std::strcmp(feature, LV2_CORE__isLive) && std::strcmp(feature, LV2_CORE__hardRTCapable)) {
            // The loop goes on after a miss, so that the log names every feature that is lacking
            // and not just the first.
            qCWarning(lcAudioUnit, "%s needs the feature %s, which this host does not give", qPrintable(nodeText(
                lilv_plugin_get_uri(plugin))), feature);
            supported = false;
        }
    }
    lilv_nodes_free(required);
    return supported;
}

// Fills the options and features from the unit's present rate and maximum frames. The structures
// hold pointers into the unit itself, so the unit must stay at its address and outlive the
// instance made with them. The atom type IDs must be set beforehand, since the options are typed
// with them.
void prepareFeatures(AudioUnit unit)
{
    LV2Host &host = LV2Host::shared();
    unit->optionRate = float(unit->rate);
    // No lower limit is promised to the plugin, as the render check has an upper bound on frames
    // and no lower one.
    unit->optionMinBlock = 0;
    unit->optionMaxBlock = std::int32_t(unit->maxFrames);
    const LV2_URID intType = unit->atomInt, floatType = unit->atomFloat;
    unit->options[0] = {LV2_OPTIONS_INSTANCE, 0, host.urid(LV2_PARAMETERS__sampleRate), sizeof(float), floatType,
                        &unit->optionRate};
    unit->options[1] = {LV2_OPTIONS_INSTANCE, 0, host.urid(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), intType,
                        &unit->optionMinBlock};
    unit->options[2] = {LV2_OPTIONS_INSTANCE, 0, host.urid(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), intType,
                        &unit->optionMaxBlock};
    // An entry with key 0 and no value ends the array. The three options and this one fill its
    // four slots, so a further option needs a larger array in the unit.
    unit->options[3] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    unit->mapFeature = {LV2_URID__map, host.map()};
    unit->unmapFeature = {LV2_URID__unmap, host.unmap()};
    unit->optionsFeature = {LV2_OPTIONS__options, unit->options};
    unit->boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    unit->features[0] = &unit->mapFeature;
    unit->features[1] = &unit->unmapFeature;
    unit->features[2] = &unit->optionsFeature;
    unit->features[3] = &unit->boundedFeature;
    // The null pointer ends the list for the plugin and for lilv. It takes the last of five slots,
    // so a further feature needs the array in the unit enlarged.
    unit->features[4] = nullptr;
}

/// Gives every port memory: audio and control ports their own, every other port scratch, since
/// plugins crash on ports left unconnected. Output ports are connected again at each render.
void connectPorts(AudioUnit unit)
{
    // Each audio buffer holds the largest block allowed: 4096 frames take 16384 bytes.
    // buildInstance() records the same number as instanceMaxFrames, which is what a render checks
    // its block against.
    const std::size_t frames = unit->maxFrames;
    // assign() may move the storage, which leaves the addresses of an earlier connection dangling.
    // That is why this runs for a fresh instance with runMutex held, and why the loop connects
    // every port without exception.
    unit->inputBuffers.assign(unit->audioIns.size(), std::vector<float>(frames, 0.0f));
    unit->outputScratch.assign(unit->audioOuts.size(), std::vector<float>(frames, 0.0f));
    // There is one entry per port here, most often left empty, so that a port index can be used
    // directly. A render takes an empty entry in atomBuffers to mean that the port is no atom
    // port.
    unit->otherBuffers.assign(unit->ports.size(), {});
    unit->atomBuffers.assign(unit->ports.size(), {});
    std::size_t in = 0, out = 0;
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i) {
        void *memory = nullptr;
        switch (unit->ports[i].kind) {
        // The counters advance in port order, the order in which describe() filled audioIns and
        // audioOuts, so inputBuffers[c] belongs to the port audioIns[c].
        case PortKind::AudioIn: memory = unit->inputBuffers[in++].data(); break;
        case PortKind::AudioOut: memory = unit->outputScratch[out++].data(); break;
        case PortKind::ControlIn:
        // controlBuffers gets its size once in openUnit() and is not resized later, so this
        // address holds as long as the unit does. A render can then pass values by writing to the
        // buffer without connecting again.
        case PortKind::ControlOut: memory = &unit->controlBuffers[i]; break;
        case PortKind::AtomIn:
        case PortKind::AtomOut:
            unit->atomBuffers[i].assign(kAtomCapacity, 0);
            memory = unit->atomBuffers[i].data();
            break;
        case PortKind::Other:
            // A port of unknown type gets one float per frame, which leaves room for a signal as
            // long as the block.
            unit->otherBuffers[i].assign(frames, 0.0f);
            memory = unit->otherBuffers[i].data();
            break;
        }
        lilv_instance_connect_port(unit->instance, i, memory);
    }
}

// lilv calls this for ports while captureState() makes a snapshot. The result is a pointer that
// lilv reads after the return, so it has to point into the unit and not at a local copy of the
// atomic value.
const void *portValueForState(const char *symbol, void *userData, std::uint32_t *size, std::uint32_t *type)
{
    auto *unit = static_cast<AudioUnit>(userData);
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i) {
        if (unit->ports[i].kind == PortKind::ControlIn && unit->ports[i].symbol == symbol) {
            // The snapshot is taken from the values callers set, which the plugin sees next.
            *size = sizeof(float);
            *type = unit->atomFloat;
            return &unit->stateValues[i];
        }
    }
    *size = 0;
    *type = 0;
    // A symbol that names no control input gets a null value of size 0, so that nothing is stored
    // for it.
    return nullptr;
}

// Passed through lilv's callback during a restore. It gathers the ports whose value really moved,
// so that listeners can be told once the run lock is released.
struct RestoreContext
{
    AudioUnit unit;
    std::vector<std::uint32_t> changed;
};

// lilv calls this for each port value in a state. The number goes into the values callers see, not
// into the port buffer; the next render copies it from there. A value it cannot use is passed
// over, and the port keeps what it had.
void setPortValueFromState(const char *symbol, void *userData, const void *value, std::uint32_t size, std::uint32_t type)
{
    auto *context = static_cast<RestoreContext *>(userData);
    AudioUnit unit = context->unit;
    float number = 0;
    // Type and size are both checked before any bytes are copied, since the value comes from a
    // state that may have been written elsewhere. memcpy() is used because the pointer need not be
    // aligned for the type.
    if (type == unit->atomFloat && size == sizeof(float))
        std::memcpy(&number, value, sizeof number);
    else if (type == unit->atomDouble && size == sizeof(double)) {
        double d = 0;
        std::memcpy(&d, value, sizeof d);
        number = float(d);
    } else if ((type == unit->atomInt || type == unit->atomBool) && size == sizeof(std::int32_t)) {
        // An LV2 boolean atom has a 32-bit integer body, so it is read like an Int: a stored true
        // of 1 becomes 1.0.
        std::int32_t n = 0;
        std::memcpy(&n, value, sizeof n);
        number = float(n);
    } else if (type == unit->atomLong && size == sizeof(std::int64_t)) {
        std::int64_t n = 0;
        std::memcpy(&n, value, sizeof n);
        number = float(n);
    } else {
        // Strings and other types have no meaning for a control port.
        return;
    }
    // The same rule as in AudioUnitSetParameter(): NaN and infinity never reach a control port by
    // way of values.
    if (!std::isfinite(number))
        return;
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i) {
        if (unit->ports[i].kind == PortKind::ControlIn && unit->ports[i].symbol == symbol) {
            // exchange() stores the number and gives back the old one in a single step, so a
            // change made by another thread is not missed in between. Restoring 0.5 over 0.5 adds
            // nothing to the list, and no listener is called for it.
            if (unit->values[i].exchange(number, std::memory_order_relaxed) != number)
                context->changed.push_back(i);
            return;
        }
    }
}

/// Applies a state to the plugin and its port values, then tells listeners which parameters
/// moved. With the world mutex held; waits for a render in progress.
void restoreState(AudioUnit unit, const LilvState *state)
{
    // The callback fills this list while lilv works through the state.
    RestoreContext context{unit, {}};
    {
        // While this is held, a render fails its try_lock and returns an error instead of waiting.
        // The block ends before listeners are told, because runMutex is not recursive and a
        // listener may call a function that takes it.
        std::lock_guard run(unit->runMutex);
        lilv_state_restore(state, unit->instance, &setPortValueFromState, &context, 0, unit->features);
    }
    // The values are in place already. Reading them again here passes on the newer number if
    // another thread has set the parameter since.
    for (const std::uint32_t port : context.changed)
        AUParameterSet(nullptr, AudioUnitParameter{unit, port, kAudioUnitScope_Global, 0},
                       unit->values[port].load(std::memory_order_relaxed));
}


/// The plugin's state with the port values callers set; nullptr without an instance. With the
/// world mutex held.
LilvState *captureState(AudioUnit unit)
{
    if (!unit->instance)
        return nullptr;
    // lilv needs plain floats to point at, so the atomic values are copied first.
    // portValueForState() then reads the copy, which stays unchanged while the snapshot is made.
    unit->stateValues.assign(unit->ports.size(), 0.0f);
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i)
        unit->stateValues[i] = unit->values[i].load(std::memory_order_relaxed);
    // The caller owns the result and must free it. No directories are given, and the flags ask the
    // plugin for plain, portable values, because getClassInfo() turns the state into text that has
    // to stand alone.
    return lilv_state_new_from_instance(unit->plugin, unit->instance, LV2Host::shared().map(), nullptr, nullptr, nullptr,
                                        nullptr, &portValueForState, unit, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                        unit->features);
}

/// Makes the plugin instance for the present rate and maximum frames, carrying the state of the
/// one it replaces. With the world mutex held; never on an audio thread.
OSStatus buildInstance(AudioUnit unit)
{
    // Without the state interface there is nothing to carry: control values live in the unit and
    // outlast the instance. The snapshot has to come before prepareFeatures() and the swap, while
    // the old instance still exists.
    LilvState *carried = unit->instance && unit->hasStateInterface ? captureState(unit) : nullptr;
    prepareFeatures(unit);
    // The new instance is made before the old one is touched, so that a failure leaves the unit
    // with a plugin it can still use.
    LilvInstance *fresh = lilv_plugin_instantiate(unit->plugin, unit->rate, unit->features);
    // After a failure the unit must again describe the instance it has. If one made at 44100
    // cannot be replaced at 96000, the rate reads 44100 afterwards, and the next
    // AudioUnitInitialize() finds nothing to rebuild. On the first build there is no old instance,
    // and openUnit() discards the unit.
    if (!fresh) {
        if (carried)
            lilv_state_free(carried);
        // The features point into the unit: put back what the old instance was made with.
        unit->rate = unit->instanceRate;
        unit->maxFrames = unit->instanceMaxFrames;
        prepareFeatures(unit);
        qCWarning(lcAudioUnit, "%s could not be instantiated", qPrintable(unit->uri));
        return kAudioUnitErr_FailedInitialization;
    }
    {
        // From here to the end of the block no render can run, so none sees a freed instance or
        // ports without memory.
        std::lock_guard run(unit->runMutex);
        if (unit->instance) {
            // LV2 requires an activated plugin to be deactivated before it is cleaned up, and
            // forbids the call on one that is not active.
            if (unit->activated)
                lilv_instance_deactivate(unit->instance);
            lilv_instance_free(unit->instance);
        }
        // The fresh instance has not been activated; AudioUnitInitialize() does that after this
        // returns.
        unit->activated = false;
        unit->instance = fresh;
        // These two record what the instance was really made with, as against rate and maxFrames,
        // which are what callers have asked for. AudioUnitInitialize() compares the pairs to
        // decide on a rebuild.
        unit->instanceRate = unit->rate;
        unit->instanceMaxFrames = unit->maxFrames;
        // Works on unit->instance, so it has to follow the assignment above.
        connectPorts(unit);
        unit->transport.forget(); // a new instance knows no position
    }
    // Done after the block, because restoreState() takes runMutex itself and would lock up if it
    // were still held. The ports are connected by now, as a restore may count on.
    if (carried) {
        restoreState(unit, carried);
        lilv_state_free(carried);
    }
    return noErr;
}

using detail::announceProperty;

void watchLatency(AudioUnit unit)
{
    // A plugin without a latency port keeps its reported latency at 0, so a timer would have
    // nothing to find.
    if (unit->latencyPort < 0)
        return;
    // Plugins report latency from their run: it is looked at here, off the audio thread, and
    // announced as a property change when it moved.
    unit->latencyWatch = new QTimer;
    // In milliseconds: a change is noticed about a twentieth of a second after the render that
    // reported it, and several changes within that time are announced as one.
    unit->latencyWatch->setInterval(50);
    QObject::connect(unit->latencyWatch, &QTimer::timeout, [unit] {
        const float latency = unit->reportedLatency.load(std::memory_order_relaxed);
        // announcedLatency is used in this handler alone and so needs no atomic. It starts at 0,
        // so a plugin that reports 0 causes no announcement.
        if (latency == unit->announcedLatency)
            return;
        // Stored before listeners are called, so that the change counts as announced if the timer
        // fires again during the call.
        unit->announcedLatency = latency;
        announceProperty(unit, kAudioUnitProperty_Latency);
    });
    unit->latencyWatch->start();
}

// Both public ways of opening end here. A class entry is handed to the class code; for a plugin
// the steps build on each other: URIDs, then ports, then values, then the instance. The handle is
// written last, so it is left untouched when a plugin fails to open.
OSStatus openUnit(AudioComponent component, AudioComponentInstance *outInstance)
{
    if (!component || !outInstance)
        return kAudio_ParamError;
    // A component registered with a class of this process has no plugin location and must branch
    // off before one is asked for.
    if (const std::shared_ptr<void> entry = AudioComponentClassEntry(component))
        return detail::openClassUnit(component, entry, outInstance);
    QString uri, bundle;
    if (OSStatus status = LV2Host::pluginLocation(component, &uri, &bundle); status != noErr)
        return status;
    LV2Host &host = LV2Host::shared();
    // Held to the end of the function, because describe() and buildInstance() both count on the
    // caller having it.
    std::lock_guard world(host.worldMutex);
    // Owned by the smart pointer until success, so each early return frees the unit.
    auto unit = std::make_unique<OpaqueAudioComponentInstance>();
    unit->component = component;
    unit->uri = uri;
    unit->plugin = host.plugin(uri, bundle);
    if (!unit->plugin)
        return kAudioComponentErr_InstanceInvalidated;
    // Checked before instantiation, as a plugin may refuse or misbehave without a feature it
    // requires.
    if (!featuresSupported(unit->plugin))
        return kAudioUnitErr_FailedInitialization;
    // These come before buildInstance(), which types its options with atomFloat and atomInt; an
    // unset ID would be 0, which LV2 reserves as invalid.
    unit->atomSequence = host.urid(LV2_ATOM__Sequence);
    unit->atomChunk = host.urid(LV2_ATOM__Chunk);
    unit->atomFloat = host.urid(LV2_ATOM__Float);
    unit->atomDouble = host.urid(LV2_ATOM__Double);
    unit->atomInt = host.urid(LV2_ATOM__Int);
    unit->atomLong = host.urid(LV2_ATOM__Long);
    unit->atomBool = host.urid(LV2_ATOM__Bool);
    // Fills the port list, from which every array below takes its size.
    describe(unit.get());
    unit->transport.init(host.map());
    // Atomics cannot be moved, so this is a fixed array and not a vector. It has an entry for
    // every port, though just those of control ports are offered to callers.
    unit->values = std::make_unique<std::atomic<float>[]>(unit->ports.size());
    unit->controlBuffers.assign(unit->ports.size(), 0.0f);
    // The port buffers start at the defaults too, so that the plugin finds valid numbers there if
    // it is activated before the first render has copied any values.
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i) {
        unit->values[i].store(unit->ports[i].defaultValue, std::memory_order_relaxed);
        unit->controlBuffers[i] = unit->ports[i].defaultValue;
    }
    // All audio ports are in use at first. setStreamFormat() can lower these numbers but never
    // raise them above the port counts.
    unit->inputChannels = std::uint32_t(unit->audioIns.size());
    unit->outputChannels = std::uint32_t(unit->audioOuts.size());
    // The first instance is made for the default 44100 and 4096 frames. Other settings come later
    // and take effect in AudioUnitInitialize().
    if (OSStatus status = buildInstance(unit.get()); status != noErr)
        return status;
    // Started after the build, so that a failed open leaves no timer behind holding a pointer to a
    // freed unit.
    watchLatency(unit.get());
    *outInstance = unit.release();
    return noErr;
}

// A class unit is taken to have an input in every case; a plugin has one if it has an audio input
// port, which an instrument may lack.
bool hasInput(AudioUnit unit)
{
    return unit->classUnit || !unit->audioIns.empty();
}

std::size_t parameterCount(AudioUnit unit)
{
    return unit->classUnit ? detail::classParameterCount(unit) : unit->parameters.size();
}

// For a plugin, IDs are port indexes and may have gaps: if port 1 is audio, ID 1 is refused
// although 0 and 2 may be parameters.
bool isParameter(AudioUnit unit, AudioUnitElement element)
{
    if (unit->classUnit)
        return detail::classHasParameter(unit, element);
    return element < unit->ports.size()
           && (unit->ports[element].kind == PortKind::ControlIn || unit->ports[element].kind == PortKind::ControlOut);
}

// The scope also serves as index into the three entries of layoutTag, so a scope added here would
// need room there.
bool validScope(AudioUnitScope scope)
{
    return scope == kAudioUnitScope_Global || scope == kAudioUnitScope_Input || scope == kAudioUnitScope_Output;
}

/// The size of a property's data, or an error for a property, scope or element it does not have.
OSStatus propertyInfo(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element,
                      std::uint32_t *size, bool *writable)
{
    if (!validScope(scope))
        return kAudioUnitErr_InvalidScope;
    const auto global = [&]() { return scope == kAudioUnitScope_Global; };
    switch (property) {
    case kAudioUnitProperty_ClassInfo:
        *size = sizeof(QVariant), *writable = true;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    // One rate serves the whole unit, so any valid scope reaches the same value.
    case kAudioUnitProperty_SampleRate:
        *size = sizeof(double), *writable = true;
        return element == 0 ? noErr : kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_ParameterList:
        *size = std::uint32_t(parameterCount(unit) * sizeof(AudioUnitParameterID)), *writable = false;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    // The element carries the parameter's ID here, not a bus number.
    case kAudioUnitProperty_ParameterInfo:
        *size = sizeof(AudioUnitParameterInfo), *writable = false;
        if (!global())
            return kAudioUnitErr_InvalidScope;
        return isParameter(unit, element) ? noErr : kAudioUnitErr_InvalidParameter;
    // A layout is a header followed by one description per channel, so its size follows the
    // current channel count. The global scope is allowed for the stream format, where
    // channelsFor() treats it as output, but refused for the layout.
    case kAudioUnitProperty_StreamFormat:
    case kAudioUnitProperty_AudioChannelLayout:
        *size = property == kAudioUnitProperty_StreamFormat
                    ? std::uint32_t(sizeof(AudioStreamBasicDescription))
                    : std::uint32_t(sizeof(AudioChannelLayout) + sizeof(AudioChannelDescription) * unit->channelsFor(scope));
        *writable = true;
        if (element != 0)
            return kAudioUnitErr_InvalidElement;
        if (scope == kAudioUnitScope_Input && !hasInput(unit))
            return kAudioUnitErr_InvalidScope;
        if (property == kAudioUnitProperty_AudioChannelLayout && scope == kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        return noErr;
    case kAudioUnitProperty_Latency:
        *size = sizeof(double), *writable = false;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    case kAudioUnitProperty_MaximumFramesPerSlice:
        *size = sizeof(std::uint32_t), *writable = true;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    // The callback supplies input, so a unit without audio inputs has no place for one and reports
    // a wrong scope.
    case kAudioUnitProperty_SetRenderCallback:
        *size = sizeof(AURenderCallbackStruct), *writable = true;
        if (scope != kAudioUnitScope_Input || !hasInput(unit))
            return kAudioUnitErr_InvalidScope;
        return element == 0 ? noErr : kAudioUnitErr_InvalidElement;
    case kAudioUnitProperty_FactoryPresets:
        *size = sizeof(QList<AUPreset>), *writable = false;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    case kAudioUnitProperty_HostCallbacks:
        *size = sizeof(HostCallbackInfo), *writable = true;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    case kAudioUnitProperty_PresentPreset:
        *size = sizeof(AUPreset), *writable = true;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    case kAudioUnitProperty_AUHostIdentifier:
        *size = sizeof(AUHostVersionIdentifier), *writable = true;
        return global() ? noErr : kAudioUnitErr_InvalidScope;
    default:
        // The view properties among them: plugin interfaces are not shown through this layer.
        return kAudioUnitErr_InvalidProperty;
    }
}

// Checks everything about the value before the plugin is touched, so a refused state leaves the
// unit as it was.
OSStatus setClassInfo(AudioUnit unit, const QVariant &value)
{
    if (unit->classUnit)
        return detail::classSetState(unit, value);
    if (value.typeId() != QMetaType::QVariantMap)
        return kAudioUnitErr_InvalidPropertyValue;
    const QVariantMap map = value.toMap();
    const QVariant plugin = map.value(kPluginKey), text = map.value(kStateKey);
    // A missing key gives an invalid QVariant, which fails the type test as well. The URI has to
    // match, since another plugin's state would name symbols and data this one does not know.
    if (plugin.typeId() != QMetaType::QString || text.typeId() != QMetaType::QString || plugin.toString() != unit->uri)
        return kAudioUnitErr_InvalidPropertyValue;
    LV2Host &host = LV2Host::shared();
    std::lock_guard world(host.worldMutex);
    const QByteArray utf8 = text.toString().toUtf8();
    // lilv reads a C string, which ends at the first zero byte. Text with one inside would be cut
    // there, and what was checked would differ from what is parsed.
    if (utf8.contains('\0') || !host.isStateText(utf8))
        return kAudioUnitErr_InvalidPropertyValue;
    LilvState *state = lilv_state_new_from_string(host.world(), host.map(), utf8.constData());
    if (!state)
        return kAudioUnitErr_InvalidPropertyValue;
    const LilvNode *stateOf = lilv_state_get_plugin_uri(state);
    // The text names its plugin too, apart from the map's own key. Both have to agree with the
    // unit before the state is applied.
    if (!stateOf || nodeText(stateOf) != unit->uri) {
        lilv_state_free(state);
        return kAudioUnitErr_InvalidPropertyValue;
    }
    // Also tells listeners about each parameter that moved; the caller announces the class
    // information itself.
    restoreState(unit, state);
    lilv_state_free(state);
    return noErr;
}

OSStatus getClassInfo(AudioUnit unit, QVariant *out)
{
    if (unit->classUnit) {
        *out = detail::classState(unit);
        return noErr;
    }
    LV2Host &host = LV2Host::shared();
    std::lock_guard world(host.worldMutex);
    // The world mutex taken above covers both the snapshot and its conversion to text.
    LilvState *state = captureState(unit);
    if (!state)
        return kAudioUnitErr_Uninitialized;
    // lilv allocates the text, so it has to go back through lilv_free() and not free() or delete.
    // The state is no longer needed once the text exists.
    char *text = lilv_state_to_string(host.world(), host.map(), host.unmap(), state, kStateURI, nullptr);
    lilv_state_free(state);
    if (!text)
        return kAudioUnitErr_InvalidPropertyValue;
    *out = QVariantMap{{kPluginKey, unit->uri}, {kStateKey, QString::fromUtf8(text)}};
    lilv_free(text);
    return noErr;
}

OSStatus setPresentPreset(AudioUnit unit, const AUPreset &preset)
{
    if (unit->classUnit)
        return detail::classSetPresentPreset(unit, preset);
    if (preset.presetNumber < 0 || preset.presetNumber >= unit->factoryPresets.size()) {
        // A preset of the caller's own: it is only a name to remember.
        unit->presentPreset = preset;
        return preset.presetNumber < 0 ? noErr : kAudioUnitErr_InvalidPropertyValue;
    }
    LV2Host &host = LV2Host::shared();
    std::lock_guard world(host.worldMutex);
    // describe() filled both lists in one order, so the preset's number finds its URI.
    LilvNode *uri = lilv_new_uri(host.world(), unit->presetURIs[std::size_t(preset.presetNumber)].c_str());
    // The state is built from what the world holds about the preset, so its data has to be loaded
    // first.
    lilv_world_load_resource(host.world(), uri);
    LilvState *state = lilv_state_new_from_world(host.world(), host.map(), uri);
    lilv_node_free(uri);
    if (!state)
        return kAudioUnitErr_InvalidPropertyValue;
    restoreState(unit, state);
    lilv_state_free(state);
    // Set after the state has been applied, so a preset that cannot be loaded does not become the
    // present one. The entry comes from the unit's own list, so a caller need pass just the right
    // number and not the name.
    unit->presentPreset = unit->factoryPresets[preset.presetNumber];
    return noErr;
}

OSStatus setStreamFormat(AudioUnit unit, AudioUnitScope scope, const AudioStreamBasicDescription &format)
{
    const std::uint32_t wanted = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
    // Only 32-bit float with a buffer per channel is taken, which is the form of LV2 audio ports.
    // A frame is 4 bytes however many channels there are, since each buffer holds one. Further
    // flags are tolerated. Writing !(rate > 0) rather than rate <= 0 also turns away NaN.
    if (format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & wanted) != wanted
        || format.mBitsPerChannel != 32 || format.mBytesPerFrame != 4 || format.mChannelsPerFrame == 0
        || !(format.mSampleRate > 0) || !std::isfinite(format.mSampleRate))
        return kAudioUnitErr_FormatNotSupported;
    // Fewer channels than ports leave the others on silence; more cannot be taken.
    const std::size_t ports = unit->classUnit ? unit->classUnit->maximumChannels()
                              : scope == kAudioUnitScope_Input ? unit->audioIns.size()
                                                               : unit->audioOuts.size();
    // For a plugin with two outputs, an output format of one or two channels is accepted and one
    // of three refused.
    if (format.mChannelsPerFrame > ports)
        return kAudioUnitErr_FormatNotSupported;
    // The global scope falls to the output side, as in channelsFor().
    if (scope == kAudioUnitScope_Input)
        unit->inputChannels = format.mChannelsPerFrame;
    else
        unit->outputChannels = format.mChannelsPerFrame;
    // The rate is shared, so a format set on one scope changes the rate of the other as well. The
    // instance is not rebuilt until AudioUnitInitialize().
    unit->rate = format.mSampleRate;
    return noErr;
}

} // namespace

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance *outInstance)
{
    return openUnit(component, outInstance);
}

void AudioComponentInstantiate(AudioComponent component, std::uint32_t options,
                               std::function<void(AudioComponentInstance, OSStatus)> completion)
{
    Q_UNUSED(options);
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application there is no event loop to run the request, and without a completion
    // nobody could receive the unit. Nothing is opened in either case.
    if (!app || !completion)
        return;
    // Queued even when called on the application's thread, so this returns before the unit is
    // opened and the completion never runs inside the call.
    QMetaObject::invokeMethod(
        app,
        [component, completion = std::move(completion)] {
            AudioComponentInstance instance = nullptr;
            const OSStatus status = openUnit(component, &instance);
            // The receiver owns the unit from here on and has to dispose of it. After a failure
            // the pointer is null and the status tells why.
            completion(status == noErr ? instance : nullptr, status);
        },
        Qt::QueuedConnection);
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit)
{
    if (!unit)
        return kAudio_ParamError;
    if (unit->classUnit) {
        // Stops the unit before its handle goes, as other code may still hold a share of the unit
        // itself.
        detail::classUninitialize(unit);
        // The unit may outlive its handle: it must not announce through it any more.
        unit->classUnit->setAnnouncer(nullptr);
        delete unit;
        return noErr;
    }
    {
        // The world mutex is taken before runMutex here, in AudioUnitInitialize() and around
        // restoreState(). Taking them the other way round anywhere could leave two threads waiting
        // for each other.
        std::lock_guard world(LV2Host::shared().worldMutex);
        // Waits for a render in progress to finish, since the instance it uses is freed next.
        std::lock_guard run(unit->runMutex);
        if (unit->instance) {
            if (unit->activated)
                lilv_instance_deactivate(unit->instance);
            lilv_instance_free(unit->instance);
            unit->instance = nullptr;
        }
    }
    if (QTimer *watch = unit->latencyWatch) {
        // The timer belongs to the main thread and is stopped there.
        if (isMainThread())
            delete watch;
        else
            QMetaObject::invokeMethod(watch, [watch] { delete watch; }, Qt::QueuedConnection);
    }
    // Both locks have been released at the end of the block above; runMutex is a member and must
    // not be held when it is destroyed.
    delete unit;
    return noErr;
}

OSStatus AudioUnitInitialize(AudioUnit unit)
{
    if (!unit)
        return kAudio_ParamError;
    // A second call changes nothing and succeeds.
    if (unit->initialized.load())
        return noErr;
    if (unit->classUnit)
        return detail::classInitialize(unit);
    std::lock_guard world(LV2Host::shared().worldMutex);
    // The setters just record new numbers, and the rebuild happens here, once for all of them. A
    // unit opened at 44100 with 4096 frames and then set to 48000 and 512 is rebuilt a single
    // time; one left at its defaults keeps its first instance.
    if (unit->rate != unit->instanceRate || unit->maxFrames != unit->instanceMaxFrames)
        if (OSStatus status = buildInstance(unit); status != noErr)
            return status;
    // Taken after buildInstance(), which locks runMutex itself.
    std::lock_guard run(unit->runMutex);
    if (!unit->activated) {
        lilv_instance_activate(unit->instance);
        unit->activated = true;
    }
    // Set last and under the lock, so a render that gets the lock and sees true also finds the
    // plugin activated. That is why admitRender() can do with a relaxed load.
    unit->initialized.store(true);
    return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit)
{
    if (!unit)
        return kAudio_ParamError;
    if (unit->classUnit) {
        detail::classUninitialize(unit);
        return noErr;
    }
    // Waits for a render in progress. The instance is kept, so values and plugin state survive
    // until the next AudioUnitInitialize(), and the rate, format and maximum frames can be changed
    // in between.
    std::lock_guard run(unit->runMutex);
    unit->initialized.store(false);
    if (unit->activated) {
        lilv_instance_deactivate(unit->instance);
        unit->activated = false;
    }
    return noErr;
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                  AudioUnitElement element, std::uint32_t *outDataSize, bool *outWritable)
{
    if (!unit)
        return kAudio_ParamError;
    std::uint32_t size = 0;
    bool writable = false;
    const OSStatus status = propertyInfo(unit, property, scope, element, &size, &writable);
    // Either result pointer may be null if the caller wants just the other; after an error neither
    // is written.
    if (status == noErr) {
        if (outDataSize)
            *outDataSize = size;
        if (outWritable)
            *outWritable = writable;
    }
    return status;
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element,
                              void *outData, std::uint32_t *ioDataSize)
{
    if (!unit || !outData || !ioDataSize)
        return kAudio_ParamError;
    std::uint32_t size = 0;
    bool writable = false;
    if (OSStatus status = propertyInfo(unit, property, scope, element, &size, &writable); status != noErr)
        return status;
    // Lists and layouts may be given more room than they need. The other properties must match
    // exactly, because the data is then read or written as a typed object.
    const bool variableSize = property == kAudioUnitProperty_ParameterList || property == kAudioUnitProperty_AudioChannelLayout;
    if (variableSize ? *ioDataSize < size : *ioDataSize != size)
        return kAudio_ParamError;
    *ioDataSize = size;
    switch (property) {
    case kAudioUnitProperty_ClassInfo: return getClassInfo(unit, static_cast<QVariant *>(outData));
    case kAudioUnitProperty_SampleRate: *static_cast<double *>(outData) = unit->rate; return noErr;
    case kAudioUnitProperty_ParameterList:
        if (unit->classUnit)
            detail::classParameterList(unit, static_cast<AudioUnitParameterID *>(outData));
        else
            std::copy(unit->parameters.begin(), unit->parameters.end(), static_cast<AudioUnitParameterID *>(outData));
        return noErr;
    case kAudioUnitProperty_ParameterInfo: {
        if (unit->classUnit) {
            detail::classParameterInfo(unit, element, static_cast<AudioUnitParameterInfo *>(outData));
            return noErr;
        }
        // The element was checked by isParameter() in propertyInfo(), so the index is in range.
        const Port &port = unit->ports[element];
        auto *info = static_cast<AudioUnitParameterInfo *>(outData);
        info->name = port.name;
        info->unitName.clear();
        // Toggled is looked at first, so a port marked both toggled and integer shows as a switch.
        info->unit = port.toggled ? kAudioUnitParameterUnit_Boolean
                                  : (port.integer ? kAudioUnitParameterUnit_Indexed : kAudioUnitParameterUnit_Generic);
        info->minValue = port.minimum;
        info->maxValue = port.maximum;
        info->defaultValue = port.defaultValue;
        // Control outputs lack the writable flag, in line with AudioUnitSetParameter() refusing
        // them.
        info->flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_HasCFNameString
                      | (port.kind == PortKind::ControlIn ? kAudioUnitParameterFlag_IsWritable : 0);
        return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
        *static_cast<AudioStreamBasicDescription *>(outData) = floatNonInterleavedFormat(unit->rate, unit->channelsFor(scope));
        return noErr;
    }
    case kAudioUnitProperty_AudioChannelLayout: {
        const std::uint32_t channels = unit->channelsFor(scope);
        // The descriptions after the header are left at zero; just the tag and the channel count
        // carry information.
        std::memset(outData, 0, size);
        AudioChannelLayout header;
        // If no tag was set, one is made with the channel count in its low 16 bits, where the
        // setter looks for it: two channels give 6553600 + 2 = 6553602.
        header.mChannelLayoutTag = unit->layoutTag[scope] ? unit->layoutTag[scope] : ((100u << 16) | channels);
        header.mNumberChannelDescriptions = channels;
        std::memcpy(outData, &header, sizeof header);
        return noErr;
    }
    // The plugin reports frames and callers get seconds: 441 frames at 44100 are 0.01. The number
    // comes from the latest render, so it is 0 before the first one.
    case kAudioUnitProperty_Latency:
        *static_cast<double *>(outData) =
            unit->classUnit ? detail::classLatency(unit)
            : unit->rate > 0 ? double(unit->reportedLatency.load(std::memory_order_relaxed)) / unit->rate
                             : 0.0;
        return noErr;
    // This is the value asked for, which may be ahead of instanceMaxFrames until the unit is
    // initialized again.
    case kAudioUnitProperty_MaximumFramesPerSlice: *static_cast<std::uint32_t *>(outData) = unit->maxFrames; return noErr;
    case kAudioUnitProperty_SetRenderCallback: *static_cast<AURenderCallbackStruct *>(outData) = unit->renderCallback; return noErr;
    case kAudioUnitProperty_FactoryPresets:
        *static_cast<QList<AUPreset> *>(outData) = unit->classUnit ? detail::classFactoryPresets(unit) : unit->factoryPresets;
        return noErr;
    case kAudioUnitProperty_HostCallbacks: *static_cast<HostCallbackInfo *>(outData) = unit->hostCallbacks; return noErr;
    case kAudioUnitProperty_PresentPreset:
        *static_cast<AUPreset *>(outData) = unit->classUnit ? detail::classPresentPreset(unit) : unit->presentPreset;
        return noErr;
    case kAudioUnitProperty_AUHostIdentifier: *static_cast<AUHostVersionIdentifier *>(outData) = unit->hostIdentifier; return noErr;
    default: return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element,
                              const void *inData, std::uint32_t inDataSize)
{
    if (!unit || !inData)
        return kAudio_ParamError;
    std::uint32_t size = 0;
    bool writable = false;
    if (OSStatus status = propertyInfo(unit, property, scope, element, &size, &writable); status != noErr)
        return status;
    if (!writable)
        return kAudioUnitErr_PropertyNotWritable;
    const bool variableSize = property == kAudioUnitProperty_AudioChannelLayout;
    if (variableSize ? inDataSize < sizeof(AudioChannelLayout) : inDataSize != size)
        return kAudio_ParamError;
    // These settings decide the instance and the size of its buffers, which are rebuilt in
    // AudioUnitInitialize() alone. A caller has to uninitialize the unit before changing them.
    const bool shapeChanges = property == kAudioUnitProperty_SampleRate || property == kAudioUnitProperty_StreamFormat
                              || property == kAudioUnitProperty_MaximumFramesPerSlice;
    if (shapeChanges && unit->initialized.load())
        return kAudioUnitErr_Initialized;
    switch (property) {
    case kAudioUnitProperty_ClassInfo: {
        const OSStatus status = setClassInfo(unit, *static_cast<const QVariant *>(inData));
        // Announced after success alone, when the new state is in place for listeners to read.
        if (status == noErr)
            announceProperty(unit, kAudioUnitProperty_ClassInfo);
        return status;
    }
    case kAudioUnitProperty_SampleRate: {
        const double rate = *static_cast<const double *>(inData);
        if (!(rate > 0) || !std::isfinite(rate))
            return kAudioUnitErr_InvalidPropertyValue;
        unit->rate = rate;
        return noErr;
    }
    case kAudioUnitProperty_StreamFormat:
        return setStreamFormat(unit, scope, *static_cast<const AudioStreamBasicDescription *>(inData));
    case kAudioUnitProperty_AudioChannelLayout: {
        AudioChannelLayout header;
        std::memcpy(&header, inData, sizeof header);
        // Worked out in 64 bits, as the count comes from the caller: a huge one could wrap around
        // in 32 bits and look as if it fitted the data.
        const std::uint64_t needed =
            sizeof(AudioChannelLayout) + std::uint64_t(sizeof(AudioChannelDescription)) * header.mNumberChannelDescriptions;
        // The low 16 bits of a tag name its channel count, and 0 there means that it names none.
        // With two channels a tag ending in 2 or 0 passes and one ending in 1 is refused.
        const std::uint32_t tagged = header.mChannelLayoutTag & 0xFFFF;
        const std::uint32_t channels = unit->channelsFor(scope);
        if (needed > inDataSize || (tagged != 0 && tagged != channels))
            return kAudioUnitErr_InvalidPropertyValue;
        // Just the tag is remembered; descriptions sent along are not kept. Setting tag 0 brings
        // back the one made from the channel count.
        unit->layoutTag[scope] = header.mChannelLayoutTag;
        return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        const std::uint32_t frames = *static_cast<const std::uint32_t *>(inData);
        // The limit bounds the memory a rebuild asks for: 65536 frames take 262144 bytes per audio
        // port.
        if (frames == 0 || frames > 65536)
            return kAudioUnitErr_InvalidPropertyValue;
        unit->maxFrames = frames;
        return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        // The function and its context pointer have to change together. The lock keeps a render
        // from calling the new function with the old context.
        std::lock_guard run(unit->runMutex);
        unit->renderCallback = *static_cast<const AURenderCallbackStruct *>(inData);
        return noErr;
    }
    case kAudioUnitProperty_HostCallbacks:
        unit->hostCallbacks = *static_cast<const HostCallbackInfo *>(inData);
        if (unit->classUnit)
            unit->classUnit->setMusicalContext(unit->hostCallbacks);
        return noErr;
    case kAudioUnitProperty_PresentPreset: {
        const OSStatus status = setPresentPreset(unit, *static_cast<const AUPreset *>(inData));
        if (status == noErr)
            announceProperty(unit, kAudioUnitProperty_PresentPreset);
        return status;
    }
    case kAudioUnitProperty_AUHostIdentifier:
        unit->hostIdentifier = *static_cast<const AUHostVersionIdentifier *>(inData);
        return noErr;
    default: return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags *ioActionFlags, const AudioTimeStamp *timeStamp,
                         std::uint32_t outputBusNumber, std::uint32_t frames, AudioBufferList *ioData)
{
    if (!unit || !ioData || !timeStamp)
        return kAudio_ParamError;
    if (outputBusNumber != 0)
        return kAudioUnitErr_InvalidElement;
    if (unit->classUnit)
        return detail::classRender(unit, ioActionFlags, timeStamp, outputBusNumber, frames, ioData);
    // The audio thread must not block, so a lock held elsewhere makes this render fail at once and
    // the caller can try again with the next block.
    std::unique_lock run(unit->runMutex, std::try_to_lock);
    // Checked against instanceMaxFrames, the size the buffers really have, and not against the
    // setting in maxFrames.
    if (OSStatus status = detail::admitRender(unit, run, frames, unit->instanceMaxFrames, ioData); status != noErr)
        return status;

    // A plugin without audio inputs needs no callback and goes straight to its controls.
    if (!unit->audioIns.empty()) {
        if (!unit->renderCallback.inputProc)
            return kAudioUnitErr_NoConnection;
        // Input goes into the unit's own buffers, never the caller's: a plugin that cannot work
        // in place is never given aliased ports.
        AudioBufferList &pull = unit->pull;
        pull.mNumberBuffers = unit->inputChannels;
        // One mono buffer per channel in use; 512 frames make 2048 bytes. The input ports were
        // connected to this memory in connectPorts(), so they need no connecting here.
        for (std::uint32_t c = 0; c < unit->inputChannels; ++c)
            pull.mBuffers[c] = AudioBuffer{1, frames * std::uint32_t(sizeof(float)), unit->inputBuffers[c].data()};
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus pulled =
            unit->renderCallback.inputProc(unit->renderCallback.inputProcRefCon, &flags, timeStamp, 0, frames, &pull);
        // The plugin is not run when its input failed, and the output buffers and reported values
        // stay as they were.
        if (pulled != noErr)
            return pulled;
        // Input ports beyond the chosen channels get silence for this block. With two ports and a
        // mono format, port 1 would otherwise play what was left there earlier.
        for (std::uint32_t c = unit->inputChannels; c < unit->audioIns.size(); ++c)
            std::fill_n(unit->inputBuffers[c].data(), frames, 0.0f);
    }

    // Copied once per block, so the plugin sees steady values during its run even if a caller sets
    // one meanwhile.
    for (std::uint32_t i : unit->parameters)
        if (unit->ports[i].kind == PortKind::ControlIn)
            unit->controlBuffers[i] = unit->values[i].load(std::memory_order_relaxed);
    // Prepared once for the block, then written below to each port that takes positions, so all of
    // them are given the same one.
    if (unit->wantsPosition)
        unit->transport.prepare(unit->hostCallbacks, frames);
    for (std::uint32_t i = 0; i < unit->ports.size(); ++i) {
        if (unit->atomBuffers[i].empty())
            continue;
        auto *atom = reinterpret_cast<LV2_Atom *>(unit->atomBuffers[i].data());
        if (unit->ports[i].wantsPosition) {
            unit->transport.write(atom, kAtomCapacity);
        } else if (unit->ports[i].kind == PortKind::AtomIn) {
            // An empty sequence: its size counts the body that follows the atom header and no
            // events. It is written afresh for each block so that the plugin finds a valid
            // sequence there.
            atom->size = sizeof(LV2_Atom_Sequence_Body);
            atom->type = unit->atomSequence;
            std::memset(atom + 1, 0, sizeof(LV2_Atom_Sequence_Body));
        } else {
            // For an output the size tells the plugin how much room it has after the header: 8192
            // - 8 = 8184 bytes. The plugin overwrites it with what it wrote, so without this line
            // the room would shrink to the last block's output.
            atom->size = kAtomCapacity - sizeof(LV2_Atom);
            atom->type = unit->atomChunk;
        }
    }
    for (std::uint32_t c = 0; c < unit->audioOuts.size(); ++c) {
        float *memory = unit->outputScratch[c].data();
        // Ports beyond the channels in use still need somewhere to write and keep their scratch
        // memory.
        if (c < unit->outputChannels) {
            AudioBuffer &buffer = ioData->mBuffers[c];
            // The caller's memory is used directly if it can hold the block. Otherwise the list is
            // pointed at the unit's scratch, whose contents the next render overwrites and a
            // rebuild frees.
            if (buffer.mData && buffer.mDataByteSize >= frames * sizeof(float))
                memory = static_cast<float *>(buffer.mData);
            else
                buffer.mData = memory;
            buffer.mDataByteSize = frames * std::uint32_t(sizeof(float));
        }
        // Done for every block, since the caller may bring other memory each time and the last
        // block's may be gone.
        lilv_instance_connect_port(unit->instance, unit->audioOuts[c], memory);
    }
    lilv_instance_run(unit->instance, frames);
    // Meters and other outputs become visible to callers after the run, when the plugin has
    // written them.
    for (std::uint32_t i : unit->parameters)
        if (unit->ports[i].kind == PortKind::ControlOut)
            unit->values[i].store(unit->controlBuffers[i], std::memory_order_relaxed);
    // Just stored here; the timer in watchLatency() compares and announces it, because calling
    // listeners could block the audio thread.
    if (unit->latencyPort >= 0)
        unit->reportedLatency.store(unit->controlBuffers[std::size_t(unit->latencyPort)], std::memory_order_relaxed);
    if (ioActionFlags)
        *ioActionFlags = 0;
    return noErr;
}

OSStatus AudioUnitReset(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element)
{
    if (!unit)
        return kAudio_ParamError;
    if (!validScope(scope))
        return kAudioUnitErr_InvalidScope;
    Q_UNUSED(element);
    if (unit->classUnit) {
        detail::classReset(unit);
        return noErr;
    }
    // LV2 has no reset of its own: starting the plugin again drops what it held.
    std::lock_guard run(unit->runMutex);
    // A plugin that is not active has nothing to restart, and AudioUnitInitialize() will activate
    // it later.
    if (unit->activated) {
        lilv_instance_deactivate(unit->instance);
        lilv_instance_activate(unit->instance);
    }
    // The restarted plugin has dropped the position it was told, so the writer must not count on
    // it, just as after a rebuild.
    unit->transport.forget();
    return noErr;
}

OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue *outValue)
{
    if (!unit || !outValue)
        return kAudio_ParamError;
    if (scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
    if (element != 0)
        return kAudioUnitErr_InvalidElement;
    if (unit->classUnit)
        return detail::classGetParameter(unit, parameter, outValue);
    // The ID is a port index, so it may be in range and still belong to an audio or atom port. The
    // value of a control output is the one from the latest render.
    if (parameter >= unit->ports.size()
        || (unit->ports[parameter].kind != PortKind::ControlIn && unit->ports[parameter].kind != PortKind::ControlOut))
        return kAudioUnitErr_InvalidParameter;
    *outValue = unit->values[parameter].load(std::memory_order_relaxed);
    return noErr;
}

OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue value, std::uint32_t bufferOffsetInFrames)
{
    Q_UNUSED(bufferOffsetInFrames);
    if (!unit)
        return kAudio_ParamError;
    if (scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
    if (element != 0)
        return kAudioUnitErr_InvalidElement;
    if (unit->classUnit)
        return detail::classSetParameter(unit, parameter, value);
    if (parameter >= unit->ports.size() || unit->ports[parameter].kind != PortKind::ControlIn)
        return kAudioUnitErr_InvalidParameter;
    // Values outside the port's range are let through as they are; just NaN and infinity are
    // refused.
    if (!std::isfinite(value))
        return kAudioUnitErr_InvalidPropertyValue;
    // No lock is needed, so this can be called during a render. The plugin sees the value from the
    // next block on, whatever offset was given, and of several values set before then the last one
    // counts.
    unit->values[parameter].store(value, std::memory_order_relaxed);
    return noErr;
}
