/*
 * Makes the application's windows and its status item on first use, keeps them, and passes on to
 * them what the controller reports. Updates for the main window are dropped while it does not
 * exist, whereas track, artwork and metadata updates also go to the status item's controller,
 * which is created by the first of them if need be. Menu commands run the other way: they look up
 * the shared controller when triggered, or open one of the windows kept here.
 */
#include "SVSApplicationWindows.h"

#include "Glue/SVSAppController.h"
#include "SVSApplicationPolicies.h"
#include "SVSHotkeyController.h"
#include "SVSPreferencesWindow.h"
#include "SVSStatusItemController.h"
#include "mainwindow/SVSMainWindowController.h"

#include "dizevozov/GWWindowController.h"
#include "dizevozov/SVAboutBox.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

namespace {
// The program's own name, whatever name the process was given.
const QString kApplicationName = QStringLiteral("Davudov Ovuraruza");
} // namespace

SVSApplicationWindows::SVSApplicationWindows() = default;

SVSApplicationWindows::~SVSApplicationWindows() = default;

// The configuration is not checked here, so the answer is true whatever it holds. A second call
// replaces the earlier tour.
bool SVSApplicationWindows::makeTourWindow(const QString &jsonConfig)
{
    // The pages are built in beside the configuration, under the application's resource prefix.
    m_tour = std::make_unique<GWWindowController>(jsonConfig, QStringLiteral(":/ZizaridServer"));
    return true;
}

void SVSApplicationWindows::beginTour(std::function<void()> completion)
{
    // Without a tour the completion runs at once, so what the caller has waiting behind it still
    // happens. An empty function is tested for first, since calling one throws.
    if (m_tour)
        m_tour->beginTourWithCompletion(std::move(completion));
    else if (completion)
        completion();
}

// ---- Main window ----

void SVSApplicationWindows::setMainWindowDelegate(std::shared_ptr<SVSMainWindowDelegate> delegate)
{
    // Takes effect only for a main window made afterwards; an existing one keeps the delegate it
    // was constructed with.
    m_mainWindowDelegate = std::move(delegate);
}

void SVSApplicationWindows::showMainWindow(bool withStatusItem)
{
    if (!m_mainWindow) {
        // A delegate set beforehand wins, and the shared controller's is only the fallback. With
        // neither, nothing is shown and nothing is stored, so a later call tries again.
        if (!m_mainWindowDelegate && SVSAppController::sharedController())
            m_mainWindowDelegate = SVSMainWindowDelegateForController(*SVSAppController::sharedController());
        if (!m_mainWindowDelegate)
            return;
        m_mainWindow = std::make_unique<SVSMainWindowController>(m_mainWindowDelegate);
    }
    // Set on every call and before showing, so a window that already exists also learns whether
    // there is a status item now.
    m_mainWindow->setStatusItem(withStatusItem);
    m_mainWindow->showWindow();
}

bool SVSApplicationWindows::isMainWindowVisible() const
{
    // A window that was never made counts as not visible, and asking does not create it.
    return m_mainWindow && m_mainWindow->window()->isVisible();
}

void SVSApplicationWindows::closeMainWindow()
{
    // Only the window is closed; m_mainWindow stays, so the next showMainWindow() uses the same
    // controller.
    if (m_mainWindow)
        m_mainWindow->window()->close();
}

// What the controller tells a window that is not there yet goes nowhere: it reads everything
// again when it is made.
#define SVS_TO_MAIN_WINDOW(call)                                                                   \
    do {                                                                                           \
        if (m_mainWindow)                                                                          \
            m_mainWindow->call;                                                                    \
    } while (false)

void SVSApplicationWindows::setMainWindowStatusItem(bool hasStatusItem) { SVS_TO_MAIN_WINDOW(setStatusItem(hasStatusItem)); }
void SVSApplicationWindows::updateInterface() { SVS_TO_MAIN_WINDOW(updateInterface()); }
void SVSApplicationWindows::updateVolume() { SVS_TO_MAIN_WINDOW(updateVolume()); }
void SVSApplicationWindows::setMuted(bool muted) { SVS_TO_MAIN_WINDOW(setMuted(muted)); }
void SVSApplicationWindows::connectionPeerNameDidChange() { SVS_TO_MAIN_WINDOW(connectionPeerNameDidChange()); }
void SVSApplicationWindows::updateRemoteSpeakers() { SVS_TO_MAIN_WINDOW(updateRemoteSpeakers()); }
void SVSApplicationWindows::mainWindowApplicationWillTerminate() { SVS_TO_MAIN_WINDOW(applicationWillTerminate()); }


// ---- Main window and status item: both show what plays ----

void SVSApplicationWindows::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    SVS_TO_MAIN_WINDOW(setTrackInfo(trackInfo));
    // Unlike the macro, statusItemController() creates its target, so the status item's controller
    // has the track even when showStatusItem() has not been called yet. The same holds for the
    // artwork and metadata below.
    statusItemController().setTrackInfo(trackInfo);
}

