// The registry of installed LV2 plugins as audio components, read through lilv.

#include "audiocomponent/AudioComponent.h"
#include "audiocomponent/AudioComponentCodes.h"
#include "audiocomponent/ExecutableArchitecture.h"

#include <QDir>
#include <QLoggingCategory>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/event/event.h>
#include <lv2/midi/midi.h>
#include <lv2/presets/presets.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

Q_LOGGING_CATEGORY(lcAudioComponent, "zizarid.audiocomponent")

struct OpaqueAudioComponent
{
    // Ties a handle to its plugin across reloads. It is left empty for a class of this process, so
    // componentWithURI() does not hand a class's record to a plugin.
    QString uri;
    // For a plugin, only the manufacturer and subtype are filled in until describe() has run,
    // because the type depends on the ports.
    AudioComponentDescription description;
    // None when the plugin's data gives no name; AudioComponentCopyName then fails instead of
    // returning an empty one.
    std::optional<QString> name;
    std::optional<quint32> version;
    QVariantMap configurationInfo;
    QString bundlePath;
    QString binaryPath;
    // False once a reload no longer lists the plugin. The record itself stays, so an old handle
    // gets kAudioComponentErr_InstanceInvalidated and does not dangle.
    bool present = false;
    /// Set for a unit class of this process: such a component stays listed across reloads.
    std::shared_ptr<void> classEntry;
    /// A plugin is listed by its URI alone, which gives its manufacturer and subtype codes; the
    /// rest (its type, names, ports) comes from its data files, read the first time it is asked
    /// for. Reading every installed plugin's data takes seconds, and a look-up of one unit must
    /// not cost that.
    const LilvPlugin *plugin = nullptr;
    // The default suits a class, which is registered with its full description, and the result of
    // describe(); reload() sets it to false for the plugins it lists.
    bool described = true;
};

