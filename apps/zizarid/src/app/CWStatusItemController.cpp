/*
 * Keeps the tray icon and the process's taskbar standing in step with the stored icon mode, and
 * hands over to the relauncher when a mode needs a new process. appLaunching settles
 * CWIsZizaridInDock first; the end of launch then builds the track item and shows the icon if the
 * mode wants one. From there notifications drive it: speaker changes swap the image, and a mode
 * change shows or removes the icon or asks the application to quit. willTerminate takes the icon
 * down and starts the relauncher only if m_isRelaunching is still set.
 */
#include "app/CWStatusItemController.h"

#include "app/CWMetadataMenuItemViewController.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "riravever/RRStatusItemImage.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "virirez/FNAppController.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"
#include "virirez/FNRelauncher.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// False until appLaunching has read the stored mode, so earlier readers see an ordinary
// application.
bool CWIsZizaridInDock = false;

namespace {

// The tray's two images by their names in the icon theme (installed into hicolor), else drawn from
// the shapes built into the program, which is how an uninstalled build shows them. No dash before
// "-symbolic": the theme's lookup strips a missing name back to its last dash, and an installed
// older version would then answer with the full-colour application icon for both states.
const QString kStatusItemIdleImage = QStringLiteral("com.rizudoza.Zizarid.StatusItem-symbolic");
const QString kStatusItemTransmittingImage = QStringLiteral("com.rizudoza.Zizarid.StatusItemTransmitting-symbolic");

// The resource file carries the same name as the theme icon: idle falls back to
// ":/zizarid/icons/com.rizudoza.Zizarid.StatusItem-symbolic.svg".
QIcon statusItemImage(bool transmitting)
{
    const QString name = transmitting ? kStatusItemTransmittingImage : kStatusItemIdleImage;
    return RRStatusItemImage(name, QStringLiteral(":/zizarid/icons/%1.svg").arg(name));
}

// Searches depth first through submenus, so an action several levels down counts too, as does the
// entry that opens a submenu. A null menu, or a sender that is null or not a QAction, gives false.
bool isInMenu(QObject *sender, QMenu *menu)
{
    auto *action = qobject_cast<QAction *>(sender);
    if (!action || !menu)
        return false;
    for (QAction *item : menu->actions()) {
        if (item == action)
            return true;
        if (item->menu() && isInMenu(sender, item->menu()))
            return true;
    }
    return false;
}

} // namespace

CWStatusItemController::CWStatusItemController() : CWStatusItemController(Environment{}) {}

// Fills only the functions the caller left empty, so one can be replaced and the others kept; the
// rest of the class calls them without checking. The two paths may stay empty and are resolved in
// startRelauncher.
CWStatusItemController::CWStatusItemController(Environment environment) : m_environment(std::move(environment))
{
    if (!m_environment.trayAvailable)
        m_environment.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!m_environment.requestTermination)
        m_environment.requestTermination = [] {
            if (auto *controller = FNAppController::sharedController())
                controller->terminate();
        };
    if (!m_environment.isTransmitting)
        m_environment.isTransmitting = [] {
            // Looked up at each call rather than captured, so the controller may be built before
            // the cabinet exists; until then the answer is idle.
            auto *controller = CWAppController::sharedController();
            const auto cabinet = controller ? controller->speakerCabinet() : nullptr;
            return cabinet && cabinet->isTransmittingToSpeakers();
        };
    // Speakers change state on the main thread or elsewhere; the icon follows on the main thread.
    for (const QString &name : {CWSpeakerDidChangeStateNotification, CWSpeakerCabinetDidRemoveSpeakerNotification})
        NotificationCenter::defaultCenter().addObserver(this, name, nullptr, [this](const Notification &) {
            // Queued even from the main thread, so the state is read after the posting code has
            // returned to the event loop. A call still waiting when the controller is destroyed is
            // dropped with it.
            QMetaObject::invokeMethod(this, [this] { updateStatusItemImage(); }, Qt::QueuedConnection);
        });
}

CWStatusItemController::~CWStatusItemController()
{
    // The handlers capture this, so they must not outlive the controller.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (m_metadataController)
        m_metadataController->setMenu(nullptr);
}

void CWStatusItemController::appLaunching()
{
    // Read from the stored preferences themselves: nothing else of the application exists yet.
    const auto location = UserDefaults::standardUserDefaults().integerForKey(QStringLiteral("appIconLocation"));
    // An unset preference holds no value and takes the else branch, just as modes 0 and 1 do.
    if (location && *location == CWPreferences::MenuBarOnly)
        CWIsZizaridInDock = true;
    else
        transformToDockApp();
}

bool CWStatusItemController::transformToDockApp()
{
    // An ordinary application here: its windows get taskbar entries and the application stays
    // when its last window closes only while the tray holds it.
    CWIsZizaridInDock = false;
    return true;
}

