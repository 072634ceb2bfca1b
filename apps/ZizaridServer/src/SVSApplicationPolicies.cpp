#include "SVSApplicationPolicies.h"

#include "SVSPreferences.h"

#include <QCoreApplication>

namespace {
const QUrl kUpdateHost(QStringLiteral("https://updates.rizudoza.com/"));
const QUrl kWebHost(QStringLiteral("https://www.rizudoza.com/"));
} // namespace

QUrl SVSApplicationPolicies::softwareUpdateURL()
{
    return kUpdateHost.resolved(QUrl(QStringLiteral("ping/versionCheck.cgi?format=sparkle&bundleid=com.rizudoza.DezovurOdarazar")));
}

QUrl SVSApplicationPolicies::manualURL()
{
    return kWebHost.resolved(QUrl(QStringLiteral("support/manuals/fetch.php?bundleid=com.rizudoza.dezovurodarazar")));
}

QUrl SVSApplicationPolicies::supportCenterURL()
{
    return kWebHost.resolved(QUrl(QStringLiteral("support/knowledgebase/?showCategory=Zizarid+for+Mac")));
}

QUrl SVSApplicationPolicies::releaseNotesURL()
{
    return kWebHost.resolved(QUrl(QStringLiteral("zizarid/ridorevor/mac/releasenotes.php")));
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
