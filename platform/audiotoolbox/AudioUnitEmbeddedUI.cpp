// A plugin's X11 interface made inside a window of ours and joined to the opened unit.

#include "audiotoolbox/AudioUnitEmbeddedUI.h"

#include "audiotoolbox/LV2Host.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcEmbeddedUI, "zizarid.audiounit.ui")

using audiotoolbox::LV2Host;

namespace {

/// Features this host hands every interface, and declarations an interface may require that ask
/// nothing of the host. The old "keep the library loaded" feature is met as well: no interface
/// library is ever unloaded here.
const char *const kSupportedFeatures[] = {
    LV2_URID__map,         LV2_URID__unmap,     LV2_UI__parent,       LV2_UI__resize,
    LV2_UI__idleInterface, LV2_OPTIONS__options, LV2_UI__noUserResize, LV2_UI__fixedSize,
    LV2_UI_PREFIX "makeSONameResident",
};

bool isSupported(const QString &feature)
{
    for (const char *supported : kSupportedFeatures)
        if (feature == QLatin1String(supported))
            return true;
    return false;
}

/// The features the interface cannot do without, from the plugin data already read.
QStringList requiredFeatures(const QString &interfaceURI)
{
    LV2Host &host = LV2Host::shared();
    std::lock_guard lock(host.worldMutex);
    LilvWorld *world = host.world();
    LilvNode *subject = lilv_new_uri(world, interfaceURI.toUtf8().constData());
    LilvNode *predicate = lilv_new_uri(world, LV2_CORE__requiredFeature);
    LilvNodes *found = lilv_world_find_nodes(world, subject, predicate, nullptr);
    QStringList features;
    LILV_FOREACH (nodes, it, found)
        features.append(QString::fromUtf8(lilv_node_as_string(lilv_nodes_get(found, it))));
    lilv_nodes_free(found);
    lilv_node_free(predicate);
    lilv_node_free(subject);
    return features;
}

/// The interface library, loaded once and kept: interfaces leave threads and exit handlers behind.
void *interfaceLibrary(const QString &path)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, void *> libraries;
    std::lock_guard lock(mutex);
    const std::string key = path.toStdString();
    if (auto it = libraries.find(key); it != libraries.end())
        return it->second;
    void *library = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qCWarning(lcEmbeddedUI) << "cannot load interface library" << path << dlerror();
        return nullptr;
    }
    libraries.emplace(key, library);
    return library;
}

} // namespace

struct AudioUnitEmbeddedUI::Private
{
    AudioUnit unit = nullptr;
    AudioUnitUIInfo interface;
    const LV2UI_Descriptor *descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    LV2UI_Widget widget = nullptr;
    const LV2UI_Idle_Interface *idleInterface = nullptr;
    const LV2UI_Resize *resizeInterface = nullptr;
    bool running = true;

    std::unique_ptr<QTimer> idleTimer;
    std::function<void(int, int)> resizeRequestHandler;
    std::function<void()> closedHandler;
    int requestedWidth = 0, requestedHeight = 0;

    // The values the interface was last told, or told us, by parameter (port index).
    std::unordered_map<AudioUnitParameterID, float> delivered;
    std::vector<AudioUnitParameterID> parameters;

    // What the interface is given at instantiation; kept as long as it lives.
    float sampleRate = 0;
    LV2_Options_Option options[2]{};
    LV2UI_Resize hostResize{};
    LV2_Feature mapFeature{}, unmapFeature{}, parentFeature{}, resizeFeature{}, idleFeature{}, optionsFeature{};
    const LV2_Feature *features[7]{};

    static void writeFunction(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                              const void *buffer)
    {
        auto *self = static_cast<Private *>(controller);
        // Only control values reach a unit here; event protocols have no parameter to land on.
        if (!self || protocol != 0 || size != sizeof(float) || !buffer)
            return;
        float value;
        std::memcpy(&value, buffer, sizeof value);
        if (!std::isfinite(value))
            return;
        if (AudioUnitSetParameter(self->unit, port, kAudioUnitScope_Global, 0, value, 0) != noErr)
            return;
        // The interface shows this value already: no need to tell it back.
        self->delivered[port] = value;
        AudioUnitParameter parameter;
        parameter.mAudioUnit = self->unit;
        parameter.mParameterID = port;
        AUParameterSet(nullptr, parameter, value);
    }

