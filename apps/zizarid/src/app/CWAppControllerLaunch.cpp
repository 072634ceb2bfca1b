// The application controller's life: launch in phases, the welcome chain, the board, quit and its
// order, reopen, documents, factory reset and the user-interface lock.

#include "shell/CWAppController.h"
#include "dizevozov/SVColors.h"
#include "virirez/FNAppThemeCenter.h"

#include "Cast/CXLog.h"
#include "app/CWAppWindows.h"
#include "app/CWAudioBoardInterface.h"
#include "app/CWStatusItemController.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "dorovirivev/CWKeychainAccess.h"
#include "shell/CWMainThread.h"
#include "shell/CWPermissionsManager.h"
#include "shell/CWPreferences.h"
#include "shell/SVPasswordPromptService.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"
#include "virirez/FNDesktopEntry.h"
#include "virirez/FNFileRef.h"
#include "virirez/FNLogError.h"
#include "zuruvur/NPDebugLogger.h"
#include "zuruvur/Zuruvur.h"

#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>

#include <exception>

namespace {
const QString kNetworkActivityChannel = QStringLiteral("Network Activity");

// Started in the tray-only mode, and still in it: the process has no taskbar entry of its own.
bool livesInTrayOnly()
{
    return CWIsZizaridInDock && CWPreferences::sharedPrefs().appIconLocation() == CWPreferences::MenuBarOnly;
}

QString exceptionText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}
} // namespace

CWAppController::CWAppController(HostNameReader hostNameReader)
    : m_hostNameReader(hostNameReader ? std::move(hostNameReader) : HostNameReader([] { return defaultHostName(); })),
      m_permissionsManager(std::make_unique<CWPermissionsManager>()),
      mWindows(std::make_unique<CWAppWindows>())
{
    CWAssertMainThread();
}

CWAppController::~CWAppController()
{
    CWAssertMainThread();
    NotificationCenter::defaultCenter().removeObserver(this);
    *m_alive = false;
    // Nothing the board and the windows do while they go finds this controller half gone.
    resignSharedController();
    // The board's speakers may still reach the controller while they go.
    if (mAudioBoard)
        mAudioBoard->setSourceTargetObserver({});
    mAudioBoard.reset();
    m_speakerCabinet.reset();
}

void CWAppController::setBoardFactory(BoardFactory factory)
{
    m_boardFactory = std::move(factory);
}

void CWAppController::setWindows(std::unique_ptr<CWAppWindows> windows)
{
    mWindows = windows ? std::move(windows) : std::make_unique<CWAppWindows>();
}

CWAppWindows &CWAppController::windows() const
{
    return *mWindows;
}

void CWAppController::setStatusItemController(std::unique_ptr<CWStatusItemController> controller)
{
    mStatusItemController = std::move(controller);
}

CWStatusItemController *CWAppController::statusItemController() const
{
    return mStatusItemController.get();
}

std::shared_ptr<CWAudioBoardInterface> CWAppController::audioBoard() const
{
    return mAudioBoard;
}

std::shared_ptr<CWSpeakerCabinetInterface> CWAppController::cabinetOfBoard() const
{
    return mAudioBoard ? mAudioBoard->speakerCabinet() : nullptr;
}

QList<std::shared_ptr<FNDebugger>> CWAppController::debuggers() const
{
    QList<std::shared_ptr<FNDebugger>> list = FNAppController::debuggers();
    for (const char *name : {"Zizarid", "Network Activity", "CWR", "Bonjour", "Rezirudaz", "Chromecast", "Vudoruza", "Vadedeza"})
        // Switching "Bonjour" on also opens the service browser.
        list << (QLatin1String(name) == CXDebugChannelName ? std::shared_ptr<FNDebugger>(CXDebugLogger::sharedLogger())
                 : QLatin1String(name) == NPBonjourChannel ? std::shared_ptr<FNDebugger>(NPDebugLogger::zuruvurLogger())
                                                           : FNDebugLogger::loggerWithName(QString::fromLatin1(name)));
    return list;
}

void CWAppController::applicationWillFinishLaunching()
{
    CWAssertMainThread();
    FNAppController::applicationWillFinishLaunching();
    m_sourceMenu = std::make_unique<LMKAudioSourceMenu>(this);
    // The source menu's sections are set at the end of launch; the built-in equaliser presets
    // are there for the effects from the start.
    LMEqualizer10NodePresets::registerGroupInfo();
    if (!LMEqualizer10NodePresets::loadNodePresetsIntoGroupWithName(LMEqualizer10NodePresets::kGroupName,
                                                                     LMEqualizer10NodePresets::kKeyPath))
        FN_DEBUG_LOG(FNApplicationChannel, "The built-in equaliser presets could not be loaded");
}

void CWAppController::applicationDidFinishLaunching()
{
    FNAppController::applicationDidFinishLaunching();
    // The application's own blue marks what is selected and focused, in light and dark themes.
    FNAppThemeCenter::sharedCenter().setAccentColors(SVColorAccentLightMode(), SVColorAccentDarkMode());
}

