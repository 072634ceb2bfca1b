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