    static int requestResize(LV2UI_Feature_Handle handle, int width, int height)
    {
        auto *self = static_cast<Private *>(handle);
        if (!self || width <= 0 || height <= 0)
            return 1;
        self->requestedWidth = width;
        self->requestedHeight = height;
        if (self->resizeRequestHandler)
            self->resizeRequestHandler(width, height);
        return 0;
    }

    void readParameters()
    {
        std::uint32_t size = 0;
        bool writable = false;
        if (AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, &writable)
                != noErr
            || size == 0)
            return;
        parameters.resize(size / sizeof(AudioUnitParameterID));
        if (AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, parameters.data(), &size)
            != noErr)
            parameters.clear();
    }

    void deliver()
    {
        if (!handle || !descriptor->port_event)
            return;
        for (AudioUnitParameterID parameter : parameters) {
            float value = 0;
            if (AudioUnitGetParameter(unit, parameter, kAudioUnitScope_Global, 0, &value) != noErr)
                continue;
            auto it = delivered.find(parameter);
            if (it != delivered.end() && it->second == value)
                continue;
            delivered[parameter] = value;
            descriptor->port_event(handle, parameter, sizeof value, 0, &value);
        }
    }

    void idle()
    {
        if (!running)
            return;
        deliver();
        if (idleInterface && idleInterface->idle(handle) != 0) {
            running = false;
            idleTimer->stop();
            if (closedHandler)
                closedHandler();
        }
    }
};

bool AudioUnitEmbeddedUI::canEmbed(const AudioUnitUIInfo &interface)
{
    if (!interface.isX11() || interface.binaryPath.isEmpty())
        return false;
    for (const QString &feature : requiredFeatures(interface.uri)) {
        if (!isSupported(feature))
            return false;
    }
    return true;
}

std::optional<AudioUnitUIInfo> AudioUnitEmbeddedUI::embeddableInterface(AudioComponent component)
{
    QList<AudioUnitUIInfo> interfaces;
    if (AudioComponentCopyUIInfo(component, &interfaces) != noErr)
        return std::nullopt;
    for (const AudioUnitUIInfo &interface : interfaces)
        if (canEmbed(interface))
            return interface;
    return std::nullopt;
}

