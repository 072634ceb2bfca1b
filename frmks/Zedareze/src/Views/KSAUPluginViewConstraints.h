#pragma once
/// The layout rules a plugin's own X11 interface asks for, from what its data says about it: an
/// interface that lists the fixed-size or the no-user-resize feature keeps the size it opens at
/// (required constant width and height); one that lists the resize feature, or none of these,
/// follows the size its host gives it (no rules).

#include "audiocomponent/AudioComponent.h"
#include "audiotoolbox/AudioUnitUI.h"

#include <QSizeF>

#include <optional>

class QWidget;

class KSAUPluginViewConstraints
{
public:
    /// The component's first X11 interface; none when it has none or its data cannot be read.
    static std::optional<AudioUnitUIInfo> embeddableInterfaceOfComponent(AudioComponent component);
    /// Whether the interface keeps the size it opens at.
    static bool interfaceHasFixedSize(const AudioUnitUIInfo &interface);
    /// Adds to `view` the rules `interface` asks for at `size`, the size the interface opened at.
    static void applyInterfaceConstraints(QWidget *view, const AudioUnitUIInfo &interface, const QSizeF &size);
};
