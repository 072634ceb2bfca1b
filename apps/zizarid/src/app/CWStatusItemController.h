#pragma once
/// The status item in the desktop's tray and the application's place on the desktop: with a
/// taskbar entry and a tray icon (mode 0), a taskbar entry only (1), or the tray icon only (2),
/// as the preference `appIconLocation` says. It shows and removes the tray icon, switches modes
/// while running (leaving the tray-only mode at once, entering it by quitting and relaunching),
/// and starts the relauncher at quit. Its icon is the theme's symbolic one, in two states: idle,
/// and transmitting while any speaker but the computer's own plays. Main thread.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class CWMetadataMenuItemViewController;
class CWSpeakerMetadataProvider;
class QSystemTrayIcon;
struct Notification;

/// Set at start when the process stays without a taskbar entry (mode 2); cleared whenever it is
/// made an ordinary application. It means the process runs without a taskbar entry.
extern bool CWIsZizaridInDock;

class CWStatusItemController : public QObject
{
public:
    /// Seams for the desktop: whether a tray can show an icon, how the application is asked to
    /// quit, whether it transmits, and where the relauncher is.
    struct Environment
    {
        std::function<bool()> trayAvailable;
        std::function<void()> requestTermination;
        /// Asked whenever a speaker changes state; empty: the application's cabinet answers.
        std::function<bool()> isTransmitting;
        /// The relauncher program; empty: the "Relauncher" beside the application's binary, else
        /// the installed one in ../libexec/zizarid/ from it.
        QString relauncherPath;
        /// The program the relauncher starts again; empty: this process's binary.
        QString applicationPath;
    };

    CWStatusItemController();
    explicit CWStatusItemController(Environment environment);
    ~CWStatusItemController() override;

    /// Before the application object exists: reads `appIconLocation` from the stored preferences;
    /// mode 2 keeps the process off the taskbar, any other makes it an ordinary application.
    static void appLaunching();
    /// Makes the process an ordinary application with a taskbar entry; answers whether it worked.
    static bool transformToDockApp();

    void setStatusItemMenu(QMenu *menu) { m_statusItemMenu = menu; }
    QMenu *statusItemMenu() const { return m_statusItemMenu; }
    QSystemTrayIcon *statusItem() const { return m_statusItem.get(); }
    /// Whether the icon shows the transmitting state.
    bool showsTransmitting() const { return m_showsTransmitting; }
    CWMetadataMenuItemViewController *metadataMenuItemViewController() const { return m_metadataController.get(); }

    /// The end of launch: the track item over the provider, the mode's changes followed, the tray
    /// icon shown for modes 0 and 2 (and 1 while the process has no taskbar entry).
    virtual void showStatusItemIfNecessaryWithMetadataProvider(CWSpeakerMetadataProvider *provider);
    virtual void showStatusItem();
    virtual void removeStatusItemIfNecessary();
    /// A change of `appIconLocation` from `oldMode` to the stored one.
    virtual void appIconLocationDidChange(qint64 oldMode);
    /// The delayed half of leaving the tray-only mode.
    void crappyWorkaroundStep1(bool removeStatusItem);

    virtual void setAnimatedWindow(QWidget *window);
    virtual void animateWindowIfNecessary(QWidget *window);
    QWidget *animatedWindow() const { return m_animatedWindow; }
    virtual void prepareForMenuItemAction(QObject *sender);

    virtual bool isRelaunching() const { return m_isRelaunching; }
    virtual void cancelRelaunch() { m_isRelaunching = false; }
    virtual void enable();
    virtual void disable();
    virtual void themeDidChange() {}
    /// Drops the window and the tray icon; starts the relauncher when a relaunch was asked for.
    virtual void willTerminate();

private:
    void registerAlert(const QString &message, const QString &informative);
    void updateStatusItemImage();
    void startRelauncher();

    Environment m_environment;
    QPointer<QMenu> m_statusItemMenu;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<CWMetadataMenuItemViewController> m_metadataController;
    QPointer<QWidget> m_animatedWindow;
    bool m_isRelaunching = false;
    bool m_observing = false;
    bool m_showsTransmitting = false;
};
