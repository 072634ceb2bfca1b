// The process's plugin data and URI map, shared by every opened plugin.

#include "audiotoolbox/LV2Host.h"

#include <lv2/presets/presets.h>
#include <serd/serd.h>

#include <utility>

#include <dlfcn.h>

namespace audiotoolbox {

// Hands every opened plugin one process-wide host holding a lilv world for plugin descriptions and
// a table that turns URIs into small integers and back. A bundle's data is read the first time a
// plugin from it is asked for, and opening a plugin to run it also keeps its library loaded. The
// description side relies on the caller holding the world mutex, while the URI table has a lock of
// its own, so mapping never waits for a bundle being read.
LV2Host &LV2Host::shared()
{
    // Never freed: plugins opened by anyone may still map URIs while the process ends.
    static LV2Host *host = new LV2Host;
    return *host;
}

LV2Host::LV2Host()
{
    m_world = lilv_world_new();
    // A dynamic manifest is plugin code run to describe plugins: nothing is run before it is opened.
    LilvNode *no = lilv_new_bool(m_world, false);
    lilv_world_set_option(m_world, LILV_OPTION_DYN_MANIFEST, no);
    lilv_node_free(no);
    // A separate sord world, so that text checked by isStateText never mixes with the plugin data
    // in the lilv world.
    m_sordWorld = sord_world_new();
    // The map and unmap callbacks are plain C functions, so the handle carries the object. Its
    // address stays valid because the one host is never moved or freed.
    m_map.handle = this;
    m_map.map = &LV2Host::mapURI;
    m_unmap.handle = this;
    m_unmap.unmap = &LV2Host::unmapURID;
}

OSStatus LV2Host::pluginLocation(AudioComponent component, QString *uri, QString *bundlePath)
{
    if (OSStatus status = AudioComponentCopyPluginURI(component, uri); status != noErr)
        return status;
    return AudioComponentCopyComponentURL(component, bundlePath);
}

// The returned plugin belongs to the world and must not be freed. With an empty bundle path
// nothing is read, and only plugins already in the world can be found.
const LilvPlugin *LV2Host::pluginData(const QString &uri, const QString &bundlePath)
{
    const std::string bundle = bundlePath.toStdString();
    if (!bundle.empty() && !m_loadedBundles.count(bundle)) {
        std::string folder = bundle;
        // lilv expects a bundle URI to end in a slash, since the files in the bundle are resolved
        // relative to it.
        if (folder.back() != '/')
            folder += '/';
        LilvNode *bundleNode = lilv_new_file_uri(m_world, nullptr, folder.c_str());
        if (bundleNode) {
            lilv_world_load_bundle(m_world, bundleNode);
            lilv_node_free(bundleNode);
        }
        m_loadedBundles[bundle] = true;
    }
    LilvNode *uriNode = lilv_new_uri(m_world, uri.toUtf8().constData());
    const LilvPlugin *found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(m_world), uriNode);
    lilv_node_free(uriNode);
    return found;
}

const LilvPlugin *LV2Host::plugin(const QString &uri, const QString &bundlePath)
{
    const LilvPlugin *found = pluginData(uri, bundlePath);
    if (const LilvNode *library = found ? lilv_plugin_get_library_uri(found) : nullptr) {
        if (char *path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr)) {
            // One handle per path is kept and never closed, so the loader's count for the library
            // cannot fall to zero when an instance goes away.
            if (!m_heldLibraries.count(path))
                m_heldLibraries[path] = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            lilv_free(path);
        }
    }
    return found;
}

// Text that parses is not enough: "<urn:x> a pset:Preset ." passes, while "<urn:x> a lv2:Plugin ."
// is good Turtle but has no preset subject and is refused.
bool LV2Host::isStateText(const QByteArray &text)
{
    // Read the way lilv reads it: Turtle, no base, into a model of its own.
    SordModel *model = sord_new(m_sordWorld, SORD_SPO | SORD_OPS, false);
    SerdEnv *env = serd_env_new(nullptr);
    // The prefixes lilv declares itself and leaves out of the text it writes.
    const std::pair<const char *, const char *> prefixes[] = {
        {"atom", "http://lv2plug.in/ns/ext/atom#"}, {"lv2", "http://lv2plug.in/ns/lv2core#"},
        {"pset", "http://lv2plug.in/ns/ext/presets#"}, {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
        {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"}, {"state", "http://lv2plug.in/ns/ext/state#"},
        {"xsd", "http://www.w3.org/2001/XMLSchema#"}};
    for (const auto &[name, uri] : prefixes)
        serd_env_set_prefix_from_strings(env, reinterpret_cast<const uint8_t *>(name), reinterpret_cast<const uint8_t *>(uri));
    SerdReader *reader = sord_new_reader(model, env, SERD_TURTLE, nullptr);
    const QByteArray terminated = text + '\0';
    const SerdStatus status = serd_reader_read_string(reader, reinterpret_cast<const uint8_t *>(terminated.constData()));
    SordNode *type = sord_new_uri(m_sordWorld, reinterpret_cast<const uint8_t *>("http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
    SordNode *preset = sord_new_uri(m_sordWorld, reinterpret_cast<const uint8_t *>(LV2_PRESETS__Preset));
    SordNode *subject = sord_get(model, nullptr, type, preset, nullptr);
    const bool usable = status == SERD_SUCCESS && subject;
    sord_node_free(m_sordWorld, subject);
    sord_node_free(m_sordWorld, preset);
    sord_node_free(m_sordWorld, type);
    // The reader goes before the environment and the model, because it holds pointers to both.
    serd_reader_free(reader);
    serd_env_free(env);
    sord_free(model);
    return usable;
}

LV2_URID LV2Host::mapURI(LV2_URID_Map_Handle handle, const char *uri)
{
    auto *host = static_cast<LV2Host *>(handle);
    if (!uri)
        return 0;
    std::lock_guard lock(host->m_uridMutex);
    const auto known = host->m_urids.find(uri);
    if (known != host->m_urids.end())
        return known->second;
    // The text is stored first, so the new size is the URID: the third distinct URI gets 3 and
    // sits at index 2. URIDs therefore start at 1, leaving 0 to mean "none".
    host->m_uris.emplace_back(uri);
    const LV2_URID urid = LV2_URID(host->m_uris.size());
    host->m_urids.emplace(host->m_uris.back(), urid);
    return urid;
}

const char *LV2Host::unmapURID(LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    auto *host = static_cast<LV2Host *>(handle);
    std::lock_guard lock(host->m_uridMutex);
    if (urid == 0 || urid > host->m_uris.size())
        return nullptr;
    return host->m_uris[urid - 1].c_str();
}

} // namespace audiotoolbox