void SVSApplicationWindows::setArtwork(const QImage &image)
{
    SVS_TO_MAIN_WINDOW(setArtwork(image));
    statusItemController().setTrackImage(image);
}

void SVSApplicationWindows::updateZizaridMetadata(const SVSSenderMetadata &metadata)
{
    SVS_TO_MAIN_WINDOW(updateZizaridMetadata(metadata));
    statusItemController().updateZizaridMetadata(metadata);
}

void SVSApplicationWindows::clearMetadata()
{
    SVS_TO_MAIN_WINDOW(clearMetadata());
    statusItemController().clearMetadata();
}

#undef SVS_TO_MAIN_WINDOW

// ---- Status item ----

SVSStatusItemController &SVSApplicationWindows::statusItemController()
{
    // The whole menu is built once, together with the controller that owns the status item; later
    // calls only return it.
    if (!m_statusItemController) {
        m_statusItemController = std::make_unique<SVSStatusItemController>();
        QMenu *menu = m_statusItemController->menu();
        SVSStatusItemController *status = m_statusItemController.get();
        // The application's commands, titled, enabled and checked by the controller each time the
        // menu opens.
        const auto command = [menu, status](const QString &title, const QString &action, void (SVSAppController::*run)()) {
            // Adds a row that runs a controller method. The action's name is stored as the object
            // name, which the aboutToShow handler below uses to pick the rows to validate.
            QAction *item = menu->addAction(title);
            item->setObjectName(action);
            QObject::connect(item, &QAction::triggered, menu, [status, item, run] {
                // The status item is prepared before the command runs. The controller is looked up
                // only now, so the menu can be built before there is one, and without one the
                // command does nothing.
                status->prepareForMenuItemAction(item);
                if (auto *controller = SVSAppController::sharedController())
                    (controller->*run)();
            });
        };
        menu->addSeparator();
        command(QCoreApplication::translate("SVSApplicationWindows", "Receive Audio"), SVSAppController::kReceiveButtonAction,
                &SVSAppController::receiveButtonAction);
        command(QCoreApplication::translate("SVSApplicationWindows", "Show Window"), SVSAppController::kToggleMainWindowAction,
                &SVSAppController::toggleMainWindow);
        command(QCoreApplication::translate("SVSApplicationWindows", "Mute"), SVSAppController::kMuteAction,
                &SVSAppController::mute);
        // Rows without an object name, such as the separators, Preferences and Quit, are skipped,
        // so the controller is not asked about them.
        QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] {
            if (auto *controller = SVSAppController::sharedController())
                for (QAction *item : menu->actions())
                    if (!item->objectName().isEmpty())
                        controller->validateMenuItem(item);
        });
        // Windows of this object's own: the controller has nothing to add to them.
        const auto window = [this, menu, status](const QString &title, const QString &action, void (SVSApplicationWindows::*show)()) {
            // The same kind of row as above, but it calls a method of this object and therefore
            // works without a controller.
            QAction *item = menu->addAction(title);
            item->setObjectName(action);
            QObject::connect(item, &QAction::triggered, menu, [this, status, item, show] {
                status->prepareForMenuItemAction(item);
                (this->*show)();
            });
        };
        window(QCoreApplication::translate("SVSApplicationWindows", "About %1").arg(kApplicationName), QStringLiteral("showAbout:"),
               &SVSApplicationWindows::showAbout);
        // The help rows in the order the application's policies give them: the tour joins the help.
        const SVSHelpMenuItem help{QCoreApplication::translate("SVSApplicationWindows", "Help"), QStringLiteral("showHelp:")};
        // With Help as the only item there are no release notes, so the policy inserts the tour in
        // front of the last item, at index 1 - 1 = 0, and the rows come out as Tour, Help.
        for (const SVSHelpMenuItem &item : SVSApplicationPolicies::helpMenuItems({help})) {
            // The tour belongs to the controller, so its row is made with command. Help must match
            // in both title and action, and a row that is neither is left out, so a new policy
            // item needs its own branch here.
            if (item.action == SVSAppController::kShowTourWindowAction)
                command(item.title, item.action, &SVSAppController::showTourWindow);
            else if (item == help)
                window(item.title, item.action, &SVSApplicationWindows::showHelp);
        }
        menu->addSeparator();
        // Gets no object name, which keeps it out of the validation when the menu opens.
        QAction *preferences = menu->addAction(QStringLiteral("Preferences…"));
        QObject::connect(preferences, &QAction::triggered, menu, [this, status, preferences] {
            status->prepareForMenuItemAction(preferences);
            showPreferencesWindow();
        });
        QAction *quit = menu->addAction(QCoreApplication::translate("SVSApplicationWindows", "Quit %1")
                                            .arg(QCoreApplication::applicationName()));
        QObject::connect(quit, &QAction::triggered, menu, [] {
            if (auto *controller = SVSAppController::sharedController())
                controller->terminate();
        });
    }
    return *m_statusItemController;
}

void SVSApplicationWindows::showStatusItem()
{
    statusItemController().showStatusItem();
}

