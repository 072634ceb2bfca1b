#pragma once
/// The receiving application's windows as the program shows them: the first-run tour, the main
/// window, the status item in the tray and the settings window.

#include "Glue/SVSUserInterface.h"

#include <memory>

class GWWindowController;
class QMessageBox;
class QWidget;
class SVSMainWindowController;
class SVSMainWindowDelegate;
class SVSPreferencesWindow;
class SVSStatusItemController;

class SVSApplicationWindows : public SVSHeadlessUserInterface
{
public:
    SVSApplicationWindows();
    ~SVSApplicationWindows() override;

    bool makeTourWindow(const QString &jsonConfig) override;
    void beginTour(std::function<void()> completion) override;
    GWWindowController *tourWindow() const { return m_tour.get(); }

    // ---- Main window ----
    /// What the main window reads and asks (by default the shared application controller).
    void setMainWindowDelegate(std::shared_ptr<SVSMainWindowDelegate> delegate);
    SVSMainWindowController *mainWindow() const { return m_mainWindow.get(); }
    void showMainWindow(bool withStatusItem) override;
    bool hasMainWindow() const override { return m_mainWindow != nullptr; }
    bool isMainWindowVisible() const override;
    void closeMainWindow() override;
    void setMainWindowStatusItem(bool hasStatusItem) override;
    void updateInterface() override;
    void updateVolume() override;
    void setMuted(bool muted) override;
    void connectionPeerNameDidChange() override;
    void updateRemoteSpeakers() override;
    void mainWindowApplicationWillTerminate() override;

    // ---- Status item ----
    void showStatusItem() override;
    void removeStatusItemIfNecessary() override;
    void updateStatus() override;

    // ---- Main window and status item ----
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo) override;
    void setArtwork(const QImage &image) override;
    void updateZizaridMetadata(const SVSSenderMetadata &metadata) override;
    void clearMetadata() override;
    /// Made on first use, with the application's commands in its menu.
    SVSStatusItemController &statusItemController();

    // ---- About and help ----
    /// The program's name, version and the licences of the libraries it is built on.
    void showAbout();
    /// How to run the receiver: its part of the README, which is built into the program.
    void showHelp();
    QWidget *helpWindow() const { return m_help.get(); }

    // ---- Settings window ----
    void enableSpeakerEditing(bool enabled) override;
    void showPreferencesWindow();
    SVSPreferencesWindow *preferencesWindow() const { return m_preferencesWindow.get(); }

private:
    std::unique_ptr<GWWindowController> m_tour;
    std::shared_ptr<SVSMainWindowDelegate> m_mainWindowDelegate;
    std::unique_ptr<SVSMainWindowController> m_mainWindow;
    std::unique_ptr<SVSStatusItemController> m_statusItemController;
    std::unique_ptr<SVSPreferencesWindow> m_preferencesWindow;
    std::unique_ptr<QMessageBox> m_about;
    std::unique_ptr<QWidget> m_help;
};
