// A plugin's X11 interface embedded in a window of the caller's.

#include "audiotoolbox/AudioUnitX11UI.h"

#include "audiotoolbox/AudioUnit.h"
#include "audiotoolbox/LV2Host.h"

#include <lv2/core/lv2.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

using audiotoolbox::LV2Host;

namespace {

/// Libraries of interfaces that were opened: never closed (see the header).
std::mutex &libraryLock()
{
    static std::mutex lock;
    return lock;
}

// RTLD_NOW makes a library with unresolved symbols fail here instead of in the middle of a later
// call; RTLD_LOCAL keeps its symbols from satisfying those of libraries opened afterwards. Returns
// null on failure, which create() turns into kAudioUnitErr_InvalidFile.
void *openLibrary(const QString &path)
{
    std::lock_guard guard(libraryLock());
    return ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace

// The state behind one interface. Its address is handed out as the controller and as the handle of
// the resize and port map features, so the object must stay where it is on the heap until cleanup
// has run; only the unique_ptr to it may move.
struct AudioUnitX11UI::Private
{
    AudioUnitX11UIHost host;
    const LV2UI_Descriptor *descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    const LV2UI_Idle_Interface *idleInterface = nullptr;
    const LV2UI_Resize *resizeInterface = nullptr;
    // Null until the AudioUnitX11UI constructor sets it, which create() does before instantiate
    // can call back.
    AudioUnitX11UI *owner = nullptr;

    struct ControlPort
    {
        // The plugin's own port number, not the position in `controls`: with audio ports 0 and 1
        // and a control at 2, the first entry has index 2.
        std::uint32_t index = 0;
        std::string symbol;
        // The last value the interface was sent or set itself; empty until then, so the first
        // value read is delivered whatever it is.
        std::optional<float> shown;
    };
    std::vector<ControlPort> controls;

    // What the interface is given; alive as long as it is.
    LV2UI_Resize resizeFeatureData{};
    LV2UI_Port_Map portMapData{};
    float sampleRate = 0;
    // A zeroed entry ends the array, so the second one stays untouched as the terminator.
    LV2_Options_Option options[2]{};
    LV2_Feature mapFeature{}, unmapFeature{}, parentFeature{}, idleFeature{}, resizeFeature{}, portMapFeature{},
        optionsFeature{};
    const LV2_Feature *features[8]{};

    // The interface calls this when the user changes a control. The value is noted in `shown`
    // before it goes to the host, so that deliverParameterChanges() does not echo it: after a
    // write of 0.5, a read of 0.5 sends nothing, while a read of 0.4 is sent back and corrects the
    // display.
    static void write(LV2UI_Controller controller, std::uint32_t port, std::uint32_t size, std::uint32_t protocol,
                      const void *buffer)
    {
        auto *self = static_cast<Private *>(controller);
        // Only plain control values (protocol 0, one float) reach the unit; events are the
        // plugin's own business and have no place in a parameter.
        if (!self || protocol != 0 || size != sizeof(float) || !buffer)
            return;
        float value;
        // Copied bytewise because the buffer comes untyped and need not be aligned for a float.
        std::memcpy(&value, buffer, sizeof value);
        // Infinities and NaN stop here. A NaN in `shown` would also equal nothing, itself
        // included, and so defeat the comparison that suppresses repeats.
        if (!std::isfinite(value))
            return;
        // An index that is not one of the plugin's control ports matches nothing and is dropped.
        for (ControlPort &control : self->controls) {
            if (control.index != port)
                continue;
            // What the interface set it already shows.
            control.shown = value;
            if (self->host.writeParameter)
                self->host.writeParameter(port, value);
            return;
        }
    }

    // The interface asks for a new size through this; 0 accepts and nonzero refuses, as the LV2
    // resize extension defines. Both sides must lie in 1 to 16384: 16384 x 300 is accepted, 16385
    // x 300 refused.
    static int resize(LV2UI_Feature_Handle handle, int width, int height)
    {
        auto *self = static_cast<Private *>(handle);
        if (!self || width <= 0 || height <= 0 || width > 16384 || height > 16384)
            return 1;
        // Kept even when the host gave no resize callback, and also for a request made while
        // instantiate is still running.
        if (self->owner)
            self->owner->m_requestedSize = QSize(width, height);
        if (self->host.resize)
            self->host.resize(QSize(width, height));
        return 0;
    }

    // Looks a port up by symbol among the control ports only, so the symbol of an audio or event
    // port gives LV2UI_INVALID_PORT_INDEX.
    static std::uint32_t portIndex(LV2UI_Feature_Handle handle, const char *symbol)
    {
        auto *self = static_cast<Private *>(handle);
        if (!self || !symbol)
            return LV2UI_INVALID_PORT_INDEX;
        for (const ControlPort &control : self->controls)
            if (control.symbol == symbol)
                return control.index;
        return LV2UI_INVALID_PORT_INDEX;
    }
};

// canHost() measures an interface's required features against this list. A new entry whose feature
// carries data also needs that data set up in create(), or the interface is accepted and then
// started without it.
const QStringList &AudioUnitX11UI::supportedFeatures()
{
    static const QStringList features{QStringLiteral(LV2_URID__map),        QStringLiteral(LV2_URID__unmap),
                                      QStringLiteral(LV2_UI__parent),       QStringLiteral(LV2_UI__idleInterface),
                                      QStringLiteral(LV2_UI__resize),       QStringLiteral(LV2_UI__portMap),
                                      QStringLiteral(LV2_OPTIONS__options), QStringLiteral(LV2_UI__fixedSize),
                                      QStringLiteral(LV2_UI__noUserResize),
                                      // Met already: no interface library is ever unloaded here.
                                      QStringLiteral(LV2_UI_PREFIX "makeSONameResident")};
    return features;
}

AudioUnitX11UI::AudioUnitX11UI(std::unique_ptr<Private> data) : d(std::move(data))
{
    d->owner = this;
}

// Cleanup runs while `d` is still whole, so the interface can still call back through its
// controller. Without a handle, as after a failed instantiate, there is nothing to clean up.
AudioUnitX11UI::~AudioUnitX11UI()
{
    if (d->descriptor && d->handle && d->descriptor->cleanup)
        d->descriptor->cleanup(d->handle);
}

// Optional features play no part: an interface with no required features passes if it is X11 and
// names a binary, while a single unsupported required feature rules it out.
bool AudioUnitX11UI::canHost(const AudioUnitUIInfo &info)
{
    return info.isX11() && !info.binaryPath.isEmpty()
           && std::all_of(info.requiredFeatures.cbegin(), info.requiredFeatures.cend(),
                          [](const QString &feature) { return supportedFeatures().contains(feature); });
}

// Takes the first match in the order of the bundle's data. Unreadable data and the lack of a
// suitable interface both end as nullopt.
std::optional<AudioUnitUIInfo> AudioUnitX11UI::hostableInterface(AudioComponent component)
{
    QList<AudioUnitUIInfo> infos;
    if (AudioComponentCopyUIInfo(component, &infos) != noErr)
        return std::nullopt;
    for (const AudioUnitUIInfo &info : infos)
        if (canHost(info))
            return info;
    return std::nullopt;
}

std::unique_ptr<AudioUnitX11UI> AudioUnitX11UI::create(AudioComponent component, unsigned long parentWindow,
                                                       AudioUnitX11UIHost host, OSStatus *status)
{
    const std::optional<AudioUnitUIInfo> chosen = component ? hostableInterface(component) : std::nullopt;
    if (!chosen) {
        if (status)
            *status = component ? kAudioUnitErr_InvalidProperty : kAudio_ParamError;
        return nullptr;
    }
    return create(component, *chosen, parentWindow, std::move(host), status);
}

// Gathers the control ports, opens the library, finds the descriptor, prepares the features and
// only then instantiates. Each failure sets `result` and returns null, with whatever was built so
// far released by its unique_ptr.
std::unique_ptr<AudioUnitX11UI> AudioUnitX11UI::create(AudioComponent component, const AudioUnitUIInfo &interface,
                                                       unsigned long parentWindow, AudioUnitX11UIHost host,
                                                       OSStatus *status)
{
    OSStatus ignored = noErr;
    // Lets the code below set a result without asking each time whether the caller passed
    // `status`.
    OSStatus &result = status ? *status : ignored;
    result = noErr;
    QString uri, bundle;
    if (OSStatus located = LV2Host::pluginLocation(component, &uri, &bundle); located != noErr) {
        result = located;
        return nullptr;
    }
    if (parentWindow == 0) {
        result = kAudio_ParamError;
        return nullptr;
    }

    auto d = std::make_unique<Private>();
    d->host = std::move(host);
    {
        LV2Host &lv2 = LV2Host::shared();
        // Held only while the ports are read, and released before any code of the interface's
        // library runs. The symbols are copied into `controls`, so nothing there depends on the
        // world afterwards.
        std::lock_guard lock(lv2.worldMutex);
        const LilvPlugin *plugin = lv2.plugin(uri, bundle);
        if (!plugin) {
            result = kAudioUnitErr_InvalidFile;
            return nullptr;
        }
        LilvWorld *world = lv2.world();
        LilvNode *controlClass = lilv_new_uri(world, LV2_CORE__ControlPort);
        const std::uint32_t portCount = lilv_plugin_get_num_ports(plugin);
        for (std::uint32_t i = 0; i < portCount; ++i) {
            const LilvPort *port = lilv_plugin_get_port_by_index(plugin, i);
            // Direction is not checked, so output controls such as meters are listed too and can
            // be delivered to the interface.
            if (port && lilv_port_is_a(plugin, port, controlClass))
                d->controls.push_back({i, lilv_node_as_string(lilv_port_get_symbol(plugin, port)), std::nullopt});
        }
        lilv_node_free(controlClass);
    }
    // Checked again because a caller may pass an interface that did not come from
    // hostableInterface().
    if (!canHost(interface)) {
        result = kAudioUnitErr_InvalidProperty;
        return nullptr;
    }
    const AudioUnitUIInfo *chosen = &interface;
    // Falls back to the binary's folder: /opt/a.lv2/ui.so gives /opt/a.lv2/, with the final slash
    // that LV2 expects of a bundle path.
    const QString bundlePath = chosen->bundlePath.isEmpty()
                                   ? QFileInfo(chosen->binaryPath).absolutePath() + QLatin1Char('/')
                                   : chosen->bundlePath;

    void *library = openLibrary(chosen->binaryPath);
    const auto entry = library ? reinterpret_cast<LV2UI_DescriptorFunction>(::dlsym(library, "lv2ui_descriptor")) : nullptr;
    if (!entry) {
        result = kAudioUnitErr_InvalidFile;
        return nullptr;
    }
    const QByteArray uiURI = chosen->uri.toUtf8();
    // One library may hold several interfaces, so indices are tried from 0 until the URI matches
    // or a null descriptor ends the list.
    for (std::uint32_t i = 0;; ++i) {
        const LV2UI_Descriptor *descriptor = entry(i);
        if (!descriptor)
            break;
        if (descriptor->URI && uiURI == descriptor->URI) {
            d->descriptor = descriptor;
            break;
        }
    }
    if (!d->descriptor || !d->descriptor->instantiate) {
        result = kAudioUnitErr_InvalidFile;
        return nullptr;
    }

    LV2Host &lv2 = LV2Host::shared();
    d->resizeFeatureData = {d.get(), &Private::resize};
    d->portMapData = {d.get(), &Private::portIndex};
    d->mapFeature = {LV2_URID__map, lv2.map()};
    d->unmapFeature = {LV2_URID__unmap, lv2.unmap()};
    // The window's number itself travels in the data pointer; it is not the address of a variable.
    d->parentFeature = {LV2_UI__parent, reinterpret_cast<void *>(static_cast<std::uintptr_t>(parentWindow))};
    d->idleFeature = {LV2_UI__idleInterface, nullptr};
    d->resizeFeature = {LV2_UI__resize, &d->resizeFeatureData};
    d->portMapFeature = {LV2_UI__portMap, &d->portMapData};
    // The option stores the address of its value, hence the member `sampleRate` in place of a
    // local. With no rate given, the first entry stays zeroed and the interface receives an empty
    // option list.
    if (d->host.sampleRate > 0) {
        d->sampleRate = float(d->host.sampleRate);
        d->options[0] = {LV2_OPTIONS_INSTANCE, 0, lv2.urid(LV2_PARAMETERS__sampleRate), sizeof(float),
                         lv2.urid(LV2_ATOM__Float), &d->sampleRate};
    }
    d->optionsFeature = {LV2_OPTIONS__options, d->options};
    const LV2_Feature *list[] = {&d->mapFeature,   &d->unmapFeature,   &d->parentFeature, &d->idleFeature,
                                 &d->resizeFeature, &d->portMapFeature, &d->optionsFeature, nullptr};
    // Seven features and the closing null fill `features` exactly; another feature needs a larger
    // array.
    std::copy(std::begin(list), std::end(list), d->features);

    // Wrapped before instantiate, so `owner` is set if the interface asks for a size during its
    // start. From here `d` is empty and `p` must be used; the addresses stored in the features
    // still hold, because the object itself has not moved.
    std::unique_ptr<AudioUnitX11UI> ui(new AudioUnitX11UI(std::move(d)));
    ui->m_info = *chosen;
    Private &p = *ui->d;
    LV2UI_Widget widget = nullptr;
    const QByteArray pluginURI = uri.toUtf8();
    const QByteArray bundleBytes = bundlePath.toUtf8();
    p.handle = p.descriptor->instantiate(p.descriptor, pluginURI.constData(), bundleBytes.constData(), &Private::write,
                                         &p, &widget, p.features);
    if (!p.handle) {
        result = kAudioUnitErr_FailedInitialization;
        return nullptr;
    }
    ui->m_widget = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(widget));
    // extension_data is optional and may return null for either extension, so both pointers are
    // tested where they are used.
    if (p.descriptor->extension_data) {
        p.idleInterface = static_cast<const LV2UI_Idle_Interface *>(p.descriptor->extension_data(LV2_UI__idleInterface));
        p.resizeInterface = static_cast<const LV2UI_Resize *>(p.descriptor->extension_data(LV2_UI__resize));
    }
    // The interface starts from the unit's values, not from its own defaults.
    // The interface starts from the unit's values, not from its own defaults; some toolkits make
    // their window only at the first idle call.
    ui->idle();
    return ui;
}

// Values go out first, so the interface's own idle step already works with the current ones. A
// nonzero return from that step means the interface was closed; the flag is only ever raised here,
// not lowered.
void AudioUnitX11UI::idle()
{
    if (!d->handle)
        return;
    deliverParameterChanges();
    if (d->idleInterface && d->idleInterface->idle && d->idleInterface->idle(d->handle) != 0)
        m_closeRequested = true;
}

void AudioUnitX11UI::parentDidResize(int width, int height)
{
    // The interface's own resize extension is called with the interface's handle.
    if (d->handle && d->resizeInterface && d->resizeInterface->ui_resize && width > 0 && height > 0)
        d->resizeInterface->ui_resize(d->handle, width, height);
}

// Sends the interface what changed since `shown`: with 0.5 shown, a read of 0.5 is skipped and a
// read of 0.7 is sent as a plain float, protocol 0. A port for which the host returns no value is
// passed over.
void AudioUnitX11UI::deliverParameterChanges()
{
    if (!d->handle)
        return;
    if (d->descriptor->port_event && d->host.readParameter) {
        for (Private::ControlPort &control : d->controls) {
            const std::optional<float> value = d->host.readParameter(control.index);
            if (!value || (control.shown && *control.shown == *value))
                continue;
            // Recorded before port_event, so a write the interface makes in answer to the event is
            // what remains in `shown`.
            control.shown = value;
            float sent = *value;
            d->descriptor->port_event(d->handle, control.index, sizeof sent, 0, &sent);
        }
    }
}