void CWAppController::setupDizevozov()
{
    // Set where nobody is there to go through the tour (test runs, unattended starts): without a
    // tour window the first launch goes straight on.
    if (qEnvironmentVariableIsSet("ZIZARID_SKIP_TOUR")) {
        FN_DEBUG_LOG(FNApplicationChannel, "Tour skipped (ZIZARID_SKIP_TOUR)");
        return;
    }
    if (const auto config = tourConfiguration(QStringLiteral(":/zizarid/Tour/config.json")))
        mWindows->makeTourWindow(*config);
}

void CWAppController::applicationWillBeginWelcoming()
{
    CWAssertMainThread();
    setupDizevozov();
    std::weak_ptr<bool> alive = m_alive;
    // Quitting closes the tour's window, which ends the tour: the welcome then stops there, and
    // nothing is built while the application goes away.
    auto goOn = [this, alive] {
        if (alive.lock() && !isTerminating())
            FNAppController::applicationWillBeginWelcoming();
    };
    if (launchCount() == 1) {
        mWindows->beginTour([this, alive, goOn] {
            if (alive.lock() && !isTerminating())
                mWindows->enforceRequiredPermissions(goOn);
        });
        return;
    }
    const bool launchedBefore = hasLaunchedThisVersionBefore();
    mWindows->enforceRequiredPermissions([this, alive, goOn, launchedBefore] {
        if (!alive.lock())
            return;
        if (!launchedBefore)
            mWindows->showReleaseNotes(QStringLiteral("launch-experience"));
        goOn();
    });
}

void CWAppController::applicationDidFinishWelcoming()
{
    CWAssertMainThread();
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    if (isUserInterfaceLocked())
        unlockUserInterface();

    // The board, from what the last quit stored; a representation it cannot take gives a fresh
    // board (the bad one is overwritten at the next quit).
    FN_ASSERT(m_boardFactory, "The controller needs a board factory before launch");
    try {
        mAudioBoard = m_boardFactory(prefs.audioBoardRepresentation());
    } catch (...) {
        FNLogError(QStringLiteral("The stored audio board could not be read, starting afresh: %1")
                       .arg(exceptionText(std::current_exception())));
        mAudioBoard = m_boardFactory(std::nullopt);
    }
    setSpeakerCabinet(mAudioBoard ? mAudioBoard->speakerCabinet() : nullptr);
    if (mAudioBoard) {
        // Every way a source is chosen (menus, a dropped file, a second launch, scripts, remote
        // control) ends in the source's target: the recents follow it there.
        std::weak_ptr<bool> alive = m_alive;
        mAudioBoard->setSourceTargetObserver([this, alive] {
            if (alive.lock())
                audioSourceDidChangeTarget();
        });
    }

    beginLocalAirplayNameLookup();
    setUpMainWindow();

    // Older preferences, once.
    if (!prefs.didImportVersion1Preferences()) {
        if (auto cabinet = speakerCabinet())
            cabinet->setLinksVolumeToSystem(prefs.version1LinkSystemVolume());
        const QString hijackTarget = prefs.version1HijackTarget();
        if (!hijackTarget.isEmpty() && QFileInfo::exists(hijackTarget) && mAudioBoard)
            mAudioBoard->setInitialSourceTarget(CWAudioSource::targetForFile(hijackTarget));
        prefs.setDidImportVersion1Preferences(true);
    }
    prefs.importVersion4PreferencesIfNecessary();

    m_sourceMenuOptions = {
        {LMKAudioSourceMenuSectionsKey,
         QStringList{LMKAudioSourceMenuSectionRunning, LMKAudioSourceMenuSectionRecents, LMKAudioSourceMenuSectionSystemAudio,
                     LMKAudioSourceMenuSectionSpecial, LMKAudioSourceMenuSectionAudioDevices}},
        {LMKAudioSourceMenuSubmenusKey, QStringList{LMKAudioSourceMenuSectionRunning, LMKAudioSourceMenuSectionSpecial}},
    };

    if (mStatusItemController)
        mStatusItemController->showStatusItemIfNecessaryWithMetadataProvider(mAudioBoard ? mAudioBoard->metadataProvider()
                                                                                         : nullptr);
    updateTaskbarEntry();
    if (livesInTrayOnly() && !(mStatusItemController && mStatusItemController->statusItem()) && !mWindows->hasVisibleWindows()) {
        // No tray took the icon: the window, listed on the taskbar, is the one way to the
        // application and out of it (its menu quits).
        mWindows->showSpeakerWindow();
    }
    NotificationCenter::defaultCenter().removeObserver(this, CWPreferencesAppIconLocationDidChangeNotification, nullptr);
    NotificationCenter::defaultCenter().addObserver(this, CWPreferencesAppIconLocationDidChangeNotification,
                                                    &CWPreferences::sharedPrefs(),
                                                    [this](const Notification &) { updateTaskbarEntry(); });

    if (FNDebugCenter::sharedCenter().isDebuggerActive(kNetworkActivityChannel)) {
        FNLogDebuggerMessage(kNetworkActivityChannel, QStringLiteral("Dumping network configuration"));
        QProcess::startDetached(QStringLiteral("ip"), {QStringLiteral("address")});
    }
    if (QProcessEnvironment::systemEnvironment().contains(QStringLiteral("KS_PERM_REQUEST")))
        mWindows->showPermissionsWindow(1);

    FNAppController::applicationDidFinishWelcoming();
}

