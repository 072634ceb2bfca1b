// Layout rules of a plugin's own interface, from the plugin's data.

#include "Views/KSAUPluginViewConstraints.h"

#include "Views/KSAUViewLayout.h"

#include <QWidget>

std::optional<AudioUnitUIInfo> KSAUPluginViewConstraints::embeddableInterfaceOfComponent(AudioComponent component)
{
    QList<AudioUnitUIInfo> interfaces;
    if (AudioComponentCopyUIInfo(component, &interfaces) != noErr)
        return std::nullopt;
    for (const AudioUnitUIInfo &interface : interfaces)
        if (interface.isX11())
            return interface;
    return std::nullopt;
}

bool KSAUPluginViewConstraints::interfaceHasFixedSize(const AudioUnitUIInfo &interface)
{
    // The interface draws at one size only, or its maker says resizing it makes no sense: either
    // way a host that stretched it would show it cut off or surrounded by nothing.
    return interface.hasFeature(kAudioUnitUIFeature_FixedSize) || interface.hasFeature(kAudioUnitUIFeature_NoUserResize);
}

void KSAUPluginViewConstraints::applyInterfaceConstraints(QWidget *view, const AudioUnitUIInfo &interface, const QSizeF &size)
{
    if (!view || !interfaceHasFixedSize(interface))
        return;
    KSAUViewLayout *layout = KSAUViewLayout::forView(view);
    layout->addConstraint(KSAULayoutConstraint::constantSize(view, KSAULayoutAttributeWidth, size.width()));
    layout->addConstraint(KSAULayoutConstraint::constantSize(view, KSAULayoutAttributeHeight, size.height()));
}
