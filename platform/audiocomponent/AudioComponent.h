#pragma once
/// The audio-component registry of this system: every installed LV2 plugin is one component,
/// found, described and named here from its bundle's data alone. Nothing here ever loads a
/// plugin's binary (dynamic manifests included): a crashing plugin cannot take a scan with it.
///
/// - Type from the ports: audio out and MIDI in with audio in 'aumf', without audio in 'aumu';
///   audio out without MIDI in: with audio in 'aufx', without 'augn'. A plugin without audio out
///   is 'aumi' when it has MIDI ports (a MIDI processor) and 'aufx' otherwise (an analyser).
/// - Manufacturer and subtype: four base-62 characters of a hash of the plugin URI's authority and
///   of the whole URI; never "appl" (kept for the system's own units, which this system has none
///   of), never a NUL or a ".", so an identifier always reads back. Two plugins that come to the
///   same type, manufacturer and subtype: the first in URI order is kept, the other logged.
/// - Name: "Author: Plugin name", or the plugin name alone when there is no author.
/// - Version: lv2:minorVersion in the upper 16 bits, lv2:microVersion in the lower (each capped at
///   65535); a plugin with neither has no version.
/// - Configuration information: "InitialInputs" and "InitialOutputs" ([audio port count]),
///   "ChannelConfigurations" ([[inputs, outputs]]) and "HasCustomView" (the plugin has a UI).
///
/// The registry is read once per process on first use; `AudioComponentRegistryReload` reads the
/// folders again. Handles stay valid for the life of the process: a plugin that went away keeps
/// its handle, which then answers kAudioComponentErr_InstanceInvalidated, and gets it back when it
/// returns. All functions may be called from any thread.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "audiocomponent/AudioStatus.h"

#include <cstdint>
#include <memory>

inline constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;

/// The flag of a version-3 unit in componentFlags.
inline constexpr std::uint32_t kAudioComponentFlag_IsV3AudioUnit = 4;

inline constexpr OSType fourCharCode(const char (&code)[5])
{
    return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16)
           | (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

inline constexpr OSType kAudioUnitType_Effect = fourCharCode("aufx");
inline constexpr OSType kAudioUnitType_MusicEffect = fourCharCode("aumf");
inline constexpr OSType kAudioUnitType_MusicDevice = fourCharCode("aumu");
inline constexpr OSType kAudioUnitType_Generator = fourCharCode("augn");
inline constexpr OSType kAudioUnitType_MIDIProcessor = fourCharCode("aumi");
inline constexpr OSType kAudioUnitManufacturer_Apple = fourCharCode("appl");

struct AudioComponentDescription
{
    OSType componentType = 0;
    OSType componentSubType = 0;
    OSType componentManufacturer = 0;
    std::uint32_t componentFlags = 0;
    std::uint32_t componentFlagsMask = 0;
};

struct OpaqueAudioComponent;
using AudioComponent = OpaqueAudioComponent *;

/// The next component after `component` (nullptr: the first) that matches `description`: its
/// type, subtype and manufacturer where they are not 0, and its flags under the mask. Plugins that
/// went away are not found.
AudioComponent AudioComponentFindNext(AudioComponent component, const AudioComponentDescription *description);
OSStatus AudioComponentGetDescription(AudioComponent component, AudioComponentDescription *description);
OSStatus AudioComponentCopyName(AudioComponent component, QString *name);
OSStatus AudioComponentGetVersion(AudioComponent component, std::uint32_t *version);
OSStatus AudioComponentCopyConfigurationInfo(AudioComponent component, QVariantMap *configurationInfo);
/// The plugin's bundle folder.
OSStatus AudioComponentCopyComponentURL(AudioComponent component, QString *bundlePath);
/// The ELF machines (EM_*) of the plugin's binary: one, or none when it cannot be read.
OSStatus AudioComponentCopyExecutableArchitectures(AudioComponent component, QList<std::uint32_t> *machines);
/// The plugin's factory presets in the order of their URIs, each {"name", "presetNumber"}.
OSStatus AudioComponentCopyFactoryPresets(AudioComponent component, QVariantList *presets);
/// The plugin's URI, for the code that runs it.
OSStatus AudioComponentCopyPluginURI(AudioComponent component, QString *uri);

/// Reads the plugin folders again: new plugins get handles, plugins that went away are no longer
/// found, changed ones are described anew.
void AudioComponentRegistryReload();

/// Lists a component whose units are classes of this process rather than installed plugins,
/// found like any other from then on and kept across reloads. `entry` is the record of the layer
/// that opens such units (AudioComponentClassEntry hands it back). Registering the same
/// description again replaces the entry and name and answers the same component.
AudioComponent AudioComponentRegisterClass(const AudioComponentDescription &description, const QString &name,
                                           std::uint32_t version, std::shared_ptr<void> entry);
/// The entry a class component was registered with; none for a plugin.
std::shared_ptr<void> AudioComponentClassEntry(AudioComponent component);

/// The folders plugins are installed in: ~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2 and the
/// entries of LV2_PATH, without repeats, in that order.
QStringList AudioComponentPluginFolders();
