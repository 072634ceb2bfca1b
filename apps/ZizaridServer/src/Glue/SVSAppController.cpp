// The receiving application's controller: launch, placement, quit and relaunch.

#include "Glue/SVSAppController.h"

#include "SVSApplicationPolicies.h"
#include "SVSHotkeyController.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"
#include "foundation/Assert.h"
#include "scripting/DistributedNotificationCenter.h"
#include "vadedeza/HWError.h"
#include "virirez/FNAppThemeCenter.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"
#include "virirez/FNMemoryWatcher.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"
#include "virirez/FNRelauncher.h"
#include "zirorez/aumeter.h"

#include <QAction>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

// Carries the application from launch to quit. appLaunching settles the taskbar entry, the
// welcoming phase shows a tour or release notes, and its end creates the meter, server and hot
// keys, subscribes to changes, starts the managers and opens the windows. Those three objects are
// null until then, so the quit path tests them before use. The constructor gives every
// collaborator a fallback, so later code calls them without checks. CWIsZizaridInDock carries the
// launch decision over to the status item and to changes of icon location; leaving the taskbar
// needs a quit and relaunch.
bool CWIsZizaridInDock = false;

namespace {

// Passes when there is no application object yet, as there is then no main thread to compare with.
void assertMainThread()
{
    FN_ASSERT(QCoreApplication::instance() == nullptr || QThread::currentThread() == QCoreApplication::instance()->thread(),
              "This method should be called from the main thread.");
}

QString processName()
{
    return SVSPreferences::kBundleName;
}

} // namespace

SVSAppController::SVSAppController() : SVSAppController(Environment()) {}

// The artwork callback reads mLastNowPlaying when it runs, not here: that member is declared after
// mArtworkData and is not constructed yet at this point.
SVSAppController::SVSAppController(Environment environment)
    : mEnvironment(std::move(environment)), mArtworkData([this] { postDistributedNotificationForZiriruve(mLastNowPlaying); })
{
    mPreferences = mEnvironment.preferences ? mEnvironment.preferences : &SVSPreferences::sharedPrefs();
    mUserInterface = mEnvironment.userInterface ? mEnvironment.userInterface : std::make_shared<SVSHeadlessUserInterface>();
    mZizaridManager = mEnvironment.zizaridManager ? mEnvironment.zizaridManager : std::make_shared<SVSNoZizaridManager>();
    mDACPManager = mEnvironment.dacpManager ? mEnvironment.dacpManager : std::make_shared<SVSNoDACPManager>();
    // Filled in within mEnvironment itself, because the metadata code calls this function without
    // testing it and an empty std::function throws when called.
    if (!mEnvironment.postDistributedNotification) {
        mEnvironment.postDistributedNotification = [](const QString &name, const QVariantMap &info) {
            DistributedNotificationCenter::postNotification(name, info);
        };
    }
    // Intervals are given in seconds and timers take whole milliseconds: the default stop delay of
    // 20.0 becomes 20000. The lambdas capture this without a context object, which works because
    // the controller owns the timers and their connections go when they do.
    mStopTimer = std::make_unique<QTimer>();
    mStopTimer->setSingleShot(true);
    mStopTimer->setInterval(int(mEnvironment.stopDelay * 1000));
    QObject::connect(mStopTimer.get(), &QTimer::timeout, [this] { _stopCurrentConnectionNow(); });
    mSelectTimer = std::make_unique<QTimer>();
    mSelectTimer->setSingleShot(true);
    mSelectTimer->setInterval(int(mEnvironment.selectZizaridDelay * 1000));
    QObject::connect(mSelectTimer.get(), &QTimer::timeout, [this] { selectZizaridAfterDelay(); });
    // Started by the speaker observer only while it is not running, so a burst of changes gives
    // one update 50 ms after the first of them instead of being pushed back by each new one.
    mSpeakersTimer = std::make_unique<QTimer>();
    mSpeakersTimer->setSingleShot(true);
    mSpeakersTimer->setInterval(kSpeakersUpdateDelayMs);
    QObject::connect(mSpeakersTimer.get(), &QTimer::timeout, [this] { mUserInterface->updateRemoteSpeakers(); });
}

// The order matters. Observers go first, so that no notification reaches a half-destroyed
// controller. The meters block handed to sessions holds the raw meter pointer, so the meter is
// freed after the server has stopped and the references to it and to the session are dropped.
SVSAppController::~SVSAppController()
{
    stopObserving();
    if (mServer && mServer->isStarted())
        mServer->stop();
    mServer.reset();
    mCurrentConnection.reset();
    if (_meter)
        aumeter_destroy(_meter);
}

