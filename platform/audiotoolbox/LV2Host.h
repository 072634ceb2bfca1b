#pragma once
/// What every opened plugin of this process shares: the plugin data (read one bundle at a time,
/// as plugins are opened) and the URI map the plugins are given. Private to the audio-unit layer.

#include "audiocomponent/AudioComponent.h"

#include <QByteArray>
#include <QString>

#include <lilv/lilv.h>
#include <sord/sord.h>
#include <lv2/urid/urid.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace audiotoolbox {

/// A node's text (a URI, a literal), empty for no node.
inline QString nodeText(const LilvNode *node)
{
    return node ? QString::fromUtf8(lilv_node_as_string(node)) : QString();
}

class LV2Host
{
public:
    static LV2Host &shared();

    /// Guards the world and everything read from it; never taken on an audio thread.
    std::recursive_mutex worldMutex;
    LilvWorld *world() const { return m_world; }

    /// The plugin of `uri`, its bundle read first when it has not been; nullptr when the bundle
    /// does not describe it. Its library is kept loaded from then on, so that neither a rebuild
    /// nor a plugin's own leftover thread ever meets unloaded code. Call with the world mutex held.
    const LilvPlugin *plugin(const QString &uri, const QString &bundlePath);

    /// Where the component's plugin is described: its URI and its bundle folder.
    static OSStatus pluginLocation(AudioComponent component, QString *uri, QString *bundlePath);

    /// The plugin of `uri` as its bundle's data describes it, without loading its library: for
    /// what is read about a plugin that is not run. Call with the world mutex held.
    const LilvPlugin *pluginData(const QString &uri, const QString &bundlePath);

    /// Whether lilv can read `text` as a state: Turtle with a subject that is a preset. lilv's own
    /// reader takes that for granted and crashes on text without one. With the world mutex held.
    bool isStateText(const QByteArray &text);

    LV2_URID_Map *map() { return &m_map; }
    LV2_URID_Unmap *unmap() { return &m_unmap; }
    LV2_URID urid(const char *uri) { return mapURI(this, uri); }

private:
    LV2Host();
    static LV2_URID mapURI(LV2_URID_Map_Handle handle, const char *uri);
    static const char *unmapURID(LV2_URID_Unmap_Handle handle, LV2_URID urid);

    LilvWorld *m_world = nullptr;
    SordWorld *m_sordWorld = nullptr;
    std::unordered_map<std::string, bool> m_loadedBundles;
    std::unordered_map<std::string, void *> m_heldLibraries;

    // Plugins map URIs from any thread (usually while being opened): one lock of its own.
    std::mutex m_uridMutex;
    std::unordered_map<std::string, LV2_URID> m_urids;
    std::deque<std::string> m_uris; // index = URID - 1; a deque keeps the text where it is
    LV2_URID_Map m_map{};
    LV2_URID_Unmap m_unmap{};
};

} // namespace audiotoolbox
