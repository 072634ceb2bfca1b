#pragma once
/// The receiving application's icon in the desktop's tray and its menu: the status line
/// ("Connected to" the sender, or waiting), the now-playing entry, and, while the Alt key is held
/// as the menu opens, the session's packet statistics with a command to copy them. The controller
/// shows or removes the icon by the placement preference and passes it the track. Main thread.

#include "Glue/SVSZizaridManagerInterface.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class SVSMetadataMenuItemViewController;
class SVSTrackInfo;

class SVSStatusItemController : public QObject
{
public:
    /// What the menu reads of the application; the defaults read the running controller and the
    /// desktop.
    struct Environment
    {
        std::function<bool()> trayAvailable;
        /// Whether the Alt key (the Option key's place here) is held now.
        std::function<bool()> optionKeyHeld;
        /// The session's sender as shown; none without a session.
        std::function<std::optional<QString>()> sessionPeerName;
        /// The statistics line's text (the session's packets, or that there is no session).
        std::function<QString()> statisticsText;
        /// Brings the application to the front.
        std::function<void()> activateApplication;
    };

    SVSStatusItemController();
    explicit SVSStatusItemController(Environment environment);
    ~SVSStatusItemController() override;

    /// The status menu; the application adds its commands to it.
    QMenu *menu() const { return mMenu.get(); }
    QSystemTrayIcon *statusItem() const { return mStatusItem.get(); }
    SVSMetadataMenuItemViewController *metadataItemViewController() const { return mMetadataItemViewController.get(); }
    QAction *statusMenuItem() const { return mStatusMenuItem; }
    QAction *statsItem() const { return mStatsItem; }
    QAction *statsCopyItem() const { return mStatsCopyItem; }

    /// Puts the icon in the tray (once); the "Preferences…" item reads "Settings…" from then on.
    void showStatusItem();
    void removeStatusItemIfNecessary();
    /// "Connected to %@" with the session's sender, else "Waiting...".
    void updateStatus();
    /// An action chosen from the status menu (or one of its submenus) brings the application forward.
    void prepareForMenuItemAction(QObject *sender);

    void clearMetadata();
    void updateZizaridMetadata(const SVSSenderMetadata &metadata);
    void setTrackImage(const QImage &image);
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo);
    void themeDidChange() {}

    /// Each time the menu opens: the statistics while the Alt key is held, else hidden.
    void menuNeedsUpdate();
    /// The statistics (the copy item's data) onto the clipboard as plain text.
    void copyStatistics();

private:
    Environment mEnvironment;
    std::unique_ptr<QMenu> mMenu;
    QAction *mStatusMenuItem = nullptr;
    QAction *mStatsSeparator = nullptr;
    QAction *mStatsHeadingItem = nullptr;
    QAction *mStatsItem = nullptr;
    QAction *mStatsCopyItem = nullptr;
    std::unique_ptr<QSystemTrayIcon> mStatusItem;
    std::unique_ptr<SVSMetadataMenuItemViewController> mMetadataItemViewController;
};
