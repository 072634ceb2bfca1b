#pragma once
/// The interfaces an installed plugin describes for itself: each one's kind, binary and the
/// features and extension data it lists, read from the plugin's bundle data alone (no plugin or
/// interface library is loaded). An X11 interface is the one a host can embed in a window of its
/// own through the interface's parent feature.

#include "audiocomponent/AudioComponent.h"

#include <QList>
#include <QString>
#include <QStringList>

inline constexpr char kAudioUnitUIClass_X11UI[] = "http://lv2plug.in/ns/extensions/ui#X11UI";
inline constexpr char kAudioUnitUIFeature_FixedSize[] = "http://lv2plug.in/ns/extensions/ui#fixedSize";
inline constexpr char kAudioUnitUIFeature_NoUserResize[] = "http://lv2plug.in/ns/extensions/ui#noUserResize";
inline constexpr char kAudioUnitUIFeature_Resize[] = "http://lv2plug.in/ns/extensions/ui#resize";

struct AudioUnitUIInfo
{
    QString uri;
    /// The interface's classes (X11, GTK, Qt, external …), as URIs.
    QStringList classes;
    /// The binary's path, empty when the data names none.
    QString binaryPath;
    /// The bundle folder the interface's data lies in (with a final "/"), given to it at start.
    QString bundlePath;
    /// Optional and required features together: what the interface says about itself.
    QStringList features;
    /// The features it cannot start without.
    QStringList requiredFeatures;
    QStringList extensionData;

    bool isX11() const { return classes.contains(QLatin1String(kAudioUnitUIClass_X11UI)); }
    bool hasFeature(const char *feature) const { return features.contains(QLatin1String(feature)); }
};

/// The interfaces of the plugin `uri` of the bundle at `bundlePath`, in the order of the data.
/// kAudioUnitErr_InvalidFile when the bundle does not describe that plugin.
OSStatus AudioUnitCopyUIInfo(const QString &uri, const QString &bundlePath, QList<AudioUnitUIInfo> *interfaces);
/// The same for a component of the registry.
OSStatus AudioComponentCopyUIInfo(AudioComponent component, QList<AudioUnitUIInfo> *interfaces);
