#include "app/CWApplicationPolicies.h"

#include "shell/CWPreferences.h"
#include "virirez/FNApplicationReference.h"

#include <QObject>

namespace {
const QUrl kUpdateHost(QStringLiteral("https://updates.rizudoza.com/"));
const QUrl kWebHost(QStringLiteral("https://www.rizudoza.com/"));
} // namespace

QUrl CWApplicationPolicies::softwareUpdateURL()
{
    return kUpdateHost.resolved(QUrl(QStringLiteral("ping/versionCheck.cgi?format=sparkle&bundleid=com.rizudoza.Zizarid")));
}

QUrl CWApplicationPolicies::developerNewsURL()
{
    return kUpdateHost.resolved(QUrl(QStringLiteral("ping/com.rizudoza.zizarid/news.plist")));
}

QUrl CWApplicationPolicies::releaseNotesURL()
{
    return webURL(QStringLiteral("zizarid/mac/releasenotes.php"));
}

QUrl CWApplicationPolicies::manualURL()
{
    return webURL(QStringLiteral("support/manuals/fetch.php?bundleid=com.rizudoza.zizarid"));
}

QUrl CWApplicationPolicies::supportCenterURL()
{
    return webURL(QStringLiteral("support/knowledgebase/?showCategory=Zizarid+for+Mac"));
}

QUrl CWApplicationPolicies::webURL(const QString &path)
{
    return kWebHost.resolved(QUrl(path));
}

bool CWApplicationPolicies::isAppInMenuBarOnly(const CWPreferences &preferences)
{
    return preferences.appIconLocation() == CWPreferences::MenuBarOnly;
}

QList<CWHelpMenuItem> CWApplicationPolicies::helpMenuItems(QList<CWHelpMenuItem> items)
{
    const CWHelpMenuItem tour{QStringLiteral("Dizevozov"), QStringLiteral("showTourWindow:")};
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items[i].action == QLatin1String("showReleaseNotes:")) {
            items.insert(i + 1, tour);
            return items;
        }
    }
    items.insert(items.isEmpty() ? 0 : items.size() - 1, tour);
    return items;
}

QVariantMap CWApplicationPolicies::userSurveyInfo(const QVariantMap &inherited, CWPreferences &preferences)
{
    QVariantMap info = inherited;
    info.insert(QStringLiteral("devices"), preferences.surveyStatistics());
    preferences.setSurveyStatistics(std::nullopt);

    QStringList recentApps;
    for (const QVariant &entry : preferences.autosaveApplications().value_or(QVariantList())) {
        const QString path = CWPreferences::applicationPathOfAutosaveEntry(entry);
        const auto reference = path.isEmpty() ? nullptr : FNApplicationReference::applicationReferenceWithPath(path);
        if (reference && !reference->bundleID().isEmpty())
            recentApps << reference->bundleID();
    }
    info.insert(QStringLiteral("CWRecentApps"), recentApps);
    if (const auto offsets = preferences.syncOffsets())
        info.insert(QStringLiteral("CWSyncOffsets"), *offsets);
    else
        info.remove(QStringLiteral("CWSyncOffsets"));
    return info;
}

QString CWApplicationPolicies::appNapPreventionReason()
{
    return QObject::tr("Zizarid needs non-delayed Bonjour notifications.");
}

QList<CWSystemPermission> CWApplicationPolicies::systemPermissions()
{
    return {
        {1, QObject::tr("Zizarid needs system audio access to function. This allows you to stream any app’s audio."), true, 1},
        {0, QObject::tr("Granting Zizarid microphone access allows you to stream audio from input devices."), false, 2},
    };
}