void SVSApplicationWindows::removeStatusItemIfNecessary()
{
    // Tests the member and does not call statusItemController(), which would build the controller
    // and its menu only to remove the item.
    if (m_statusItemController)
        m_statusItemController->removeStatusItemIfNecessary();
}

void SVSApplicationWindows::updateStatus()
{
    // Creates the status item's controller when there is none yet, as showStatusItem() does.
    statusItemController().updateStatus();
}

// ---- About and help ----

void SVSApplicationWindows::showAbout()
{
    // Built on the first request and reused after that.
    if (!m_about)
        m_about = SVMakeAboutBox(kApplicationName, QStringLiteral(ZIZARID_VERSION),
                                 QCoreApplication::translate("SVSApplicationWindows",
                                                             "Receives AirPlay audio and plays it on the computer's outputs."),
                                 {QStringLiteral("Qt 6"), QStringLiteral("OpenSSL 3"), QStringLiteral("libsodium"), QStringLiteral("GMP"),
                                  QStringLiteral("FFmpeg's libavcodec"), QStringLiteral("Avahi"),
                                  QStringLiteral("PulseAudio's client library"), QStringLiteral("libsoxr"),
                                  QStringLiteral("libsecret"), QStringLiteral("libplist")});
    m_about->show();
    // show() alone does not bring forward a box that is already open behind other windows.
    m_about->raise();
    m_about->activateWindow();
}

void SVSApplicationWindows::showHelp()
{
    if (!m_help) {
        // The user's guide built into the program: what a user does with it, not how it is built.
        QFile file(QStringLiteral(":/ZizaridServer/help/help.html"));
        // If the resource cannot be opened the text is empty, and the window still opens with a
        // blank page.
        const QString text = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        m_help = std::make_unique<QWidget>();
        m_help->setWindowTitle(QCoreApplication::translate("SVSApplicationWindows", "%1 Help").arg(kApplicationName));
        // The page and the layout are children of m_help and are deleted with it.
        auto *page = new QTextBrowser(m_help.get());
        // External links go to the desktop's browser; without this the text browser would try to
        // load them itself.
        page->setOpenExternalLinks(true);
        page->setHtml(text);
        auto *layout = new QVBoxLayout(m_help.get());
        // No margins, so the page fills the window to its edges.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(page);
        m_help->resize(640, 560);
    }
    m_help->show();
    m_help->raise();
    m_help->activateWindow();
}

void SVSApplicationWindows::enableSpeakerEditing(bool enabled)
{
    // Reaches only a window that exists; the flag is not stored here for one made later.
    if (m_preferencesWindow)
        m_preferencesWindow->enableSpeakerEditing(enabled);
}

void SVSApplicationWindows::showPreferencesWindow()
{
    if (!m_preferencesWindow) {
        // Filled in only when the window is first made. The functions below hold plain pointers to
        // the controller and its hot keys, so both must live for as long as the window may call
        // them.
        SVSPreferencesWindow::Environment environment;
        if (auto *controller = SVSAppController::sharedController()) {
            environment.preferences = &controller->preferences();
            // The recorders set the running hot keys, which are stored at once as well as at quit.
            if (SVSHotkeyController *hotKeys = controller->hotKeyController()) {
                // Reads the running combination for a recorder's name. The four names must agree
                // with those in the setter below; an unknown one gives an empty sequence.
                environment.hotkeyCombo = [hotKeys](const QString &name) {
                    if (name == QLatin1String("showHide"))
                        return hotKeys->hotkeyComboShowHide().keySequence();
                    if (name == QLatin1String("playPause"))
                        return hotKeys->hotkeyComboPlayPause().keySequence();
                    if (name == QLatin1String("next"))
                        return hotKeys->hotkeyComboNext().keySequence();
                    if (name == QLatin1String("prev"))
                        return hotKeys->hotkeyComboPrev().keySequence();
                    return QKeySequence();
                };
                // Changes one running hot key, then stores them all.
                environment.setHotkeyCombo = [controller, hotKeys](const QString &name, const QKeySequence &sequence) {
                    const FNHotKeyCombo combo(sequence);
                    if (name == QLatin1String("showHide"))
                        hotKeys->setHotkeyComboShowHit(combo);
                    else if (name == QLatin1String("playPause"))
                        hotKeys->setHotkeyComboPlayPause(combo);
                    else if (name == QLatin1String("next"))
                        hotKeys->setHotkeyComboNext(combo);
                    else if (name == QLatin1String("prev"))
                        hotKeys->setHotkeyComboPrev(combo);
                    // Comes after the setters because plistRepresentation() is taken from the
                    // running hot keys; stored earlier, it would still describe the old
                    // combination.
                    controller->preferences().setHotKeyControllerRepresentation(hotKeys->plistRepresentation());
                };
            }
        }
        m_preferencesWindow = std::make_unique<SVSPreferencesWindow>(environment);
    }
    // Runs on each call, so a repeated request shows the existing window again.
    m_preferencesWindow->showWindow();
}
