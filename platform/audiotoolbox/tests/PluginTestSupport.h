#pragma once
// What the tests and fuzz targets that open installed plugins share.

#include "audiocomponent/AudioComponent.h"

#include <QString>

/// The registry's component of an installed plugin, or nullptr.
inline AudioComponent componentOfPlugin(const QString &uri)
{
    AudioComponentDescription any;
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString found;
        if (AudioComponentCopyPluginURI(c, &found) == noErr && found == uri)
            return c;
    }
    return nullptr;
}

#ifdef ZZ_TEST_LV2_BUNDLES
#include <QByteArray>

/// The tests' own plugins first, then where lilv looks by default. Before the registry is first
/// asked for anything: it reads the path once.
inline void useTestPluginsBesideInstalledOnes()
{
    qputenv("LV2_PATH", QByteArray(ZZ_TEST_LV2_BUNDLES) + ":" + qgetenv("HOME") + "/.lv2:/usr/local/lib/lv2:/usr/lib/lv2");
}

inline const QString kProbePlugin = QStringLiteral("http://fixtures.zizarid.test/probe");
#endif
