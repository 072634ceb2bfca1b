#include "StderrCapture.h"

#include "virirez/FNAppController.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"
#include "virirez/FNError.h"
#include "virirez/FNLogError.h"
#include "virirez/FNMainLoopWatcher.h"
#include "virirez/FNStackTrace.h"
#include "virirez/FNTerminationSignals.h"

#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>
#include <unistd.h>
#include <thread>
#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace {

// Switches channels off again after each test (the debug centre is process-wide).
class Debug : public ::testing::Test
{
protected:
    void TearDown() override
    {
        FNDebugCenter::sharedCenter().stopFollowingDefaults();
        FNDebugCenter::sharedCenter().setActiveDebuggers({});
    }
};

int g_evaluations = 0;
int countedArgument()
{
    ++g_evaluations;
    return 42;
}

TEST_F(Debug, LineIsBuiltOnlyWhileItsChannelIsOn)
{
    g_evaluations = 0;
    StderrCapture off;
    FN_DEBUG_LOG("Test Channel", "value %d", countedArgument());
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(off.text().isEmpty());

    FNDebugCenter::sharedCenter().setDebuggerActive("Test Channel", true);
    StderrCapture on;
    FN_DEBUG_LOG("Test Channel", "value %d", countedArgument());
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_EQ(on.text(), QByteArray("[Test Channel] value 42\n"));
}

TEST_F(Debug, ErrnoIsKeptAcrossALine)
{
    for (bool active : {false, true}) {
        FNDebugCenter::sharedCenter().setDebuggerActive("Errno Channel", active);
        FNDebugCenter::sharedCenter().setDebuggerActive("Other", true); // takes the slow path
        StderrCapture quiet;
        errno = EADDRINUSE;
        FN_DEBUG_LOG("Errno Channel", "after a failing call: %s", "x");
        EXPECT_EQ(errno, EADDRINUSE) << "active " << active;
        errno = ECONNRESET;
        EXPECT_EQ(FNDebugCenter::sharedCenter().isDebuggerActive("Errno Channel"), active);
        EXPECT_EQ(errno, ECONNRESET);
    }
}

class RecordingLogger : public FNDebugLogger
{
public:
    using FNDebugLogger::FNDebugLogger;
    void setActive(bool active) override
    {
        FNDebugLogger::setActive(active);
        switches.push_back(active);
    }
    std::vector<bool> switches;
};

TEST_F(Debug, OneLoggerPerChannelOfTheAskingClass)
{
    auto a = FNDebugLogger::loggerWithName("Shared Channel");
    auto b = FNDebugLogger::loggerWithName("Shared Channel");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, FNDebugLogger::loggerWithName("Another Channel"));
    auto recording = FNDebugLogger::loggerWithName<RecordingLogger>("Shared Channel");
    EXPECT_EQ(recording, FNDebugLogger::loggerWithName<RecordingLogger>("Shared Channel"));
    EXPECT_EQ(recording->debuggerName(), QStringLiteral("Shared Channel"));
    EXPECT_EQ(recording->debuggerOptions(), 0u);

    a->setActive(true);
    EXPECT_TRUE(FNDebugCenter::sharedCenter().isDebuggerActive("Shared Channel"));
    EXPECT_TRUE(recording->isActive());
    a->setActive(false);
    EXPECT_FALSE(b->isActive());
    EXPECT_TRUE(FNDebugCenter::sharedCenter().debuggers().contains(recording));
}

