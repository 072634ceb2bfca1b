#pragma once
// What the effect benchmarks share: the application object the framework's main-thread work
// needs, and the catalogue entry of an installed plugin.

#include "Catalogue/KSAUDescriptor.h"

#include <QCoreApplication>
#include <QString>

namespace zedareze::bench {

inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_zedareze";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

/// The installed plugin of that URI, enabled as the catalogue leaves one it validated; none when
/// it is not installed.
inline KSAUDescriptorPtr pluginDescriptor(const char *uri)
{
    AudioComponentDescription any;
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString found;
        if (AudioComponentCopyPluginURI(c, &found) == noErr && found == QLatin1String(uri)) {
            const KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithComponent(c);
            descriptor->setEnabled(true);
            return descriptor;
        }
    }
    return nullptr;
}

} // namespace zedareze::bench
