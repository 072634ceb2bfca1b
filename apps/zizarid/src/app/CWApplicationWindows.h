#pragma once
/// The windows the running application has: the speaker window over the board's cabinet and
/// source, with the application's menus in its menu bar. Windows not built here keep the plain
/// behaviour of `CWAppWindows`.

#include "app/CWAppWindows.h"

#include <memory>

class CWAppController;
class GWWindowController;
class QMessageBox;
class SVDadodezEffectsWindowController;
class SVSpeakerOptionsWindowController;
class SVPreferencesWindowController;
class SVSpeakerWindowController;

class CWApplicationWindows : public CWAppWindows
{
public:
    explicit CWApplicationWindows(CWAppController &controller);
    ~CWApplicationWindows() override;

    /// The first-run tour over the application's own pages; made once, kept for the tour command.
    bool makeTourWindow(const QString &jsonConfig) override;
    bool hasTourWindow() const override;
    /// Without a tour window the tour counts as seen: `completion` runs at once.
    void beginTour(std::function<void()> completion) override;
    GWWindowController *tourWindow() const { return m_tour.get(); }

    /// Made once, after the board: the controller asks for it at the end of launch.
    void createSpeakerWindow() override;
    QWidget *speakerWindow() const override;
    void showSpeakerWindow() override;
    void hideSpeakerWindow() override;
    std::optional<bool> isSpeakerWindowVisible() const override;
    bool hasVisibleWindows() const override;
    void setAudioSourceTitle(const QString &title, const QIcon &icon) override;
    void setSpeakerWindowSkipsTaskbar(bool skips) override;
    bool offersWindow(const QString &action) const override;
    /// The program's name, version and the licences of the libraries it is built on.
    void showAbout() override;
    /// The settings window over the board's cabinet and remote-control unit, made on first use.
    void showPreferences() override;
    void selectPreferencesTab(const QString &tab) override;
    SVPreferencesWindowController *preferencesWindowController() const { return m_preferences.get(); }

    // The effects window over the source's effects patch, made on first use.
    bool hasEffectsWindow() const override;
    void createEffectsWindow() override;
    bool isEffectsWindowVisible() const override;
    void showEffectsWindow() override;
    void closeEffectsWindow() override;
    void saveEffectsWindowState() override;
    SVDadodezEffectsWindowController *effectsWindowController() const { return m_effects.get(); }
    /// Made on first use, over the board's cabinet.
    void showSpeakerOptions() override;
    SVSpeakerOptionsWindowController *speakerOptionsWindowController() const { return m_speakerOptions.get(); }

    SVSpeakerWindowController *speakerWindowController() const { return m_speakerWindow.get(); }

private:
    CWAppController &m_controller;
    std::unique_ptr<GWWindowController> m_tour;
    std::unique_ptr<SVSpeakerWindowController> m_speakerWindow;
    std::unique_ptr<QMessageBox> m_about;
    std::unique_ptr<SVPreferencesWindowController> m_preferences;
    std::unique_ptr<SVDadodezEffectsWindowController> m_effects;
    std::unique_ptr<SVSpeakerOptionsWindowController> m_speakerOptions;
    bool m_skipsTaskbar = false;
};