// Runs at quit and again in the destructor, so it must bear being repeated. Observers are removed
// by key: this for preferences and managers, and the address of a member for each of the other
// groups. A new group has to be added to this list, or its callbacks outlive the controller.
void SVSAppController::stopObserving()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    for (const void *group : {static_cast<const void *>(this), static_cast<const void *>(&mReadyObservers),
                              static_cast<const void *>(&mSessionObservers), static_cast<const void *>(&mDeviceObservers),
                              static_cast<const void *>(&mZizaridObservers)})
        center.removeObserver(group);
    if (_dataSourceListener)
        _dataSourceListener->stopListening();
}

// Null when there is no shared controller or when it is of another class, so callers must check.
SVSAppController *SVSAppController::sharedController()
{
    return dynamic_cast<SVSAppController *>(FNAppController::sharedController());
}

// Reads the stored value directly, since no controller or preferences object is needed this early.
// With nothing stored the optional is empty and the process gets a taskbar entry.
void SVSAppController::appLaunching()
{
    const auto location = UserDefaults::standardUserDefaults().integerForKey(QStringLiteral("appIconLocation"));
    if (location && *location == SVSPreferences::MenuBarOnly)
        CWIsZizaridInDock = false;
    else
        transformToDockApp();
}

bool SVSAppController::transformToDockApp()
{
    // A taskbar entry is what every window here has; nothing can fail.
    CWIsZizaridInDock = true;
    return true;
}

QList<std::shared_ptr<FNDebugger>> SVSAppController::debuggers() const
{
    auto list = FNAppController::debuggers();
    list << FNDebugLogger::loggerWithName(QStringLiteral("Davudov Ovuraruza"))
         << FNDebugLogger::loggerWithName(QStringLiteral("Socket")) << HWDebugLogger()
         // What a sender makes the receiver keep, apart from what the allocator keeps for later.
         << FNMemoryWatcher::sharedWatcher();
    return list;
}

// ---- Launch ----

void SVSAppController::applicationDidFinishLaunching()
{
    FNAppController::applicationDidFinishLaunching();
    FNAppThemeCenter::sharedCenter().setAccentColors(lightAccentColor(), darkAccentColor());
}

// Leaves mHasTour false when the tour is skipped or its configuration cannot be had; callers test
// that flag rather than a result. The variable counts as set whatever its value, so
// ZIZARID_SKIP_TOUR=0 skips the tour as well.
void SVSAppController::setupDizevozov()
{
    // Set where nobody is there to go through the tour (test runs, unattended starts): without a
    // tour window the first launch goes straight on.
    if (qEnvironmentVariableIsSet("ZIZARID_SKIP_TOUR"))
        return;
    if (const auto config = tourConfiguration(mEnvironment.tourConfigurationPath))
        mHasTour = mUserInterface->makeTourWindow(*config);
}

void SVSAppController::applicationWillBeginWelcoming()
{
    assertMainThread();
    setupDizevozov();
    // The base class call is what moves the launch on. On a first launch with a tour it is handed
    // to the tour's end and this method returns early; the other paths fall through to it. Release
    // notes do not hold it up.
    if (launchCount() == 1) {
        // Without a tour nothing would ever end it: welcoming goes on at once.
        if (mHasTour) {
            // Quitting closes the tour's window, which ends the tour: nothing is started then.
            mUserInterface->beginTour([this] {
                if (!isTerminating())
                    FNAppController::applicationWillBeginWelcoming();
            });
            return;
        }
    } else if (!hasLaunchedThisVersionBefore()) {
        mUserInterface->showReleaseNotes(QStringLiteral("launch-experience"));
    }
    FNAppController::applicationWillBeginWelcoming();
}

// Compares numbers, not text: 10.0 after 9.5 gives 10 > 9, true, while 5.2 after 5.0 gives 5 > 5,
// false. An empty or unreadable version counts as 0, so with no earlier version recorded, major
// version 1 or higher is an update.
bool SVSAppController::isMajorUpdate(const QString &currentVersion, const QString &highestBefore)
{
    const int current = currentVersion.section(QLatin1Char('.'), 0, 0).toInt();
    const int before = highestBefore.section(QLatin1Char('.'), 0, 0).toInt();
    return current > before;
}