namespace {

constexpr char kRDFSLabel[] = "http://www.w3.org/2000/01/rdf-schema#label";

/// Frees a lilv value when it goes out of scope.
struct NodeDeleter
{
    void operator()(LilvNode *node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

struct NodesDeleter
{
    void operator()(LilvNodes *nodes) const { lilv_nodes_free(nodes); }
};
using Nodes = std::unique_ptr<LilvNodes, NodesDeleter>;

struct WorldDeleter
{
    void operator()(LilvWorld *world) const { lilv_world_free(world); }
};

/// The entries of LV2_PATH as absolute folders: lilv cannot map a relative folder to a URI and
/// crashes on one.
QStringList lv2PathEntries()
{
    QStringList entries;
    for (const QString &entry : qEnvironmentVariable("LV2_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Cleaning lets different spellings of a folder compare equal: with /home as the current
        // folder, "lv2:/home/./lv2/" gives the one entry /home/lv2.
        const QString folder = QDir::cleanPath(QDir::current().absoluteFilePath(entry));
        if (!entries.contains(folder))
            entries.append(folder);
    }
    return entries;
}

QString nodeString(const LilvNode *node)
{
    return node ? QString::fromUtf8(lilv_node_as_string(node)) : QString();
}

// The local path of a file URI, or an empty string for a null node, a node that is not a URI, or a
// URI that lilv cannot turn into a path.
QString filePath(const LilvNode *uri)
{
    if (!uri || !lilv_node_is_uri(uri))
        return {};
    // lilv allocates the path, so it is copied into a QString and given back through lilv_free.
    char *path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    const QString out = path ? QString::fromUtf8(path) : QString();
    lilv_free(path);
    return out;
}

class Registry
{
public:
    // C++ runs this initialisation once even when several threads arrive together. No plugin is
    // scanned yet; that waits for ensureLoaded() or reload().
    static Registry &shared()
    {
        static Registry registry;
        return registry;
    }

    // Guards the list, its records and the lilv world. The methods below do not lock, so their
    // caller must hold it. It is not recursive: code running under it must not call the
    // AudioComponent functions that take it again.
    std::mutex mutex;
    /// Every component ever found, in the order found; never freed, so handles stay valid.
    std::deque<std::unique_ptr<OpaqueAudioComponent>> components;

    // The world pointer doubles as the loaded flag, so the first call scans and later ones return
    // at once without noticing newly installed plugins.
    void ensureLoaded()
    {
        if (!m_world)
            reload();
    }

    // Scans anew and merges the result into the list: records other than classes are marked
    // absent, each plugin kept from the scan then revives its old record or adds one, and the list
    // is sorted last. No record is removed, which keeps earlier handles usable.
    void reload()
    {
        // This frees the old world together with the LilvPlugin objects that the records point to,
        // so those pointers must not be followed until the loop below has cleared them.
        m_world.reset(lilv_world_new());
        LilvWorld *world = m_world.get();
        // A dynamic manifest is a library run to describe its plugins: reading one would load
        // plugin code into whoever scans.
        Node no(lilv_new_bool(world, false));
        // Options have to be set before lilv_world_load_all, which acts on them.
        lilv_world_set_option(world, LILV_OPTION_DYN_MANIFEST, no.get());
        if (qEnvironmentVariableIsSet("LV2_PATH")) {
            Node path(lilv_new_string(world, lv2PathEntries().join(QLatin1Char(':')).toUtf8().constData()));
            lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path.get());
        }
        lilv_world_load_all(world);

        for (auto &component : components) {
            component->present = component->classEntry != nullptr;
            component->plugin = nullptr; // the old world's, freed above
        }
        // The codes are short hashes, so two URIs can end up with the same pair. A look-up by
        // codes could not tell them apart, so the first plugin met keeps the pair.
        std::map<std::tuple<OSType, OSType>, QString> taken;
        const LilvPlugins *plugins = lilv_world_get_all_plugins(world);
        LILV_FOREACH (plugins, it, plugins) {
            const LilvPlugin *plugin = lilv_plugins_get(plugins, it);
            OpaqueAudioComponent fresh;
            fresh.uri = nodeString(lilv_plugin_get_uri(plugin));
            fresh.description.componentManufacturer = audiocomponent::manufacturerCode(fresh.uri);
            fresh.description.componentSubType = audiocomponent::subtypeCode(fresh.uri);
            fresh.plugin = plugin;
            fresh.described = false;
            const auto key = std::make_tuple(fresh.description.componentManufacturer, fresh.description.componentSubType);
            const auto [known, inserted] = taken.emplace(key, fresh.uri);
            // emplace leaves an existing entry alone and returns it, so known is the earlier
            // plugin here. If the clashing plugin had a record from a former scan, that record
            // stays absent.
            if (!inserted) {
                qCWarning(lcAudioComponent, "plugin %s has the same component codes as %s; only the first is listed",
                          qPrintable(fresh.uri), qPrintable(known->second));
                continue;
            }
            fresh.present = true;
            // Overwriting a known record in place keeps its address, and so the handle, while the
            // data read earlier is dropped and read afresh when next asked for.
            OpaqueAudioComponent *existing = componentWithURI(fresh.uri);
            if (existing)
                *existing = std::move(fresh);
            else
                components.push_back(std::make_unique<OpaqueAudioComponent>(std::move(fresh)));
        }
        // Enumeration follows the plugins' URI order, whatever order they were first found in;
        // classes of this process come after them, in the order registered.
        std::stable_sort(components.begin(), components.end(), [](const auto &a, const auto &b) {
            // A plugin sorts before a class. Two classes compare as equal both ways, so the stable
            // sort keeps their registration order: class X, plugin b, plugin a, class Y become a,
            // b, X, Y. Only the owning pointers move, not the records.
            const bool aClass = a->classEntry != nullptr, bClass = b->classEntry != nullptr;
            return aClass != bClass ? bClass : (!aClass && a->uri < b->uri);
        });
    }

    /// Reads the plugin's data the first time its component is asked for more than its codes.
    void describeIfNeeded(OpaqueAudioComponent &component)
    {
        // Nothing is read for a class, for a plugin already described, or for an absent one, whose
        // plugin pointer reload() has cleared.
        if (component.described || !component.plugin)
            return;
        // describe() builds a new record from the plugin's data alone, so the three fields it
        // cannot know are carried over; without present, a component would vanish after its first
        // read. The new record has described set by default, so the data is read once per reload.
        OpaqueAudioComponent full = describe(component.plugin);
        full.present = component.present;
        full.plugin = component.plugin;
        full.classEntry = component.classEntry;
        component = std::move(full);
    }

    // Numbers the presets from 0 in the order lilv returns them. A number is a position and not a
    // property of the preset, so installing or removing one can shift the others.
    QVariantList factoryPresets(const OpaqueAudioComponent &component)
    {
        LilvWorld *world = m_world.get();
        QVariantList presets;
        Node uri(lilv_new_uri(world, component.uri.toUtf8().constData()));
        const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
        if (!plugin)
            return presets;
        Node presetClass(lilv_new_uri(world, LV2_PRESETS__Preset));
        Node label(lilv_new_uri(world, kRDFSLabel));
        Nodes related(lilv_plugin_get_related(plugin, presetClass.get()));
        int number = 0;
        LILV_FOREACH (nodes, it, related.get()) {
            const LilvNode *preset = lilv_nodes_get(related.get(), it);
            // A preset's label usually sits in a file of its own that loading the plugin does not
            // read, so it must be loaded before the label is asked for.
            lilv_world_load_resource(world, preset);
            Node name(lilv_world_get(world, preset, label.get(), nullptr));
            // A preset without a label goes by its URI, so it still has a name and takes a number.
            presets.append(QVariantMap{{QStringLiteral("name"), name ? nodeString(name.get()) : nodeString(preset)},
                                       {QStringLiteral("presetNumber"), qint64(number++)}});
        }
        return presets;
    }

private:
    OpaqueAudioComponent *componentWithURI(const QString &uri)
    {
        for (auto &component : components)
            if (component->uri == uri)
                return component.get();
        return nullptr;
    }

    OpaqueAudioComponent describe(const LilvPlugin *plugin)
    {
        LilvWorld *world = m_world.get();
        OpaqueAudioComponent out;
        out.uri = nodeString(lilv_plugin_get_uri(plugin));

        Node audioPort(lilv_new_uri(world, LV2_CORE__AudioPort));
        Node inputPort(lilv_new_uri(world, LV2_CORE__InputPort));
        Node outputPort(lilv_new_uri(world, LV2_CORE__OutputPort));
        Node atomPort(lilv_new_uri(world, LV2_ATOM__AtomPort));
        Node eventPort(lilv_new_uri(world, LV2_EVENT__EventPort));
        Node midiEvent(lilv_new_uri(world, LV2_MIDI__MidiEvent));
        audiocomponent::PortTopology ports;
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        for (uint32_t i = 0; i < count; ++i) {
            const LilvPort *port = lilv_plugin_get_port_by_index(plugin, i);
            const bool input = lilv_port_is_a(plugin, port, inputPort.get());
            const bool output = lilv_port_is_a(plugin, port, outputPort.get());
            // Audio ports are counted, while MIDI ports are only noted as there or not. Two audio
            // inputs, two audio outputs and an atom input that takes MIDI give {2, 2, true,
            // false}, which componentType() turns into "aumf".
            if (lilv_port_is_a(plugin, port, audioPort.get())) {
                ports.audioInputs += input ? 1 : 0;
                ports.audioOutputs += output ? 1 : 0;
            } else if ((lilv_port_is_a(plugin, port, atomPort.get()) || lilv_port_is_a(plugin, port, eventPort.get()))
                       && lilv_port_supports_event(plugin, port, midiEvent.get())) {
                // One MIDI port in a direction is enough, and a later port without that direction
                // must not clear the flag.
                ports.midiInput = ports.midiInput || input;
                ports.midiOutput = ports.midiOutput || output;
            }
        }
        out.description.componentType = audiocomponent::componentType(ports);
        // These are the same functions of the URI as in reload(), so describing a component leaves
        // the codes it was listed under unchanged.
        out.description.componentManufacturer = audiocomponent::manufacturerCode(out.uri);
        out.description.componentSubType = audiocomponent::subtypeCode(out.uri);

        // The name and author nodes are the caller's to free, hence Node. The plugin, bundle and
        // library URIs belong to the plugin and are only borrowed.
        Node pluginName(lilv_plugin_get_name(plugin));
        if (pluginName) {
            Node author(lilv_plugin_get_author_name(plugin));
            const QString authorName = author ? nodeString(author.get()) : QString();
            // An author gives the form that AudioComponentSplitName takes apart: "Maker" and
            // "Unit" become "Maker: Unit". Without an author the plugin's name stands alone.
            out.name = authorName.isEmpty() ? nodeString(pluginName.get())
                                            : authorName + QStringLiteral(": ") + nodeString(pluginName.get());
        }

        Node minorPredicate(lilv_new_uri(world, LV2_CORE__minorVersion));
        Node microPredicate(lilv_new_uri(world, LV2_CORE__microVersion));
        Nodes minor(lilv_plugin_get_value(plugin, minorPredicate.get()));
        Nodes micro(lilv_plugin_get_value(plugin, microPredicate.get()));
        // Both values point into the minor and micro collections, which must live until the
        // version has been worked out.
        const LilvNode *minorValue = minor ? lilv_nodes_get_first(minor.get()) : nullptr;
        const LilvNode *microValue = micro ? lilv_nodes_get_first(micro.get()) : nullptr;
        const bool hasMinor = minorValue && lilv_node_is_int(minorValue);
        const bool hasMicro = microValue && lilv_node_is_int(microValue);
        // One number is enough and the other then counts as 0: a minor version of 2 alone gives
        // componentVersion(2, 0). With neither, version stays empty and AudioComponentGetVersion
        // fails.
        if (hasMinor || hasMicro)
            out.version = audiocomponent::componentVersion(hasMinor ? lilv_node_as_int(minorValue) : 0,
                                                          hasMicro ? lilv_node_as_int(microValue) : 0);

        LilvUIs *uis = lilv_plugin_get_uis(plugin);
        const bool hasUI = uis && lilv_uis_size(uis) > 0;
        lilv_uis_free(uis);
        // The counted ports are the one layout reported: a plugin with one audio input and two
        // outputs has 1 as its initial inputs, 2 as its initial outputs and the pair 1, 2 as its
        // channel configuration.
        out.configurationInfo = {
            {QStringLiteral("InitialInputs"), QVariantList{qint64(ports.audioInputs)}},
            {QStringLiteral("InitialOutputs"), QVariantList{qint64(ports.audioOutputs)}},
            {QStringLiteral("ChannelConfigurations"),
             QVariantList{QVariantList{qint64(ports.audioInputs), qint64(ports.audioOutputs)}}},
            {QStringLiteral("HasCustomView"), hasUI},
        };
        out.bundlePath = filePath(lilv_plugin_get_bundle_uri(plugin));
        out.binaryPath = filePath(lilv_plugin_get_library_uri(plugin));
        return out;
    }

    // Null until the first load. It owns what the records' plugin pointers refer to, so replacing
    // it and clearing those pointers must happen under the same lock.
    std::unique_ptr<LilvWorld, WorldDeleter> m_world;
};

/// The component behind a handle while its plugin is installed, with the registry locked.
template<typename F>
OSStatus withPresentComponent(AudioComponent component, F use)
{
    // A null handle and a plugin that has gone since give different errors, so a caller can tell
    // misuse from an uninstalled plugin.
    if (!component)
        return kAudio_ParamError;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    if (!component->present)
        return kAudioComponentErr_InstanceInvalidated;
    registry.describeIfNeeded(*component);
    // The callback runs with the lock held, so no reload can replace the record while it copies
    // from it. Its status is passed on as it is.
    return use(*component, registry);
}

bool matches(const AudioComponentDescription &d, const AudioComponentDescription &want)
{
    // A zero code in want accepts any value. Flags count only in the bits of the mask: with mask
    // 0x1 and flags 0x1, a component with flags 0x3 matches and one with 0x2 does not; with mask 0
    // the flags do not matter.
    return (!want.componentType || d.componentType == want.componentType)
           && (!want.componentSubType || d.componentSubType == want.componentSubType)
           && (!want.componentManufacturer || d.componentManufacturer == want.componentManufacturer)
           && (d.componentFlags & want.componentFlagsMask) == (want.componentFlags & want.componentFlagsMask);
}

} // namespace

// Null starts at the front of the list, and a handle returned earlier goes on behind it, so
// passing each result back in until null comes out visits every match.
AudioComponent AudioComponentFindNext(AudioComponent component, const AudioComponentDescription *description)
{
    if (!description)
        return nullptr;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.ensureLoaded();
    auto it = registry.components.begin();
    if (component) {
        // Records are compared by address and absent ones are kept, so a handle whose plugin has
        // gone still marks a place to go on from. A pointer that is not in the list ends the
        // search.
        while (it != registry.components.end() && it->get() != component)
            ++it;
        if (it == registry.components.end())
            return nullptr;
        ++it;
    }
    for (; it != registry.components.end(); ++it) {
        OpaqueAudioComponent &candidate = **it;
        if (!candidate.present)
            continue;
        // The codes every listed plugin has first: only a plugin that has the ones asked for is
        // read for the rest.
        AudioComponentDescription codes;
        // Testing the type here as well would reject a plugin that is not yet described, since its
        // type is still unset.
        codes.componentSubType = description->componentSubType;
        codes.componentManufacturer = description->componentManufacturer;
        if (!matches(candidate.description, codes))
            continue;
        // With both codes given, at most one plugin is read. A search by type alone has nothing to
        // filter on and reads candidate after candidate up to the first match.
        registry.describeIfNeeded(candidate);
        if (matches(candidate.description, *description))
            return it->get();
    }
    return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription *description)
{
    if (!description)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        *description = c.description;
        return noErr;
    });
}

