#pragma once
/// The settings window: a toolbar of three panes, "General", "Groups" and "Automation", one shown
/// at a time. The General pane is made with the window, the others on first use; switching panes
/// ends the shown pane's edit, or drops it when it holds no valid value. One window for the
/// application's life; main thread only.

#include "app/preferences/SVPreferencesPanes.h"

#include <QStringList>

#include <memory>

class QAction;
class QMainWindow;
class QToolBar;

class SVPreferencesWindowController
{
public:
    explicit SVPreferencesWindowController(SVPreferencesEnvironment environment);
    ~SVPreferencesWindowController();
    SVPreferencesWindowController(const SVPreferencesWindowController &) = delete;
    SVPreferencesWindowController &operator=(const SVPreferencesWindowController &) = delete;

    QMainWindow *window() const;
    /// Brings the shown pane up to date, then shows the window in front.
    void showWindow();
    /// Whether the shown pane's edit could be ended; the window stays open otherwise.
    bool windowShouldClose();

    /// "General", "Groups", "Automation", in the toolbar's order.
    static QStringList toolbarSelectableItemIdentifiers();
    void generalClicked();
    void groupsClicked();
    void transmissionClicked();
    void selectGeneralTab();
    /// Switches to the pane of that identifier (nothing for another).
    void selectPane(const QString &identifier);
    /// The identifier of the shown pane.
    QString selectedIdentifier() const;
    QAction *toolbarItem(const QString &identifier) const;

    SVGeneralPreferencesViewController *generalPane() const { return _generalPreferencesViewController.get(); }
    /// None before their first use.
    SVGroupsPreferencesViewController *groupsPane() const { return _groupsPreferencesViewController.get(); }
    SVTransmissionPreferencesViewController *transmissionPane() const
    {
        return _transmissionPreferencesViewController.get();
    }

private:
    void switchTo(SVPreferencesPane *pane, bool justMade);
    template<typename Pane>
    void switchToPaneMadeOnFirstUse(std::unique_ptr<Pane> &pane);

    SVPreferencesEnvironment m_environment;
    std::unique_ptr<QMainWindow> m_window;
    QToolBar *_toolbar = nullptr;
    std::unique_ptr<SVGeneralPreferencesViewController> _generalPreferencesViewController;
    std::unique_ptr<SVGroupsPreferencesViewController> _groupsPreferencesViewController;
    std::unique_ptr<SVTransmissionPreferencesViewController> _transmissionPreferencesViewController;
    SVPreferencesPane *_selectedViewController = nullptr;
};
