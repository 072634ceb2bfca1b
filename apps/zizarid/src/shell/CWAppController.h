#pragma once
/// The sending application's controller: the one running instance, the phases of launch and quit,
/// the audio board it owns, the windows it keeps, and the menus and actions of the application.
///
/// What the engine and the speakers reach (the shared controller, the local name, the cabinet,
/// the permissions manager, the general preferences page) is built with the shell; the rest (the
/// phases, the menus, the actions), which drives the audio side and the widgets, is built with the
/// application (apps/zizarid/src/app), so programs that only use the accessors link it too.

#include "deriviru/LMKAudioSourceMenuDelegate.h"
#include "virirez/FNAppController.h"

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CWAppWindows;
class CWAudioBoardInterface;
class CWAudioTarget;
class CWPermissionsManager;
class CWSpeaker;
class CWSpeakerCabinetInterface;
class CWStatusItemController;
class FNApplicationReference;
class LMKAudioSourceMenu;
class QAction;
class QMenu;
class QObject;
class QWidget;

class CWAppController : public FNAppController, public LMKAudioSourceMenuDelegate
{
public:
    /// Reads the computer's name as users know it (slow: runs on a background thread).
    using HostNameReader = std::function<QString()>;
    /// Opens a page of the preferences window ("general", …).
    using PreferencesPaneOpener = std::function<void(const QString &pane)>;
    /// Makes the audio board from its stored representation (none: a fresh board); may throw.
    using BoardFactory = std::function<std::shared_ptr<CWAudioBoardInterface>(const std::optional<QVariantMap> &)>;

    /// Becomes the running controller; there is one at a time. Main thread.
    explicit CWAppController(HostNameReader hostNameReader = {});
    ~CWAppController() override;
    CWAppController(const CWAppController &) = delete;
    CWAppController &operator=(const CWAppController &) = delete;

    /// The running controller, or nullptr when there is none.
    static CWAppController *sharedController();

    /// The name receivers show for this computer: empty until launch has finished, then
    /// "Zizarid" until the host's name has been read. Any thread.
    QString localAirplayName() const;
    void setLocalAirplayName(const QString &name);
    /// The end of launch: "Zizarid" now, then, from a background thread, the host's name when it
    /// is present and not empty. Main thread.
    void beginLocalAirplayNameLookup();

    /// The speaker cabinet (none before the audio board made it). Main thread.
    std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const;
    /// The audio board hands its cabinet over when it has made it (nullptr when it goes).
    void setSpeakerCabinet(std::shared_ptr<CWSpeakerCabinetInterface> cabinet);

    CWPermissionsManager *permissionsManager() const;

    /// Opens the general page of the preferences window. Main thread.
    void showGeneralPreferences();
    /// The preferences window installs how it is opened.
    void setPreferencesPaneOpener(PreferencesPaneOpener opener);

    /// The name of this computer as users know it: the pretty host name, else the host name.
    static QString defaultHostName();
    /// The same, with the pretty host name taken from the machine-info file at `machineInfoPath`.
    static QString defaultHostName(const QString &machineInfoPath);

    // ---- Built with the application ----

    /// What the controller is made with before launch (main installs the real ones; tests fakes).
    void setBoardFactory(BoardFactory factory);
    /// The windows (tour, speaker window, effects, options, preferences, permissions); by default
    /// none exists and the chain goes on at once.
    void setWindows(std::unique_ptr<CWAppWindows> windows);
    CWAppWindows &windows() const;
    void setStatusItemController(std::unique_ptr<CWStatusItemController> controller);
    /// How the presets are saved at quit (by default the shared presets list writes its file).
    void setPresetsSaver(std::function<void()> saver) { m_presetsSaver = std::move(saver); }
    CWStatusItemController *statusItemController() const;

    std::shared_ptr<CWAudioBoardInterface> audioBoard() const;
    std::shared_ptr<CWSpeakerCabinetInterface> cabinetOfBoard() const;

    // Phases.
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    void applicationWillBeginWelcoming() override;
    void applicationDidFinishWelcoming() override;
    FNApplicationTerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    QList<std::shared_ptr<FNDebugger>> debuggers() const override;
    void willPerformFactoryReset() override;
    void lockUserInterface() override;
    void unlockUserInterface() override;
    void applicationThemeDidChange() override;

    /// A second launch, or the desktop asking for the application: answers whether the caller
    /// should do its usual (only when windows are visible).
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    /// A document handed to the application: only applications are taken (as the source).
    bool applicationOpenFile(const QString &path);
    static bool canOpenFile(const QString &path);
    void openFile(const QString &path);

    /// The tour window, when its configuration is there.
    void setupDizevozov();
    void loadEffectsWindow();