OSStatus AudioComponentCopyName(AudioComponent component, QString *name)
{
    if (!name)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        // A component without a name fails here and leaves the caller's string as it was.
        if (!c.name)
            return kAudio_ParamError;
        *name = *c.name;
        return noErr;
    });
}

OSStatus AudioComponentGetVersion(AudioComponent component, std::uint32_t *version)
{
    if (!version)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        if (!c.version)
            return kAudio_ParamError;
        *version = *c.version;
        return noErr;
    });
}

OSStatus AudioComponentCopyConfigurationInfo(AudioComponent component, QVariantMap *configurationInfo)
{
    if (!configurationInfo)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        *configurationInfo = c.configurationInfo;
        return noErr;
    });
}

OSStatus AudioComponentCopyComponentURL(AudioComponent component, QString *bundlePath)
{
    if (!bundlePath)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        *bundlePath = c.bundlePath;
        return noErr;
    });
}

OSStatus AudioComponentCopyExecutableArchitectures(AudioComponent component, QList<std::uint32_t> *machines)
{
    if (!machines)
        return kAudio_ParamError;
    QString binary;
    const OSStatus status = withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        // Only the path is copied under the lock. The file is opened after the lock is released,
        // so a slow disk does not hold up other callers.
        binary = c.binaryPath;
        return noErr;
    });
    if (status != noErr)
        return status;
    // From here on the call succeeds: a binary that cannot be read or is not ELF gives an empty
    // list with noErr, and so does a class, which has no binary path.
    machines->clear();
    if (const std::optional<std::uint32_t> machine = audiocomponent::elfMachineOfFile(binary))
        machines->append(*machine);
    return noErr;
}

