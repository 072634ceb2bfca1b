#pragma once
/// The receiving application's particulars, as the base library asks for them: where updates,
/// the manual, support and the release notes are (nowhere: the program has no web site), the
/// tray-only flag, why the application must not be put to sleep, and the help menu.

#include <QList>
#include <QString>
#include <QUrl>

class SVSPreferences;

/// One item of the help menu: its title and the action it sends.
struct SVSHelpMenuItem
{
    QString title;
    QString action;
    bool operator==(const SVSHelpMenuItem &other) const = default;
};

class SVSApplicationPolicies
{
public:
    /// Each an empty address.
    static QUrl softwareUpdateURL();
    static QUrl manualURL();
    static QUrl supportCenterURL();
    static QUrl releaseNotesURL();
    /// "appIconLocation" is 2.
    static bool isAppInMenuBarOnly(const SVSPreferences &preferences);
    static QString appNapPreventionReason();
    /// The inherited items with "Tour" (showTourWindow:) right after the release notes'
    /// item, or in front of the last item without one.
    static QList<SVSHelpMenuItem> helpMenuItems(QList<SVSHelpMenuItem> inherited);
};
