/*
 * Carries an application from launch to quit around a single registered controller. launch()
 * brings the stored launch count and versions up to date and then runs the launch and welcoming
 * hooks in order; terminate() asks a hook first and leaves the actual shutdown to terminateNow().
 * The launch facts are kept in file-level state, not in the object, so their getters hold nothing
 * useful until launch() has run. Questions to the user go through a runner installed from outside,
 * and without one the first button is the answer.
 */
#include "virirez/FNAppController.h"

#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"
#include "virirez/FNMainLoopWatcher.h"

#include <QCoreApplication>
#include <QFile>
#include <QVersionNumber>

#include <atomic>
#include <mutex>
#include <utility>

namespace {
std::atomic<FNAppController *> g_controller{nullptr};

const QString kLaunchCountKey = QStringLiteral("FNLaunchCount");
const QString kLastVersionKey = QStringLiteral("FNLastLaunchedVersion");
const QString kHighestVersionKey = QStringLiteral("FNHighestLaunchedVersion");

std::atomic<qint64> g_launchCount{0};
// Set by a first launch; cleared when tourWasSeen() stores the count or the destructor gives it
// up.
bool g_firstLaunchUnstored = false; // main thread
std::atomic<bool> g_versionLaunchedBefore{false};
QString g_highestVersionBefore; // main thread

std::mutex &alertMutex()
{
    // Built on first use, so a runner can be installed during static initialization whatever the
    // order of the files.
    static std::mutex m;
    return m;
}
FNAppController::AlertRunner &alertRunner()
{
    static FNAppController::AlertRunner runner;
    return runner;
}
} // namespace

FNAppController::FNAppController()
{
    FNAppController *expected = nullptr;
    // The exchange succeeds only while no controller is registered, so checking and claiming are
    // one step.
    FN_ASSERT(g_controller.compare_exchange_strong(expected, this),
              "Only one application controller may exist");
    m_quitter = [] { QCoreApplication::quit(); };
}

FNAppController::~FNAppController()
{
    // A launch that ends here without its tour seen stays uncounted.
    g_firstLaunchUnstored = false;
    resignSharedController();
}

void FNAppController::resignSharedController()
{
    FNAppController *expected = this;
    // Clears the pointer only if it still names this controller: a second call, or one made after
    // another controller registered, changes nothing.
    g_controller.compare_exchange_strong(expected, nullptr);
}

FNAppController *FNAppController::sharedController()
{
    return g_controller.load();
}

QList<std::shared_ptr<FNDebugger>> FNAppController::debuggers() const
{
    return {FNDebugLogger::loggerWithName(QStringLiteral("Application")), FNMainLoopWatcher::sharedWatcher()};
}

void FNAppController::installDebuggers()
{
    for (const auto &debugger : debuggers())
        FNDebugCenter::sharedCenter().registerDebugger(debugger);
    FNDebugCenter::sharedCenter().followDefaults(UserDefaults::standardUserDefaults());
}

void FNAppController::launch()
{
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    // A value that does not convert to a number reads as 0, which makes this launch number 1.
    const qint64 count = defaults.objectForKey(kLaunchCountKey).toLongLong() + 1;
    const QString version = QCoreApplication::applicationVersion();
    g_launchCount = count;
    // Has to be read before the current version is stored under the same key below.
    const QString lastVersion = defaults.objectForKey(kLastVersionKey).toString();
    g_versionLaunchedBefore = lastVersion == version;
    // The highest version is kept from the first launch that knew of it; before that the last
    // one launched is the best there is.
    g_highestVersionBefore = defaults.objectForKey(kHighestVersionKey).toString();
    if (g_highestVersionBefore.isEmpty())
        g_highestVersionBefore = lastVersion;
    // The first launch counts once its tour could be seen: a process that ended before then
    // (killed, crashed) leaves the next launch the first.
    g_firstLaunchUnstored = count == 1;
    if (!g_firstLaunchUnstored)
        defaults.setInteger(count, kLaunchCountKey);
    defaults.setObject(version, kLastVersionKey);
    // Compared number by number, so 1.10 is above 1.9, where a string comparison would say the
    // opposite. The variable keeps the earlier value for the rest of the run.
    if (QVersionNumber::fromString(version) > QVersionNumber::fromString(g_highestVersionBefore))
        defaults.setObject(version, kHighestVersionKey);

    // The launch facts are all set by now, so the hooks may ask for them.
    applicationWillFinishLaunching();
    applicationDidFinishLaunching();
    applicationWillBeginWelcoming();
}

void FNAppController::applicationWillFinishLaunching() {}