TEST_F(Debug, StoredActiveSetReachesEachDebuggersOwnSwitch)
{
    auto logger = FNDebugLogger::loggerWithName<RecordingLogger>("Preference Channel");
    logger->switches.clear();
    FNDebugCenter::sharedCenter().setActiveDebuggers({"Preference Channel", "Unregistered"});
    EXPECT_EQ(logger->switches, std::vector<bool>{true});
    EXPECT_TRUE(FNDebugCenter::sharedCenter().isDebuggerActive("Unregistered"));
    FNDebugCenter::sharedCenter().setActiveDebuggers({"Unregistered"});
    EXPECT_EQ(logger->switches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(logger->isActive());

    // A debugger registered while its channel is on is told at once.
    FNDebugCenter::sharedCenter().setActiveDebuggers({"Late Channel"});
    auto late = FNDebugLogger::loggerWithName<RecordingLogger>("Late Channel");
    EXPECT_EQ(late->switches, std::vector<bool>{true});
}

TEST_F(Debug, FollowsTheStoredPreference)
{
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    UserDefaults defaults("zz.debug-preference-test");
    FNDebugCenter &center = FNDebugCenter::sharedCenter();
    ASSERT_FALSE(defaults.setObject(QStringList{"Pref Channel"}, FNDebuggersDefaultsKey).has_value());
    center.followDefaults(defaults);
    EXPECT_TRUE(center.isDebuggerActive("Pref Channel"));

    // Later changes of the preference switch channels; a wrong-typed value switches all off.
    ASSERT_FALSE(defaults.setObject(QStringList{"Other Pref Channel"}, FNDebuggersDefaultsKey).has_value());
    EXPECT_FALSE(center.isDebuggerActive("Pref Channel"));
    EXPECT_TRUE(center.isDebuggerActive("Other Pref Channel"));
    ASSERT_FALSE(defaults.setObject(QString("Pref Channel"), FNDebuggersDefaultsKey).has_value());
    EXPECT_FALSE(center.isDebuggerActive("Other Pref Channel"));
    EXPECT_FALSE(center.isDebuggerActive("Pref Channel"));

    center.stopFollowingDefaults();
    ASSERT_FALSE(defaults.setObject(QStringList{"Pref Channel"}, FNDebuggersDefaultsKey).has_value());
    EXPECT_FALSE(center.isDebuggerActive("Pref Channel"));
}

TEST_F(Debug, ApplicationControllerOffersTheApplicationChannel)
{
    EXPECT_EQ(FNAppController::sharedController(), nullptr);
    {
        FNAppController controller;
        EXPECT_EQ(FNAppController::sharedController(), &controller);
        const auto debuggers = controller.debuggers();
        ASSERT_EQ(debuggers.size(), 2);
        EXPECT_EQ(debuggers.first()->debuggerName(), QStringLiteral("Application"));
        EXPECT_EQ(debuggers.last()->debuggerName(), QStringLiteral("Main Loop"));
        controller.installDebuggers();
        EXPECT_TRUE(FNDebugCenter::sharedCenter().debuggers().contains(debuggers.first()));
    }
    EXPECT_EQ(FNAppController::sharedController(), nullptr);
}

TEST(ErrorLog, WritesDomainCodeTitleAndDescriptionButNeverTheUserInfo)
{
    QVariantMap info;
    info.insert("CWRTSPRequest", "ANNOUNCE rtsp://x\r\nAuthorization: Digest secret-response\r\n");
    const Error error = errorWithDomain("CWZizaridErrorDomain", -1401, info, "Incorrect Password",
                                        "The password supplied for \"%@\" was incorrect.", "Kitchen");
    StderrCapture capture;
    errno = EPIPE;
    FNLogError(error);
    EXPECT_EQ(errno, EPIPE);
    const QByteArray text = capture.text();
    EXPECT_TRUE(text.contains("CWZizaridErrorDomain -1401")) << text.constData();
    EXPECT_TRUE(text.contains("Incorrect Password"));
    EXPECT_TRUE(text.contains("The password supplied for \"Kitchen\" was incorrect."));
    EXPECT_FALSE(text.contains("secret-response"));
    EXPECT_FALSE(text.contains("Authorization"));
}

TEST(ErrorLog, TurnedOffWritesNothingUntilTurnedOnAgain)
{
    StderrCapture capture;
    FNSetErrorLogEnabled(false);
    FNLogError(QStringLiteral("while off"));
    FNLogError(Error(QStringLiteral("CWZizaridErrorDomain"), -1300));
    FNSetErrorLogEnabled(true);
    FNLogError(QStringLiteral("on again"));
    const QByteArray text = capture.text();
    EXPECT_FALSE(text.contains("while off")) << text.constData();
    EXPECT_FALSE(text.contains("-1300")) << text.constData();
    EXPECT_TRUE(text.contains("on again")) << text.constData();
}

TEST(StackTrace, SymbolisedFramesOfTheCaller)
{
    FNStackTrace trace;
    // Through Qt, so that frames of an exported library appear with their demangled names.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { trace = FNStackTrace::fromCurrentStack(); },
                              Qt::DirectConnection);
    ASSERT_GT(trace.frames().size(), 3);
    EXPECT_FALSE(trace.frames().first().contains("fromCurrentStack"));
    EXPECT_TRUE(trace.description().contains("QMetaObject::invokeMethodImpl")) << trace.description().toStdString();
}

TEST(FatalSignal, ACrashLeavesItsSignalThreadAndStackOnStderr)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto crash = [] {
        FNReportFatalSignals();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { ::raise(SIGSEGV); }, Qt::DirectConnection);
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_DEATH(crash(), "SEGV"); // the sanitizer's own report
#else
    // The frames as the loader names them, mangled: one of them the Qt call the crash came through.
    EXPECT_DEATH(crash(), "fatal signal 11 \\(SEGV\\) in thread [0-9]+.* of process [0-9]+; its stack:\n.*invokeMethodImpl");
#endif
}

} // namespace