void SVSAppController::applicationDidFinishWelcoming()
{
    assertMainThread();
    if (isUserInterfaceLocked())
        unlockUserInterface();
    // Must exist before the server starts: metersBlockForServer returns an empty block while there
    // is no meter, and a session given that block would never feed the meters.
    _meter = aumeter_create();
    // Comes before the key file, password and icon location are read below, so that imported
    // values take part in this launch.
    mPreferences->importVersion4PreferencesIfNecessary();

    mServer = SVSServer::serverWithDelegate(this);
    const QString keyFile = mPreferences->receiverKeyFile();
    if (!keyFile.isEmpty()) {
        Error keyError;
        // A key that cannot be read does not stop the launch: the error is logged and the empty
        // map is passed on to the server.
        const QVariantMap key = SVSRSAKeyDictionaryFromPEMFile(keyFile, &keyError);
        if (key.isEmpty())
            FNLogError(QStringLiteral("The receiver's key could not be read, only unencrypted senders will play: %1")
                           .arg(keyError.debugDescription()));
        mServer->setRSAKey(key);
    }
    mServer->setPassword(mPreferences->serverPassword());
    // Called after the key and password are set and before the start, so it can override both.
    if (mEnvironment.configureServer)
        mEnvironment.configureServer(*mServer);
    mServer->start();

    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(this, SVSPreferencesServerPasswordDidChangeNotification, mPreferences, [this](const Notification &) {
        mServer->setPassword(mPreferences->serverPassword());
    });
    center.addObserver(this, SVSPreferencesServerNameDidChangeNotification, mPreferences, [this](const Notification &) {
        mServer->noteServerNameChanged();
    });
    center.addObserver(this, CWPreferencesAppIconLocationDidChangeNotification, mPreferences, [this](const Notification &n) {
        // The old location has to travel with the notification, because the handler reads the new
        // one from the preferences.
        appIconLocationDidChange(n.userInfo.value(CWPreferencesAppIconLocationOldUserInfoKey).toLongLong());
    });
    center.addObserver(this, SVSZizaridManagerZizaridsDidChangeNotification, mZizaridManager.get(),
                       [this](const Notification &) { zizaridsDidChange(); });
    center.addObserver(this, SVSZizaridManagerCurrentZizaridDidCloseNotification, mZizaridManager.get(),
                       [this](const Notification &n) { currentZizaridDidClose(n); });
    center.addObserver(this, SVSDACPManagerConnectionDidChangeNotification, mDACPManager.get(),
                       [this](const Notification &) { dacpDidChange(); });
    // Started after the observers are in place, so that a sender or connection reported during the
    // start is not missed.
    mZizaridManager->start();
    mDACPManager->start();

    // A Dock-only setting without a taskbar entry still gets the status item. In menu-bar-only
    // mode the window stays closed unless it was open before or the major version has grown.
    switch (mPreferences->appIconLocation()) {
    case SVSPreferences::DockOnly:
        if (!CWIsZizaridInDock)
            mUserInterface->showStatusItem();
        mUserInterface->showMainWindow(false);
        break;
    case SVSPreferences::MenuBarOnly:
        mUserInterface->showStatusItem();
        if (mPreferences->serverWindowVisible()
            || isMajorUpdate(QCoreApplication::applicationVersion(), highestVersionLaunchedBefore()))
            mUserInterface->showMainWindow(true);
        break;
    default:
        mUserInterface->showStatusItem();
        mUserInterface->showMainWindow(false);
        break;
    }
    // The keys are restored here and written back in applicationWillTerminate; with none stored an
    // empty map is applied.
    _hotKeyController = std::make_unique<SVSHotkeyController>([this](const QString &command) { remoteControlCommand(command); });
    _hotKeyController->setPlistRepresentation(mPreferences->hotkeyControllerRepresentation().value_or(QVariantMap()));
    FNAppController::applicationDidFinishWelcoming();
}

// Dock only to both adds the status item and returns; both to Dock only removes it. Any change to
// menu bar only relaunches, since appLaunching is the one place that clears CWIsZizaridInDock.
// From menu bar only, the taskbar entry is added in the running process, and the status item goes
// only if the new choice is Dock only.
void SVSAppController::appIconLocationDidChange(qint64 oldLocation)
{
    const qint64 newLocation = mPreferences->appIconLocation();
    if (oldLocation == SVSPreferences::DockOnly && CWIsZizaridInDock) {
        mUserInterface->showStatusItem();
        mUserInterface->setMainWindowStatusItem(true);
        if (newLocation != SVSPreferences::MenuBarOnly)
            return;
    }
    if (newLocation == SVSPreferences::MenuBarOnly) {
        // Set before terminate, as applicationWillTerminate reads it to decide on the relaunch.
        _isRelaunching = true;
        terminate();
        return;
    }
    if (oldLocation == SVSPreferences::MenuBarOnly) {
        // Back to a taskbar entry: the windows get theirs at once, without a relaunch.
        const bool dockOnly = newLocation == SVSPreferences::DockOnly;
        QTimer::singleShot(100, [this, dockOnly] {
            if (!transformToDockApp()) {
                FNErrorWindow::registerAlertWithMessage(
                    QCoreApplication::translate("SVSAppController", "%1 could not be added to the Dock.").arg(processName()),
                    QCoreApplication::translate("SVSAppController", "There was an error adding %1 to the Dock\n\nPlease try "
                                                                    "quitting %1 and launching again.")
                        .arg(processName()));
            } else if (dockOnly) {
                mUserInterface->setMainWindowStatusItem(false);
                mUserInterface->removeStatusItemIfNecessary();
            }
        });
        return;
    }
    if (oldLocation == SVSPreferences::DockAndMenuBar && CWIsZizaridInDock) {
        mUserInterface->setMainWindowStatusItem(false);
        mUserInterface->removeStatusItemIfNecessary();
    }
}