OSStatus AudioComponentCopyFactoryPresets(AudioComponent component, QVariantList *presets)
{
    if (!presets)
        return kAudio_ParamError;
    // Runs under the lock to its end, because loading presets changes the lilv world that all
    // callers share.
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &registry) {
        *presets = registry.factoryPresets(c);
        return noErr;
    });
}

OSStatus AudioComponentCopyPluginURI(AudioComponent component, QString *uri)
{
    if (!uri)
        return kAudio_ParamError;
    return withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        *uri = c.uri;
        return noErr;
    });
}

AudioComponent AudioComponentRegisterClass(const AudioComponentDescription &description, const QString &name,
                                           std::uint32_t version, std::shared_ptr<void> entry)
{
    // classEntry is what marks a record as a class. Without it a reload would mark the record
    // absent and sort it among the plugins.
    if (!entry)
        return nullptr;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.ensureLoaded();
    for (auto &component : registry.components) {
        const AudioComponentDescription &d = component->description;
        // Registering the same three codes again updates the class in place and returns the same
        // handle. A plugin with these codes is passed over, as it has no class entry.
        if (component->classEntry && d.componentType == description.componentType
            && d.componentSubType == description.componentSubType
            && d.componentManufacturer == description.componentManufacturer) {
            component->name = name;
            component->version = version;
            component->classEntry = std::move(entry);
            return component.get();
        }
    }
    auto component = std::make_unique<OpaqueAudioComponent>();
    component->description = description;
    component->name = name;
    component->version = version;
    component->present = true;
    component->classEntry = std::move(entry);
    // After the plugins, whatever their URIs: reloads sort plugins among themselves only.
    registry.components.push_back(std::move(component));
    return registry.components.back().get();
}

std::shared_ptr<void> AudioComponentClassEntry(AudioComponent component)
{
    // Stays empty for a null handle, an absent component or a plugin, so the status below can be
    // dropped. The copy shares ownership, so the entry outlives a later registration that replaces
    // it.
    std::shared_ptr<void> entry;
    withPresentComponent(component, [&](const OpaqueAudioComponent &c, Registry &) {
        entry = c.classEntry;
        return noErr;
    });
    return entry;
}

void AudioComponentRegistryReload()
{
    Registry &registry = Registry::shared();
    // Held for the whole scan, so other callers wait and do not see a half-merged list.
    std::lock_guard lock(registry.mutex);
    registry.reload();
}

QStringList AudioComponentPluginFolders()
{
    // The usual folders come first and LV2_PATH adds only new ones: "/usr/lib/lv2:/opt/lv2"
    // appends just /opt/lv2.
    QStringList folders{QDir::homePath() + QStringLiteral("/.lv2"), QStringLiteral("/usr/local/lib/lv2"),
                        QStringLiteral("/usr/lib/lv2")};
    for (const QString &folder : lv2PathEntries())
        if (!folders.contains(folder))
            folders.append(folder);
    return folders;
}