// With its channel on, the main loop's watcher writes down a turn the main thread held up, with
// how long; switched off it watches no more.
TEST_F(Debug, TheMainLoopWatcherWritesDownATurnHeldUp)
{
    const std::shared_ptr<FNMainLoopWatcher> watcher = FNMainLoopWatcher::sharedWatcher();
    const auto spin = [](int milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    };
    const auto held = [&](int milliseconds) {
        StderrCapture capture;
        spin(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        spin(50);
        return capture.text();
    };
    watcher->setActive(true);
    const QByteArray text = held(150);
    // A busy machine can hold up other turns too (35 ms once, before the one held here): the one
    // held here must be among those written down, with about its length.
    std::vector<int> lengths;
    for (const QRegularExpressionMatch &match :
         QRegularExpression("Main loop held up for (\\d+) ms").globalMatch(QString::fromUtf8(text)))
        lengths.push_back(match.captured(1).toInt());
    ASSERT_FALSE(lengths.empty()) << text.constData();
    EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(), [](int ms) { return ms >= 120 && ms < 1000; }))
        << text.constData();
    watcher->setActive(false);
    EXPECT_FALSE(held(150).contains("Main loop")) << "still watching once switched off";
}

// What the main thread's own work or waits cost is written down as held up; what a busy machine
// cost it (ready to run, but another thread had its processor) is written apart and not counted.
// The busy machine here is a real-time thread that spins on the main thread's processor.
TEST_F(Debug, TheMainLoopWatcherTellsTheMainThreadsOwnHoldUpsFromABusyMachine)
{
    const std::shared_ptr<FNMainLoopWatcher> watcher = FNMainLoopWatcher::sharedWatcher();
    ASSERT_GE(FNCurrentThreadTimes().waitingNs, 0) << "the kernel does not say how long a thread waited for a processor";
    // Work of the calling thread's own: its processor time, however long a busy machine stretches it.
    const auto spin = [](std::chrono::milliseconds length) {
        const auto used = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
        };
        for (const auto end = used() + length; used() < end;) {
        }
    };
    const auto turns = [](int milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
    };
    const auto written = [](const QByteArray &text, const char *pattern) {
        std::vector<int> lengths;
        for (const QRegularExpressionMatch &match : QRegularExpression(QString::fromLatin1(pattern)).globalMatch(QString::fromUtf8(text)))
            lengths.push_back(match.captured(1).toInt());
        return lengths;
    };
    const auto longest = [](const std::vector<int> &lengths) { return lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end()); };

    // The main thread on one processor for the test, as it was afterwards.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const auto restore = qScopeGuard([&] { sched_setaffinity(0, sizeof before, &before); });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

    std::thread busy;
    std::atomic<bool> realtime = false;
    watcher->setActive(true);
    struct Case {
        const char *what;
        std::function<void()> holdUp;
        int heldUpAtLeast, heldUpBelow, waitedAtLeast;
    };
    const std::vector<Case> cases{
        {"the main thread sleeps 150 ms", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }, 120, 1000, 0},
        {"the main thread works 150 ms", [&] { spin(std::chrono::milliseconds(150)); }, 120, 1000, 0},
        // (The main thread goes on with its loop meanwhile: ready to run, with no processor.)
        {"a real-time thread takes the main thread's processor for 300 ms", [&] {
             busy = std::thread([&] {
                 sched_setaffinity(0, sizeof one, &one);
                 const sched_param fifo{1};
                 realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
                 if (realtime)
                     spin(std::chrono::milliseconds(300));
             });
         }, 0, 60, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture capture;
        turns(50);
        c.holdUp();
        turns(50);
        if (busy.joinable()) {
            busy.join();
            ASSERT_TRUE(realtime) << "no real-time thread allowed here";
        }
        const QByteArray text = capture.text();
        const int heldUp = longest(written(text, "Main loop held up for (\\d+) ms"));
        const int waited = longest(written(text, "Main loop waited (\\d+) ms for a processor"));
        EXPECT_GE(heldUp, c.heldUpAtLeast) << text.constData();
        EXPECT_LT(heldUp, c.heldUpBelow) << text.constData();
        EXPECT_GE(waited, c.waitedAtLeast) << text.constData();
    }
    watcher->setActive(false);
}

// A request to end that the main loop cannot take up (it is held up) ends the process at the
// deadline, with status 0 and a line that says so; without a deadline it waits for the loop.
TEST(TerminationSignals, ARequestTheMainLoopCannotTakeUpEndsTheProcessAtTheDeadline)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto heldUpWhenAskedToEnd = [](std::optional<std::chrono::milliseconds> deadline) {
        bool handled = false;
        FNHandleTerminationSignals(QCoreApplication::instance(), [&handled] { handled = true; }, deadline);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::_Exit(handled ? 3 : 7);
    };
    EXPECT_EXIT(heldUpWhenAskedToEnd(std::chrono::milliseconds(300)), ::testing::ExitedWithCode(0),
                "The request to end was not taken up in time: ending now.");
    EXPECT_EXIT(heldUpWhenAskedToEnd(std::nullopt), ::testing::ExitedWithCode(7), "");
}
