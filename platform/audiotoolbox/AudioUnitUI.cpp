// What a plugin's bundle data says about its interfaces.

#include "audiotoolbox/AudioUnitUI.h"

#include "audiotoolbox/AudioUnit.h"
#include "audiotoolbox/LV2Host.h"

#include <lv2/core/lv2.h>

#include <mutex>

namespace {

using audiotoolbox::LV2Host;
using audiotoolbox::nodeText;

/// The file a file URI names; empty for anything else.
QString filePath(const LilvNode *node)
{
    if (!node || !lilv_node_is_uri(node))
        return {};
    char *path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
    const QString text = path ? QString::fromUtf8(path) : QString();
    lilv_free(path);
    return text;
}

/// The objects of (`subject`, `predicate`, ?) as texts; `predicate` is a URI.
QStringList objectsOf(LilvWorld *world, const LilvNode *subject, const char *predicate)
{
    LilvNode *predicateNode = lilv_new_uri(world, predicate);
    LilvNodes *found = lilv_world_find_nodes(world, subject, predicateNode, nullptr);
    QStringList texts;
    // The collection owns its nodes, so their texts are taken before it is freed and the nodes are
    // not freed one by one.
    LILV_FOREACH (nodes, it, found)
        texts.append(nodeText(lilv_nodes_get(found, it)));
    lilv_nodes_free(found);
    lilv_node_free(predicateNode);
    return texts;
}

} // namespace

// Clears the list once the pointer is checked, so kAudioUnitErr_InvalidFile leaves it empty. The
// world's mutex is held for the whole walk, because the lilv queries below, and the loading of
// further data, go through the shared world.
OSStatus AudioUnitCopyUIInfo(const QString &uri, const QString &bundlePath, QList<AudioUnitUIInfo> *interfaces)
{
    if (!interfaces)
        return kAudio_ParamError;
    interfaces->clear();
    LV2Host &host = LV2Host::shared();
    std::lock_guard lock(host.worldMutex);
    const LilvPlugin *plugin = host.pluginData(uri, bundlePath);
    if (!plugin)
        return kAudioUnitErr_InvalidFile;
    LilvWorld *world = host.world();
    LilvUIs *uis = lilv_plugin_get_uis(plugin);
    LILV_FOREACH (uis, it, uis) {
        const LilvUI *ui = lilv_uis_get(uis, it);
        const LilvNode *uiNode = lilv_ui_get_uri(ui);
        // An interface's features are usually in a file of its own that the plugin's data only
        // points to: read it before asking.
        lilv_world_load_resource(world, uiNode);
        AudioUnitUIInfo info;
        info.uri = nodeText(uiNode);
        const LilvNodes *classes = lilv_ui_get_classes(ui);
        LILV_FOREACH (nodes, c, classes)
            info.classes.append(nodeText(lilv_nodes_get(classes, c)));
        info.binaryPath = filePath(lilv_ui_get_binary_uri(ui));
        info.bundlePath = filePath(lilv_ui_get_bundle_uri(ui));
        if (!info.bundlePath.isEmpty() && !info.bundlePath.endsWith(QLatin1Char('/')))
            info.bundlePath += QLatin1Char('/');
        info.requiredFeatures = objectsOf(world, uiNode, LV2_CORE__requiredFeature);
        // Optional features come first, then the required ones not yet listed: optional {a, b} and
        // required {b, c} give a, b, c.
        for (const char *predicate : {LV2_CORE__optionalFeature, LV2_CORE__requiredFeature})
            for (const QString &feature : objectsOf(world, uiNode, predicate))
                if (!info.features.contains(feature))
                    info.features.append(feature);
        info.extensionData = objectsOf(world, uiNode, LV2_CORE__extensionData);
        interfaces->append(info);
    }
    // Freed only after the loop, since `ui`, `uiNode` and `classes` belong to it; by now their
    // texts sit in the caller's list.
    lilv_uis_free(uis);
    return noErr;
}

OSStatus AudioComponentCopyUIInfo(AudioComponent component, QList<AudioUnitUIInfo> *interfaces)
{
    if (!interfaces)
        return kAudio_ParamError;
    QString uri, bundle;
    // A failed lookup returns before the list is cleared, so the caller's old entries stay in it.
    if (OSStatus status = LV2Host::pluginLocation(component, &uri, &bundle); status != noErr)
        return status;
    return AudioUnitCopyUIInfo(uri, bundle, interfaces);
}
