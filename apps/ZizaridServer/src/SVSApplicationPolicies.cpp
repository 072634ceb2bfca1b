#include "SVSApplicationPolicies.h"

#include "SVSPreferences.h"

#include <QCoreApplication>

// The program has no web site and no updater: updates come with the system's packages and help is
// its README, built in, so there is no address to check, fetch or open.

QUrl SVSApplicationPolicies::softwareUpdateURL()
{
    return {};
}

QUrl SVSApplicationPolicies::manualURL()
{
    return {};
}

QUrl SVSApplicationPolicies::supportCenterURL()
{
    return {};
}

QUrl SVSApplicationPolicies::releaseNotesURL()
{
    return {};
}

bool SVSApplicationPolicies::isAppInMenuBarOnly(const SVSPreferences &preferences)
{
    return preferences.appIconLocation() == SVSPreferences::MenuBarOnly;
}

QString SVSApplicationPolicies::appNapPreventionReason()
{
    return QCoreApplication::translate("SVSApplicationPolicies", "Davudov Ovuraruza needs non-delayed Bonjour notifications.");
}

QList<SVSHelpMenuItem> SVSApplicationPolicies::helpMenuItems(QList<SVSHelpMenuItem> items)
{
    // The tour is the tour to the user, whatever the framework behind it is called.
    const SVSHelpMenuItem tour{QCoreApplication::translate("SVSApplicationPolicies", "Tour"), QStringLiteral("showTourWindow:")};
    const auto releaseNotes = std::find_if(items.begin(), items.end(), [](const SVSHelpMenuItem &item) {
        return item.action == QLatin1String("showReleaseNotes:");
    });
    if (releaseNotes != items.end())
        items.insert(releaseNotes + 1, tour);
    else
        items.insert(items.isEmpty() ? 0 : items.size() - 1, tour);
    return items;
}
