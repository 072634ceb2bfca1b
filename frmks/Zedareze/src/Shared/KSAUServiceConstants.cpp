/*
 * Builds the visualizer tap port names and keeps the process-wide launch identifier behind a
 * mutex, looking it up on first use unless it was set before.
 */
#include "Shared/KSAUServiceConstants.h"

#include <QGuiApplication>

#include <mutex>

QString KSAUVisualizerTapPortName(const QUuid &uuid)
{
    return KSAUVisualizerTapPortName(uuid.toString(QUuid::WithoutBraces).toUpper());
}

QString KSAUVisualizerTapPortName(const QString &uuid)
{
    // Parsing first gives braced, lower-case and upper-case spellings of one UUID the same port
    // name.
    const QUuid parsed = QUuid::fromString(uuid);
    return QStringLiteral("com.rizudoza.Zedareze.audioUnitVisualizerTap.") +
           (parsed.isNull() ? uuid : parsed.toString(QUuid::WithoutBraces).toUpper());
}

namespace {
struct LaunchBundle
{
    std::mutex mutex;
    // Tells "not looked up yet" from "looked up or set, and absent", which the optional alone
    // cannot.
    bool known = false;
    std::optional<QString> identifier;
};
LaunchBundle &launchBundle()
{
    static LaunchBundle bundle;
    return bundle;
}
} // namespace

std::optional<QString> KSAUBundle::launchBundleIdentifier()
{
    LaunchBundle &bundle = launchBundle();
    std::lock_guard lock(bundle.mutex);
    if (!bundle.known) {
        // Our applications name their desktop file by their reverse-DNS identifier.
        const QString identifier = QGuiApplication::desktopFileName();
        if (!identifier.isEmpty())
            bundle.identifier = identifier;
        // Set even when the name was empty, so an absent answer also stays until
        // setLaunchBundleIdentifier replaces it.
        bundle.known = true;
    }
    return bundle.identifier;
}

void KSAUBundle::setLaunchBundleIdentifier(std::optional<QString> identifier)
{
    LaunchBundle &bundle = launchBundle();
    std::lock_guard lock(bundle.mutex);
    bundle.identifier = std::move(identifier);
    bundle.known = true;
}