void CWStatusItemController::showStatusItemIfNecessaryWithMetadataProvider(CWSpeakerMetadataProvider *provider)
{
    // Made before showStatusItem runs, which attaches it to the menu when it creates the icon.
    m_metadataController = std::make_unique<CWMetadataMenuItemViewController>(provider);
    // Without this guard a second call would register the handler again and each mode change would
    // be handled twice.
    if (!m_observing) {
        NotificationCenter::defaultCenter().addObserver(this, CWPreferencesAppIconLocationDidChangeNotification,
                                                        &CWPreferences::sharedPrefs(), [this](const Notification &n) {
                                                            appIconLocationDidChange(
                                                                n.userInfo.value(CWPreferencesAppIconLocationOldUserInfoKey).toLongLong());
                                                        });
        m_observing = true;
    }
    // Mode 1 gets an icon only when the process has no taskbar entry; otherwise the user would
    // have neither to reach it by.
    const qint64 mode = CWPreferences::sharedPrefs().appIconLocation();
    if (mode == CWPreferences::DockAndMenuBar || mode == CWPreferences::MenuBarOnly
        || (mode == CWPreferences::DockOnly && CWIsZizaridInDock))
        showStatusItem();
}

void CWStatusItemController::registerAlert(const QString &message, const QString &informative)
{
    FNErrorWindow::registerAlertWithMessage(message, informative);
}

// Creates the icon at most once, then judges the outcome. A call while the icon exists skips the
// creation but still goes through the alert checks.
void CWStatusItemController::showStatusItem()
{
    const qint64 mode = CWPreferences::sharedPrefs().appIconLocation();
    if (!m_statusItem && m_environment.trayAvailable()) {
        // Recorded together with the image, because updateStatusItemImage compares against it and
        // would skip a needed change if the two disagreed.
        m_showsTransmitting = m_environment.isTransmitting();
        m_statusItem = std::make_unique<QSystemTrayIcon>(statusItemImage(m_showsTransmitting));
        m_statusItem->setToolTip(QStringLiteral("Zizarid"));
        if (m_statusItemMenu) {
            for (QAction *item : m_statusItemMenu->actions()) {
                const QString title = item->text();
                // Accepts the single ellipsis character or three dots and swaps only the word, so
                // "Preferences..." becomes "Settings...". The first match ends the search.
                if (title == QStringLiteral("Preferences…") || title == QStringLiteral("Preferences...")) {
                    item->setText(QString(title).replace(QStringLiteral("Preferences"), QStringLiteral("Settings")));
                    break;
                }
            }
            // The tray icon does not take ownership of the menu, which has to be kept alive
            // elsewhere.
            m_statusItem->setContextMenu(m_statusItemMenu);
        }
        // A click opens the menu too, as it does on panels that show menus on the primary button.
        QObject::connect(m_statusItem.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is the plain click; the context click is served by setContextMenu. The menu
            // is checked at click time because the QPointer turns null once the menu is deleted.
            if (reason == QSystemTrayIcon::Trigger && m_statusItemMenu)
                m_statusItemMenu->popup(QCursor::pos());
        });
        m_statusItem->show();
        FN_DEBUG_LOG(QStringLiteral("Application"), "Status item shown in the tray");
        if (m_metadataController)
            m_metadataController->setMenu(m_statusItemMenu);
    }
    if (m_statusItem) {
        if (mode == CWPreferences::DockOnly && CWIsZizaridInDock)
            registerAlert(QObject::tr("Zizarid could not be added to the Dock."),
                          QObject::tr("There was an error adding Zizarid to the Dock. Instead, Zizarid will display an icon in the "
                                      "main menu bar.\nYou may want quit Zizarid and try launching again."));
    } else if (mode != CWPreferences::MenuBarOnly && CWIsZizaridInDock) {
        // No tray was available and there is no taskbar entry either, though mode 0 or 1 wanted
        // one.
        registerAlert(QObject::tr("Zizarid could not be added to the Dock or menu bar."),
                      QObject::tr("There was an error adding Zizarid to the Dock and to the main menu bar.\nPlease try quitting "
                                  "Zizarid and launching again."));
    } else {
        // Either mode 2 wanted just the tray, or the taskbar entry exists and only the icon is
        // missing.
        registerAlert(QObject::tr("Zizarid could not be added to the menu bar."),
                      QObject::tr("There was an error adding Zizarid to the main menu bar.\nPlease try quitting Zizarid and "
                                  "launching again."));
    }
}

// Without an icon there is nothing to update, since showStatusItem asks for the state afresh when
// it makes one. An unchanged state returns early, so many notifications in a row set the icon only
// on a real change.
void CWStatusItemController::updateStatusItemImage()
{
    const bool transmitting = m_environment.isTransmitting();
    if (!m_statusItem || transmitting == m_showsTransmitting)
        return;
    m_showsTransmitting = transmitting;
    m_statusItem->setIcon(statusItemImage(transmitting));
}