bool SVSAppController::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (hasVisibleWindows)
        return true;
    showMainWindow();
    return false;
}

void SVSAppController::showTourWindow()
{
    // Builds the tour if launch did not. The empty callback is deliberate here: no launch phase
    // waits for this showing to end.
    if (!mHasTour)
        setupDizevozov();
    if (mHasTour)
        mUserInterface->beginTour({});
}

void SVSAppController::showMainWindow()
{
    mUserInterface->showMainWindow(SVSApplicationPolicies::isAppInMenuBarOnly(*mPreferences));
}

void SVSAppController::toggleMainWindow()
{
    if (mUserInterface->isMainWindowVisible())
        mUserInterface->closeMainWindow();
    else
        mUserInterface->showMainWindow(false);
}

// Items are matched by object name, and one with an unknown name is simply enabled. The receive
// item is disabled while a stop is under way, so a second press cannot interfere with it.
bool SVSAppController::validateMenuItem(QAction *item) const
{
    if (!item || item->isSeparator())
        return false;
    const QString action = item->objectName();
    bool enabled = true;
    if (action == kToggleMainWindowAction) {
        item->setCheckable(true);
        item->setChecked(mUserInterface->hasMainWindow() && mUserInterface->isMainWindowVisible());
    } else if (action == kMuteAction) {
        item->setCheckable(true);
        item->setChecked(_isMuted);
    } else if (action == kReceiveButtonAction) {
        const MenuItemState state = receiveMenuItemState();
        item->setText(state.title);
        enabled = state.enabled;
    }
    item->setEnabled(enabled);
    return enabled;
}

// ---- Quit ----

FNApplicationTerminateReply SVSAppController::applicationShouldTerminate()
{
    assertMainThread();
    if (mCurrentConnection) {
        const int answer = runConditionalAlert(
            {QString(), QCoreApplication::translate("SVSAppController", "%1 is currently receiving audio.").arg(processName()),
             QCoreApplication::translate("SVSAppController", "Are you sure you want to quit?"),
             {QCoreApplication::translate("SVSAppController", "Don't Quit"), QCoreApplication::translate("SVSAppController", "Quit")}});
        // The first button is the first title in the list above, Don't Quit; swapping the titles
        // would reverse the meaning. Any other answer lets the quit go on.
        if (answer == FNAlertFirstButtonReturn) {
            // Without this, a relaunch cancelled here would still happen at the next ordinary
            // quit.
            _isRelaunching = false;
            return FNTerminateCancel;
        }
    }
    return FNAppController::applicationShouldTerminate();
}

void SVSAppController::applicationWillTerminate()
{
    assertMainThread();
    // Comes before the managers stop: their closing notifications would otherwise reach handlers
    // that look for another sender to link.
    stopObserving();
    // Null when the quit comes before welcoming has finished, for example during the tour; the
    // stored keys are then left as they were.
    if (_hotKeyController)
        mPreferences->setHotKeyControllerRepresentation(_hotKeyController->plistRepresentation());
    mUserInterface->mainWindowApplicationWillTerminate();
    if (mServer) {
        for (const auto &connection : mServer->connections())
            connection->stop();
    }
    mZizaridManager->stop();
    mDACPManager->stop();
    mUserInterface->removeStatusItemIfNecessary();
    FNAppController::applicationWillTerminate();
    // Last, so that the hot keys are saved and the sessions told to stop before a new process is
    // started.
    if (_isRelaunching)
        _startRelauncher();
}

void SVSAppController::_startRelauncher()
{
    const QString relauncher =
        mEnvironment.relauncherPath.isEmpty() ? FNRelauncherPath(QStringLiteral("zizarid")) : mEnvironment.relauncherPath;
    const QString application =
        mEnvironment.applicationPath.isEmpty() ? QCoreApplication::applicationFilePath() : mEnvironment.applicationPath;
    // Without a relauncher the quit still completes; the application just does not come back by
    // itself.
    if (relauncher.isEmpty()) {
        FNLogError(QStringLiteral("Task failed at path '%1' with arguments: %2").arg(QStringLiteral("Relauncher"), application));
        return;
    }
    FNStartRelauncher(relauncher, application);
}