void FNAppController::applicationDidFinishLaunching()
{
    installDebuggers();
}

void FNAppController::applicationWillBeginWelcoming()
{
    // With no tour to show, it counts as seen at once. An override that shows one takes over both
    // calls, and until tourWasSeen() runs a first launch stays unstored.
    tourWasSeen();
    applicationDidFinishWelcoming();
}

void FNAppController::applicationDidFinishWelcoming()
{
    m_running = true;
}

FNApplicationTerminateReply FNAppController::applicationShouldTerminate()
{
    return FNTerminateNow;
}

void FNAppController::applicationWillTerminate()
{
    UserDefaults::standardUserDefaults().synchronize();
}

bool FNAppController::terminate()
{
    // The question may run an event loop in which a second request arrives: that one gets false
    // while the answer is open, and true once termination has begun.
    if (m_terminating || m_askingToTerminate)
        return m_terminating;
    m_askingToTerminate = true;
    const FNApplicationTerminateReply reply = applicationShouldTerminate();
    m_askingToTerminate = false;
    // The system may have ended the application while the question was open.
    if (m_terminating)
        return true;
    if (reply != FNTerminateNow)
        return false;
    terminateNow();
    return true;
}

void FNAppController::terminateNow()
{
    if (m_terminating)
        return;
    // Set before anyone is told, so an observer or hook that asks to terminate again returns at
    // once and the notification is posted once.
    m_terminating = true;
    NotificationCenter::defaultCenter().postNotification(NSApplicationWillTerminateNotification, this);
    applicationWillTerminate();
    m_running = false;
    if (m_quitter)
        m_quitter();
}

qint64 FNAppController::launchCount()
{
    return g_launchCount.load();
}

void FNAppController::tourWasSeen()
{
    // Reads and clears the flag in one step: only the first call after a first launch writes, and
    // later launches stored their count in launch().
    if (!std::exchange(g_firstLaunchUnstored, false))
        return;
    UserDefaults::standardUserDefaults().setInteger(g_launchCount.load(), kLaunchCountKey);
}

QString FNAppController::highestVersionLaunchedBefore()
{
    return g_highestVersionBefore;
}

bool FNAppController::hasLaunchedThisVersionBefore()
{
    return g_versionLaunchedBefore.load();
}

// Gives nullopt for a missing or unopenable file, but an empty string for an empty one.
std::optional<QString> FNAppController::tourConfiguration(const QString &resourcePath)
{
    QFile config(resourcePath);
    if (!config.exists()) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "Missing tour config.");
        return std::nullopt;
    }
    if (!config.open(QIODevice::ReadOnly)) {
        FNLogError(QStringLiteral("Tour config: %1").arg(config.errorString()));
        return std::nullopt;
    }
    return QString::fromUtf8(config.readAll());
}

void FNAppController::performFactoryReset()
{
    // Runs while the settings are still there to be read.
    willPerformFactoryReset();
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    defaults.removePersistentDomainForName(defaults.suiteName());
}

void FNAppController::willPerformFactoryReset() {}

void FNAppController::lockUserInterface()
{
    // A flag, not a count: one unlock undoes any number of locks.
    m_userInterfaceLocked = true;
}

void FNAppController::unlockUserInterface()
{
    m_userInterfaceLocked = false;
}

void FNAppController::applicationThemeDidChange() {}

int FNAppController::runConditionalAlert(const FNConditionalAlert &alert)
{
    // What the user silenced is kept by the error window, for its errors and these alerts alike.
    if (FNErrorWindow::isSilenced(alert.key))
        return FNAlertFirstButtonReturn;
    // Copied under the lock and called outside it: a runner may wait long for the user, and a
    // nested alert or setAlertRunner() would otherwise block on the mutex.
    AlertRunner runner;
    {
        std::lock_guard lock(alertMutex());
        runner = alertRunner();
    }
    if (!runner) {
        FNLogError(QStringLiteral("Alert nobody could answer (first button taken): %1").arg(alert.messageText));
        return FNAlertFirstButtonReturn;
    }
    // A runner that leaves this alone silences nothing.
    bool suppress = false;
    const int answer = runner(alert, suppress);
    // Silencing only remembers the agreeing answer: a cancelled quit must be asked again.
    if (suppress && answer == FNAlertFirstButtonReturn)
        FNErrorWindow::silence(alert.key);
    return answer;
}

void FNAppController::setAlertRunner(AlertRunner runner)
{
    std::lock_guard lock(alertMutex());
    // Takes effect from the next alert; one already open goes on with its own copy.
    alertRunner() = std::move(runner);
}