// Detaches the menu and destroys the icon, but leaves the menu itself for a later showStatusItem.
// Calling it with no icon does nothing, so willTerminate can call it in every mode.
void CWStatusItemController::removeStatusItemIfNecessary()
{
    if (!m_statusItem)
        return;
    if (m_metadataController)
        m_metadataController->setMenu(nullptr);
    m_statusItem->hide();
    m_statusItem->setContextMenu(nullptr);
    m_statusItem.reset();
}

// The preference already holds the new mode. With a taskbar entry present, 1 to 0 adds the icon, 0
// to 1 removes it, and 0 to 2 relaunches; 2 to 0 or 1 goes through the delayed step.
void CWStatusItemController::appIconLocationDidChange(qint64 oldMode)
{
    const qint64 mode = CWPreferences::sharedPrefs().appIconLocation();
    const bool hasDockIcon = !CWIsZizaridInDock;
    const bool toDockMode = mode == CWPreferences::DockAndMenuBar || mode == CWPreferences::DockOnly;
    if (oldMode == CWPreferences::DockOnly && hasDockIcon) {
        showStatusItem();
        // A change from 1 to 2 goes on to the relaunch below, with the icon already shown.
        if (mode != CWPreferences::MenuBarOnly)
            return;
    } else if (toDockMode && oldMode == CWPreferences::MenuBarOnly) {
        // From 2 to 1 the icon has to go; from 2 to 0 it stays.
        const bool removeStatusItem = mode == CWPreferences::DockOnly;
        QTimer::singleShot(100, this, [this, removeStatusItem] { crappyWorkaroundStep1(removeStatusItem); });
        return;
    } else if (toDockMode && oldMode == CWPreferences::DockAndMenuBar && hasDockIcon) {
        removeStatusItemIfNecessary();
        return;
    }
    if (mode == CWPreferences::MenuBarOnly) {
        // The taskbar entry goes only with a new process.
        m_isRelaunching = true;
        // The flag is set before this request, so a willTerminate reached from within it already
        // finds the relaunch wanted.
        m_environment.requestTermination();
    }
}

// The taskbar entry comes first and the icon goes only after that succeeded, so the application
// keeps at least one place on the desktop.
void CWStatusItemController::crappyWorkaroundStep1(bool removeStatusItem)
{
    if (!transformToDockApp()) {
        if (auto *window = qApp ? QApplication::activeWindow() : nullptr)
            window->activateWindow();
        registerAlert(QObject::tr("Zizarid could not be added to the Dock."),
                      QObject::tr("There was an error adding Zizarid to the Dock\n\nPlease try quitting Zizarid and launching again."));
        return;
    }
    if (removeStatusItem)
        removeStatusItemIfNecessary();
}

void CWStatusItemController::setAnimatedWindow(QWidget *window)
{
    // Not owned: the QPointer clears itself when the window is deleted.
    m_animatedWindow = window;
}

// Plays no animation; the window is only remembered for prepareForMenuItemAction.
void CWStatusItemController::animateWindowIfNecessary(QWidget *window)
{
    setAnimatedWindow(window);
}

void CWStatusItemController::prepareForMenuItemAction(QObject *sender)
{
    // Only actions from the tray menu bring the window forward; those from other menus leave the
    // window order alone.
    if (!isInMenu(sender, m_statusItemMenu))
        return;
    if (m_animatedWindow) {
        m_animatedWindow->raise();
        m_animatedWindow->activateWindow();
    }
}

void CWStatusItemController::enable()
{
    if (m_statusItemMenu)
        m_statusItemMenu->setEnabled(true);
}

void CWStatusItemController::disable()
{
    if (m_statusItemMenu)
        m_statusItemMenu->setEnabled(false);
}

// The icon is removed before the relauncher starts, so the old process does not leave its icon
// beside the new one's. After cancelRelaunch this is a plain quit.
void CWStatusItemController::willTerminate()
{
    setAnimatedWindow(nullptr);
    removeStatusItemIfNecessary();
    if (m_isRelaunching)
        startRelauncher();
}

void CWStatusItemController::startRelauncher()
{
    const QString relauncher =
        m_environment.relauncherPath.isEmpty() ? FNRelauncherPath(QStringLiteral("zizarid")) : m_environment.relauncherPath;
    const QString application =
        m_environment.applicationPath.isEmpty() ? QCoreApplication::applicationFilePath() : m_environment.applicationPath;
    // Without an executable relauncher the relaunch is logged and dropped, and the quit goes on.
    if (relauncher.isEmpty() || !QFileInfo(relauncher).isExecutable()) {
        FNLogError(QStringLiteral("Missing Relauncher Executable"));
        return;
    }
    FNStartRelauncher(relauncher, application);
}
