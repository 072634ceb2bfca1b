/*
 * Runs the tray icon and its menu: a status line, the track's metadata and connection statistics
 * that appear on request. The menu is built once and lives as long as the controller, while the
 * tray icon can come and go around it. Texts are refreshed each time the menu is about to show,
 * using functions from the environment that default to the running application controller.
 * Metadata calls are handed on to a separate item controller attached to the status line.
 */
#include "SVSStatusItemController.h"

#include "SVSMetadataMenuItemViewController.h"
#include "Glue/SVSAppController.h"

#include "dezovurodarazar/SVSConnection.h"
#include "riravever/RRStatusItemImage.h"
#include "riravever/RRTrackMenuItem.h"
#include "virirez/FNDebugCenter.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

// By its name in the icon theme when installed, else drawn from the shape built into the program.
const QString kStatusItemImage = QStringLiteral("com.rizudoza.DezovurOdarazar.StatusItem-symbolic");

QString trStatusItem(const char *text)
{
    return QCoreApplication::translate("SVSStatusItemController", text);
}

// Searches submenus too, by calling itself for each item that has one. A sender that is null or
// not an action counts as not in the menu.
bool isInMenu(QObject *sender, QMenu *menu)
{
    auto *action = qobject_cast<QAction *>(sender);
    if (!action || !menu)
        return false;
    for (QAction *item : menu->actions())
        if (item == action || (item->menu() && isInMenu(sender, item->menu())))
            return true;
    return false;
}

} // namespace

SVSStatusItemController::SVSStatusItemController() : SVSStatusItemController(Environment{}) {}

SVSStatusItemController::SVSStatusItemController(Environment environment)
    : mEnvironment(std::move(environment)), mMenu(std::make_unique<QMenu>())
{
    if (!mEnvironment.trayAvailable)
        mEnvironment.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Asks for the keys held at this moment instead of those known from the last input event,
    // since the click on a tray icon may not have reached this program as one.
    if (!mEnvironment.optionKeyHeld)
        mEnvironment.optionKeyHeld = [] { return bool(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier); };
    if (!mEnvironment.sessionPeerName)
        mEnvironment.sessionPeerName = []() -> std::optional<QString> {
            auto *controller = SVSAppController::sharedController();
            const auto connection = controller ? controller->currentConnection() : nullptr;
            if (!connection)
                return std::nullopt;
            return connection->humanReadablePeerName();
        };
    if (!mEnvironment.statisticsText)
        mEnvironment.statisticsText = [] {
            auto *controller = SVSAppController::sharedController();
            return controller ? controller->connectionStatisticsText() : trStatusItem("No connection present");
        };
    if (!mEnvironment.activateApplication)
        mEnvironment.activateApplication = [] {
            if (QWidget *window = QApplication::activeWindow()) {
                window->raise();
                window->activateWindow();
            }
        };

    // Created without text; updateStatus() at the end of the constructor fills it in. It is
    // disabled because it only informs.
    mStatusMenuItem = mMenu->addAction(QString());
    mStatusMenuItem->setEnabled(false);
    mStatsSeparator = mMenu->addSeparator();
    mStatsHeadingItem = mMenu->addAction(trStatusItem("Connection Statistics:"));
    mStatsHeadingItem->setEnabled(false);
    mStatsItem = mMenu->addAction(QString());
    mStatsItem->setEnabled(false);
    mStatsCopyItem = mMenu->addAction(trStatusItem("Copy Statistics"));
    QObject::connect(mStatsCopyItem, &QAction::triggered, this, [this] { copyStatistics(); });
    // Hidden until menuNeedsUpdate() finds the modifier held. The separator is in the list so that
    // no stray line remains when the rest is hidden.
    for (QAction *item : {mStatsSeparator, mStatsHeadingItem, mStatsItem, mStatsCopyItem})
        item->setVisible(false);
    // The application's commands follow.
    mMenu->addSeparator();
    QObject::connect(mMenu.get(), &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(); });

    mMetadataItemViewController = std::make_unique<SVSMetadataMenuItemViewController>(mStatusMenuItem);
    updateStatus();
}

// The tray icon goes first so that it lets go of the menu. The metadata controller follows because
// it was given an action that belongs to the menu, and the menu is still alive at this point.
SVSStatusItemController::~SVSStatusItemController()
{
    removeStatusItemIfNecessary();
    mMetadataItemViewController.reset();
}

