#pragma once
/// The receiving application's windows as the program shows them: the first-run tour, the status
/// item in the tray and the settings window.

#include "Glue/SVSUserInterface.h"

#include <memory>

class GWWindowController;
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

    // ---- Status item ----
    void showStatusItem() override;
    void removeStatusItemIfNecessary() override;
    void updateStatus() override;
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo) override;
    void setArtwork(const QImage &image) override;
    void updateZizaridMetadata(const SVSSenderMetadata &metadata) override;
    void clearMetadata() override;
    /// Made on first use, with the application's commands in its menu.
    SVSStatusItemController &statusItemController();

    // ---- Settings window ----
    void enableSpeakerEditing(bool enabled) override;
    void showPreferencesWindow();
    SVSPreferencesWindow *preferencesWindow() const { return m_preferencesWindow.get(); }

private:
    std::unique_ptr<GWWindowController> m_tour;
    std::unique_ptr<SVSStatusItemController> m_statusItemController;
    std::unique_ptr<SVSPreferencesWindow> m_preferencesWindow;
};
