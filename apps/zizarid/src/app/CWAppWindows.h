#pragma once
/// The application's windows as the controller opens them: the tour, the permission requests, the
/// speaker window, the effects window, the speaker options, the preferences and the about box.
/// Each window plugs in by overriding its part; a window that does not exist yet does nothing, and
/// a step of launch that waits for it goes on at once.

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

class CWAppWindows
{
public:
    virtual ~CWAppWindows();

    // Tour.
    /// Makes the tour window from its configuration; false when it cannot be made.
    virtual bool makeTourWindow(const QString &jsonConfig);
    virtual bool hasTourWindow() const;
    /// Shows the tour; `completion` (may be empty) runs when the user has gone through it.
    virtual void beginTour(std::function<void()> completion);

    // Permissions and release notes.
    /// Asks for the required permissions; `completion` runs when they are settled.
    virtual void enforceRequiredPermissions(std::function<void()> completion);
    virtual void showPermissionsWindow(int context);
    virtual void showReleaseNotes(const QString &context);

    // Speaker window.
    virtual void createSpeakerWindow();
    /// The window that the status item animates; none while there is no speaker window.
    virtual QWidget *speakerWindow() const;
    virtual void showSpeakerWindow();
    virtual void hideSpeakerWindow();
    /// None when the window cannot tell.
    virtual std::optional<bool> isSpeakerWindowVisible() const;
    virtual bool hasVisibleWindows() const;
    virtual void setAudioSourceTitle(const QString &title, const QIcon &icon);
    /// Keeps the speaker window off the desktop's taskbar (the application lives in the tray
    /// alone), or lists it there; a window made later takes what was last asked.
    virtual void setSpeakerWindowSkipsTaskbar(bool skips);

    // Effects window.
    virtual bool hasEffectsWindow() const;
    /// Makes the effects window over the source's effects patch, and shows it.
    virtual void createEffectsWindow();
    virtual bool isEffectsWindowVisible() const;
    virtual void showEffectsWindow();
    virtual void closeEffectsWindow();
    virtual void saveEffectsWindowState();

    // Other windows.
    /// Whether the window that a menu action opens exists ("toggleEffectsWindow",
    /// "showSpeakerOptions", "showPrefs", "showTourWindow", "showAbout"): its item is disabled
    /// rather than doing nothing. None exists here.
    virtual bool offersWindow(const QString &action) const;
    virtual void showSpeakerOptions();
    virtual void showPreferences();
    virtual void selectPreferencesTab(const QString &tab);
    virtual void showAbout();
    virtual void showHelp();
    virtual void showApplicationSupport();
    virtual void checkForUpdate();
};