void SVSStatusItemController::showStatusItem()
{
    // A second call changes nothing while the icon is there. Without a tray no icon is created, so
    // a later call can try again.
    if (mStatusItem || !mEnvironment.trayAvailable())
        return;
    mStatusItem = std::make_unique<QSystemTrayIcon>(
        RRStatusItemImage(kStatusItemImage, QStringLiteral(":/ZizaridServer/icons/%1.svg").arg(kStatusItemImage)));
    mStatusItem->setToolTip(QCoreApplication::applicationName());
    // Renames the first matching top-level item, "Preferences…" becoming "Settings…". Only items
    // already in the menu are seen, so the application's commands have to be added before this
    // call.
    for (QAction *item : mMenu->actions()) {
        const QString title = item->text();
        if (title == QStringLiteral("Preferences…") || title == QStringLiteral("Preferences...")) {
            item->setText(QString(title).replace(QStringLiteral("Preferences"), QStringLiteral("Settings")));
            break;
        }
    }
    // The tray icon does not take ownership of the menu, which is why removal detaches it and the
    // same menu serves the next icon.
    mStatusItem->setContextMenu(mMenu.get());
    // A click opens the menu too, as it does on panels that show menus on the primary button.
    QObject::connect(mStatusItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only the primary click is handled here; the context click already opens the menu set
        // above, and popping it up again would double it.
        if (reason == QSystemTrayIcon::Trigger)
            mMenu->popup(QCursor::pos());
    });
    mStatusItem->show();
    FN_DEBUG_LOG(QStringLiteral("Application"), "Status item shown in the tray");
}

// Can be called at any time, since it does nothing without an icon. The menu and its contents stay
// for a later showStatusItem().
void SVSStatusItemController::removeStatusItemIfNecessary()
{
    if (!mStatusItem)
        return;
    mStatusItem->hide();
    mStatusItem->setContextMenu(nullptr);
    mStatusItem.reset();
}

void SVSStatusItemController::updateStatus()
{
    // No value means no session. A peer with an empty name still counts as connected.
    const std::optional<QString> peer = mEnvironment.sessionPeerName();
    // A sender's name is shown as it stands, whoever draws the menu, and cut as a track's words are.
    mStatusMenuItem->setText(peer ? RRTrackMenuItem::menuItemText(mMenu.get(), RRTrackMenuItem::elidedLine(trStatusItem("Connected to %1").arg(*peer),
                                                                                                         mMenu->font()))
                                  : trStatusItem("Waiting..."));
}

// Brings the application forward only when the action came from this menu or one of its submenus,
// so the same command triggered elsewhere does not shift the windows.
void SVSStatusItemController::prepareForMenuItemAction(QObject *sender)
{
    if (isInMenu(sender, mMenu.get()))
        mEnvironment.activateApplication();
}

// This and the three methods below work with or without a tray icon, because the metadata
// controller exists from the constructor to the destructor.
void SVSStatusItemController::clearMetadata()
{
    mMetadataItemViewController->clearMetadata();
}

void SVSStatusItemController::updateZizaridMetadata(const SVSSenderMetadata &metadata)
{
    mMetadataItemViewController->updateZizaridMetadata(metadata);
}

void SVSStatusItemController::setTrackImage(const QImage &image)
{
    mMetadataItemViewController->setTrackImage(image);
}

void SVSStatusItemController::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    mMetadataItemViewController->setTrackInfo(trackInfo);
}

void SVSStatusItemController::menuNeedsUpdate()
{
    // The tray may have handed the menu to the desktop (or taken it back) since the last time.
    updateStatus();
    // Sampled once as the menu opens; pressing or releasing the key afterwards has no effect until
    // the next opening.
    const bool show = mEnvironment.optionKeyHeld();
    if (show) {
        const QString text = mEnvironment.statisticsText();
        mStatsItem->setText(QStringLiteral("    ") + text);
        // Keeps the text without the four spaces of indent, so copyStatistics() copies exactly the
        // figures taken when the menu opened, not newer ones.
        mStatsCopyItem->setData(text);
    }
    for (QAction *item : {mStatsSeparator, mStatsHeadingItem, mStatsItem, mStatsCopyItem})
        item->setVisible(show);
}

void SVSStatusItemController::copyStatistics()
{
    QGuiApplication::clipboard()->setText(mStatsCopyItem->data().toString());
}
