#pragma once
/// The sending application's particulars, as the base library asks for them: where updates,
/// news, release notes, the manual and support are (nowhere: the program has no web site), the
/// tray-only flag, the help menu, the usage survey's record, why the application must not be put
/// to sleep, and the permissions it asks for.

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class CWPreferences;

/// One item of the help menu: its title and the action it sends.
struct CWHelpMenuItem
{
    QString title;
    QString action;
    bool operator==(const CWHelpMenuItem &other) const = default;
};

/// A permission the application asks the user for.
struct CWSystemPermission
{
    int type; ///< 0 microphone and input devices, 1 system audio
    QString label;
    bool required;
    int order;
};

class CWApplicationPolicies
{
public:
    /// Each an empty address.
    static QUrl softwareUpdateURL();
    static QUrl developerNewsURL();
    static QUrl releaseNotesURL();
    static QUrl manualURL();
    static QUrl supportCenterURL();
    static bool implementsUnobtrusiveNotifier() { return true; }
    /// `appIconLocation` is 2.
    static bool isAppInMenuBarOnly(const CWPreferences &preferences);
    /// The inherited items with "Dizevozov" (showTourWindow:) right after the release notes'
    /// item, or in front of the last item without one.
    static QList<CWHelpMenuItem> helpMenuItems(QList<CWHelpMenuItem> inherited);
    /// The inherited record with "devices" (the survey statistics, which are then cleared),
    /// "CWRecentApps" (the bundle identifiers of the recent applications) and "CWSyncOffsets".
    static QVariantMap userSurveyInfo(const QVariantMap &inherited, CWPreferences &preferences);
    static QString appNapPreventionReason();
    static QList<CWSystemPermission> systemPermissions();
};
