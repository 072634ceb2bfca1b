/*
 * Answers the base library's questions about this application with fixed values or values read
 * from the preferences. The functions keep no state and stand apart from each other. One of them
 * also writes: gathering the survey record uses up the statistics held in the preferences, so it
 * is not a plain read.
 */
#include "app/CWApplicationPolicies.h"

#include "shell/CWPreferences.h"
#include "virirez/FNApplicationReference.h"

#include <QObject>

// The program has no web site and no updater: updates come with the system's packages, so there is
// no address to check, fetch or open.

QUrl CWApplicationPolicies::softwareUpdateURL()
{
    return {};
}

QUrl CWApplicationPolicies::developerNewsURL()
{
    return {};
}

QUrl CWApplicationPolicies::releaseNotesURL()
{
    return {};
}

QUrl CWApplicationPolicies::manualURL()
{
    return {};
}

QUrl CWApplicationPolicies::supportCenterURL()
{
    return {};
}

bool CWApplicationPolicies::isAppInMenuBarOnly(const CWPreferences &preferences)
{
    return preferences.appIconLocation() == CWPreferences::MenuBarOnly;
}

QList<CWHelpMenuItem> CWApplicationPolicies::helpMenuItems(QList<CWHelpMenuItem> items)
{
    // From Manual, Release notes, Support the tour goes in at index 2, right after the release
    // notes at 1. From Manual, Support, with no such action, it goes in at 2 - 1 = 1, before
    // Support.
    const CWHelpMenuItem tour{QStringLiteral("Dizevozov"), QStringLiteral("showTourWindow:")};
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (items[i].action == QLatin1String("showReleaseNotes:")) {
            items.insert(i + 1, tour);
            return items;
        }
    }
    // An empty list has no last item, and size() - 1 would be -1, so the tour goes in at 0.
    items.insert(items.isEmpty() ? 0 : items.size() - 1, tour);
    return items;
}

QVariantMap CWApplicationPolicies::userSurveyInfo(const QVariantMap &inherited, CWPreferences &preferences)
{
    QVariantMap info = inherited;
    info.insert(QStringLiteral("devices"), preferences.surveyStatistics());
    // Cleared only after the statistics are in the record; the other way round the record would
    // miss them.
    preferences.setSurveyStatistics(std::nullopt);

    // Entries without a path, an application or a bundle identifier are left out; the list is
    // inserted even when it is empty.
    QStringList recentApps;
    for (const QVariant &entry : preferences.autosaveApplications().value_or(QVariantList())) {
        const QString path = CWPreferences::applicationPathOfAutosaveEntry(entry);
        const auto reference = path.isEmpty() ? nullptr : FNApplicationReference::applicationReferenceWithPath(path);
        if (reference && !reference->bundleID().isEmpty())
            recentApps << reference->bundleID();
    }
    info.insert(QStringLiteral("CWRecentApps"), recentApps);
    // Without offsets the key is removed, as the inherited record may carry an older value.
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