std::unique_ptr<AudioUnitEmbeddedUI> AudioUnitEmbeddedUI::create(AudioComponent component, AudioUnit unit,
                                                                 const AudioUnitUIInfo &interface,
                                                                 std::uintptr_t parentWindow, OSStatus *status)
{
    const auto fail = [status](OSStatus code) {
        if (status)
            *status = code;
        return std::unique_ptr<AudioUnitEmbeddedUI>();
    };
    if (!component || !unit || !parentWindow)
        return fail(kAudio_ParamError);
    if (!canEmbed(interface))
        return fail(kAudioUnitErr_InvalidProperty);
    QString pluginURI, bundlePath;
    if (OSStatus located = LV2Host::pluginLocation(component, &pluginURI, &bundlePath); located != noErr)
        return fail(located);
    void *library = interfaceLibrary(interface.binaryPath);
    if (!library)
        return fail(kAudioUnitErr_InvalidFile);
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library, "lv2ui_descriptor"));
    if (!entry)
        return fail(kAudioUnitErr_InvalidFile);

    auto d = std::make_unique<Private>();
    d->unit = unit;
    d->interface = interface;
    const QByteArray interfaceURI = interface.uri.toUtf8();
    for (std::uint32_t i = 0;; ++i) {
        const LV2UI_Descriptor *candidate = entry(i);
        if (!candidate)
            break;
        if (candidate->URI && interfaceURI == candidate->URI) {
            d->descriptor = candidate;
            break;
        }
    }
    if (!d->descriptor || !d->descriptor->instantiate)
        return fail(kAudioUnitErr_InvalidFile);

    LV2Host &host = LV2Host::shared();
    double rate = 0;
    std::uint32_t rateSize = sizeof rate;
    if (AudioUnitGetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &rate, &rateSize) != noErr)
        rate = 44100;
    d->sampleRate = float(rate);
    d->options[0] = {LV2_OPTIONS_INSTANCE, 0, host.urid(LV2_PARAMETERS__sampleRate), sizeof(float),
                     host.urid(LV2_ATOM_PREFIX "Float"), &d->sampleRate};
    d->options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    d->hostResize = {d.get(), &Private::requestResize};
    d->mapFeature = {LV2_URID__map, host.map()};
    d->unmapFeature = {LV2_URID__unmap, host.unmap()};
    d->parentFeature = {LV2_UI__parent, reinterpret_cast<void *>(parentWindow)};
    d->resizeFeature = {LV2_UI__resize, &d->hostResize};
    d->idleFeature = {LV2_UI__idleInterface, nullptr};
    d->optionsFeature = {LV2_OPTIONS__options, d->options};
    const LV2_Feature *features[] = {&d->mapFeature,  &d->unmapFeature,   &d->parentFeature, &d->resizeFeature,
                                     &d->idleFeature, &d->optionsFeature, nullptr};
    std::copy(std::begin(features), std::end(features), d->features);

    const QByteArray uiBundle = (QFileInfo(interface.binaryPath).absolutePath() + QLatin1Char('/')).toUtf8();
    const QByteArray plugin = pluginURI.toUtf8();
    d->handle = d->descriptor->instantiate(d->descriptor, plugin.constData(), uiBundle.constData(), &Private::writeFunction,
                                           d.get(), &d->widget, d->features);
    if (!d->handle)
        return fail(kAudioUnitErr_FailedInitialization);
    if (d->descriptor->extension_data) {
        d->idleInterface = static_cast<const LV2UI_Idle_Interface *>(d->descriptor->extension_data(LV2_UI__idleInterface));
        d->resizeInterface = static_cast<const LV2UI_Resize *>(d->descriptor->extension_data(LV2_UI__resize));
    }
    d->readParameters();
    d->deliver();
    d->idleTimer = std::make_unique<QTimer>();
    d->idleTimer->setInterval(kIdleIntervalMilliseconds);
    QObject::connect(d->idleTimer.get(), &QTimer::timeout, [raw = d.get()] { raw->idle(); });
    d->idleTimer->start();
    if (status)
        *status = noErr;
    return std::unique_ptr<AudioUnitEmbeddedUI>(new AudioUnitEmbeddedUI(std::move(d)));
}

AudioUnitEmbeddedUI::AudioUnitEmbeddedUI(std::unique_ptr<Private> d)
    : d(std::move(d))
{
}

AudioUnitEmbeddedUI::~AudioUnitEmbeddedUI()
{
    d->idleTimer.reset();
    if (d->handle && d->descriptor->cleanup)
        d->descriptor->cleanup(d->handle);
}

std::uintptr_t AudioUnitEmbeddedUI::window() const
{
    return reinterpret_cast<std::uintptr_t>(d->widget);
}

const AudioUnitUIInfo &AudioUnitEmbeddedUI::interface() const
{
    return d->interface;
}

void AudioUnitEmbeddedUI::setResizeRequestHandler(std::function<void(int, int)> handler)
{
    d->resizeRequestHandler = std::move(handler);
    // A request made while the interface was being made has waited for someone to hear it.
    if (d->resizeRequestHandler && d->requestedWidth > 0 && d->requestedHeight > 0)
        d->resizeRequestHandler(d->requestedWidth, d->requestedHeight);
}

void AudioUnitEmbeddedUI::setClosedHandler(std::function<void()> handler)
{
    d->closedHandler = std::move(handler);
}

void AudioUnitEmbeddedUI::parentDidResize(int width, int height)
{
    if (d->resizeInterface && d->resizeInterface->ui_resize && width > 0 && height > 0)
        d->resizeInterface->ui_resize(d->handle, width, height); // the interface's own: called with its handle
}

void AudioUnitEmbeddedUI::deliverParameterChanges()
{
    d->deliver();
}

bool AudioUnitEmbeddedUI::isRunning() const
{
    return d->running;
}