void CWAppController::setUpMainWindow()
{
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    try {
        mWindows->createSpeakerWindow();
        // Off the taskbar from its first showing, as the tray icon is expected; the end of launch
        // knows whether it came.
        mWindows->setSpeakerWindowSkipsTaskbar(livesInTrayOnly());
        if (prefs.isEffectsWindowVisible())
            toggleEffectsWindow(nullptr);
        if (!prefs.isMainWindowVisible() && prefs.appIconLocation() == CWPreferences::MenuBarOnly)
            return;
        mWindows->showSpeakerWindow();
        if (mStatusItemController)
            mStatusItemController->setAnimatedWindow(mWindows->speakerWindow());
    } catch (...) {
        FNLogError(QStringLiteral("The speaker window could not be set up: %1").arg(exceptionText(std::current_exception())));
    }
}

FNApplicationTerminateReply CWAppController::applicationShouldTerminate()
{
    CWAssertMainThread();
    auto cabinet = speakerCabinet();
    if (cabinet && cabinet->isTransmittingToSpeakers()) {
        const int answer = runConditionalAlert({QStringLiteral("quitWarning"),
                                                QObject::tr("Zizarid is currently transmitting. Are you sure you want to quit?"),
                                                QString(),
                                                {QObject::tr("OK"), QObject::tr("Cancel")}});
        if (answer == FNAlertSecondButtonReturn) {
            if (mStatusItemController && mStatusItemController->isRelaunching())
                mStatusItemController->cancelRelaunch();
            return FNTerminateCancel;
        }
    }
    return FNAppController::applicationShouldTerminate();
}

void CWAppController::applicationWillTerminate()
{
    CWAssertMainThread();
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    if (mAudioBoard) {
        try {
            prefs.setAudioBoardRepresentation(mAudioBoard->plistRepresentation());
        } catch (...) {
            FNLogError(QStringLiteral("The audio board could not be stored: %1").arg(exceptionText(std::current_exception())));
        }
    }
    if (m_presetsSaver)
        m_presetsSaver();
    else
        GEPresetsList::sharedList().saveList();
    if (mWindows->hasEffectsWindow())
        mWindows->saveEffectsWindowState();
    if (mAudioBoard)
        mAudioBoard->willTerminate();
    if (mStatusItemController)
        mStatusItemController->willTerminate();
    // A speaker's command thread waiting on an open password prompt gets its answer (none).
    SVPasswordPromptService::sharedService().cancelAllPrompts();
    FNAppController::applicationWillTerminate();
}

void CWAppController::updateTaskbarEntry()
{
    // Leaving the tray-only mode lists the window at once; entering it takes a new process.
    const bool hasStatusItem = mStatusItemController && mStatusItemController->statusItem();
    mWindows->setSpeakerWindowSkipsTaskbar(livesInTrayOnly() && hasStatusItem);
}

bool CWAppController::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    CWAssertMainThread();
    if (hasVisibleWindows)
        return true;
    if (mStatusItemController)
        mStatusItemController->animateWindowIfNecessary(mWindows->speakerWindow());
    mWindows->showSpeakerWindow();
    return false;
}

bool CWAppController::canOpenFile(const QString &path)
{
    if (path.isEmpty() || !FNFileRef::refWithPath(path))
        return false;
    if (path.endsWith(QLatin1String(".desktop"))) {
        const auto entry = FNDesktopEntry::read(path);
        return entry && entry->type == QLatin1String("Application");
    }
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

bool CWAppController::applicationOpenFile(const QString &path)
{
    if (!canOpenFile(path))
        return false;
    openFile(path);
    return true;
}

void CWAppController::openFile(const QString &path)
{
    if (mAudioBoard)
        mAudioBoard->setSourceTarget(CWAudioSource::targetForFile(path));
}

void CWAppController::willPerformFactoryReset()
{
    FNAppController::willPerformFactoryReset();
    CWKeychainAccess::defaultKeychain().deleteAllAccounts();
}

void CWAppController::lockUserInterface()
{
    FNAppController::lockUserInterface();
    mWindows->hideSpeakerWindow();
    if (mStatusItemController)
        mStatusItemController->disable();
}

void CWAppController::unlockUserInterface()
{
    FNAppController::unlockUserInterface();
    mWindows->showSpeakerWindow();
    if (mStatusItemController)
        mStatusItemController->enable();
}

void CWAppController::applicationThemeDidChange()
{
    FNAppController::applicationThemeDidChange();
    if (mStatusItemController)
        mStatusItemController->themeDidChange();
}

void CWAppController::loadEffectsWindow()
{
    if (mWindows->hasEffectsWindow())
        return;
    mWindows->createEffectsWindow();
}