    // Menus.
    /// The speakers' items in speaker order (owned by the caller); "No Speakers Found" without any.
    QList<QAction *> speakersMenuItemsInDock(bool inDock, QObject *parent);
    /// A new menu: "Transmit To:", the speakers, a separator, "Disconnect All Speakers".
    QMenu *applicationDockMenu();
    /// Rebuilds the speakers menu, the status menu or the source submenu before it shows.
    void menuNeedsUpdate(QMenu *menu);
    /// Empties the menu and fills it with the sources the options list, the current one ticked
    /// (the source submenu; the speaker window's source pop-up, which leaves some out).
    void updateSourceMenu(QMenu *menu, const QList<std::shared_ptr<FNApplicationReference>> &excluding = {});
    /// Sets the item's enabled and checked state; answers whether it is enabled.
    bool validateMenuItem(QAction *item);
    /// The menus this controller serves (it owns none of them).
    void setMenus(QMenu *speakersMenu, QMenu *statusItemMenu, QMenu *selectSourceMenu, QAction *audioSourceMenuItem);
    QMenu *speakersMenu() const { return mSpeakersMenu; }
    /// "Zizarid": About, Settings… and Quit.
    QMenu *applicationMenu() const;
    /// The menus of the speaker window's menu bar, in their order: the application menu and the
    /// speakers menu (those built so far).
    QList<QMenu *> mainMenus() const;
    QMenu *statusItemMenu() const { return mStatusItemMenu; }
    QMenu *selectSourceMenu() const { return mSelectSourceMenu; }
    QAction *audioSourceMenuItem() const { return mAudioSourceMenuItem; }
    /// Builds the status menu (source item, source submenu, "Transmit To:", the window and
    /// volume items, "Quit Zizarid"), the application menu and the speakers menu, with this
    /// controller's actions. The speakers menu follows the cabinet's speakers from then on, so
    /// that its shortcuts reach the right speaker without the menu being opened. The caller
    /// deletes the menus.
    void buildMenus(QObject *owner);
    QVariantMap sourceMenuOptions() const { return m_sourceMenuOptions; }
    /// The capture library's source menu, made at will-finish-launching with this controller as
    /// its delegate; it keeps the recent applications.
    LMKAudioSourceMenu *sourceMenu() const { return m_sourceMenu.get(); }

    // Actions.
    void showZizarid(QObject *sender);
    void toggleMainWindow(QObject *sender);
    void toggleEffectsWindow(QObject *sender);
    void showSpeakerOptions(QObject *sender);
    void showPermissionsWindow(QObject *sender);
    void disconnectAllSpeakers(QObject *sender);
    void toggleLinkSystemVolume(QObject *sender);
    void speakerVolumeUp(QObject *sender);
    void speakerVolumeDown(QObject *sender);
    void speakerVolumeMute(QObject *sender);
    void showTourWindow(QObject *sender);
    void showAbout(QObject *sender);
    void showPrefs(QObject *sender);
    void showHelp(QObject *sender);
    void showApplicationSupport(QObject *sender);
    void checkForUpdate(QObject *sender);

    // Source menu choices.
    void sourceMenuDidSelectApplication(const QString &path) override;
    void sourceMenuDidSelectSpecialApplication(std::shared_ptr<FNApplicationReference> application,
                                               const QString &customName, const QIcon &customIcon) override;
    void sourceMenuDidSelectSystemAudio() override;
    void sourceMenuDidSelectAudioDevice(std::shared_ptr<LMKAudioDevice> device) override;
    /// Keeps the list as the recent applications ("sourcePopup").
    void sourceMenuDidUpdateRecents(const QVariantList &list) override;
    /// The kept list, when there is one, brought up to date.
    void sourceMenuWillLoadRecents(QVariantList &list) override;
    void setAudioTarget(std::shared_ptr<CWAudioTarget> target);
    /// The target's description, "<Select a source>" for an application target without an
    /// application, else "(Unknown)".
    static QString titleForTarget(const CWAudioTarget *target);

private:
    void setUpMainWindow();
    /// The speaker window stays off the taskbar while the application lives in the tray alone
    /// and the tray holds its icon; it is listed otherwise.
    void updateTaskbarEntry();
    void prepareForMenuItemAction(QObject *sender);
    void continueWelcoming();
    /// The source's target changed, whoever changed it: an application goes to the recents.
    void audioSourceDidChangeTarget();

    HostNameReader m_hostNameReader;
    mutable std::mutex m_nameMutex;
    QString m_localAirplayName;
    std::shared_ptr<CWSpeakerCabinetInterface> m_speakerCabinet;
    std::unique_ptr<CWPermissionsManager> m_permissionsManager;
    PreferencesPaneOpener m_preferencesPaneOpener;
    // Background work that finishes after the controller has gone finds this false.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QMenu *mSpeakersMenu = nullptr;
    QPointer<QMenu> mApplicationMenu; // the caller deletes it
    QMenu *mStatusItemMenu = nullptr;
    QMenu *mSelectSourceMenu = nullptr;
    QAction *mAudioSourceMenuItem = nullptr;
    std::unique_ptr<CWStatusItemController> mStatusItemController;
    std::shared_ptr<CWAudioBoardInterface> mAudioBoard;
    std::unique_ptr<CWAppWindows> mWindows;
    BoardFactory m_boardFactory;
    std::function<void()> m_presetsSaver;
    QVariantMap m_sourceMenuOptions;
    std::unique_ptr<LMKAudioSourceMenu> m_sourceMenu;
};
