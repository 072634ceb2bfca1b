// The controller's life against fakes: the phases and the welcome chain, the board from its
// stored form, quit confirmation and the order of termination, reopen and documents.

#include "AppTestSupport.h"

#include "TestEnv.h"
#include "dizevozov/SVColors.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "virirez/FNAppThemeCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <stdexcept>

using namespace apptest;

namespace {

// A controller wired to fakes that write into one shared log, so the order of calls across
// windows, status item and board can be compared as one list. The log is declared before the
// controller and therefore outlives it, which lets the fakes write to it until they are destroyed.
// The callbacks capture this, so a harness must stay where it was constructed.
struct Harness
{
    QStringList log;
    std::unique_ptr<CWAppController> controller;
    // Borrowed pointers: the controller receives the owning unique_ptr for both fakes, so these
    // are valid no longer than it keeps them.
    RecordingWindows *windows = nullptr;
    RecordingStatusItemController *status = nullptr;
    std::shared_ptr<FakeBoard> board;
    // One entry for each call of the board factory, with the stored form it was offered. The entry
    // is added before the factory can throw, so failed attempts are counted too.
    QList<std::optional<QVariantMap>> boardRequests;

    Harness()
    {
        controller = std::make_unique<CWAppController>([] { return QString("Host"); });
        auto w = std::make_unique<RecordingWindows>(log);
        windows = w.get();
        controller->setWindows(std::move(w));
        auto s = std::make_unique<RecordingStatusItemController>(log);
        status = s.get();
        controller->setStatusItemController(std::move(s));
        controller->setBoardFactory([this](const std::optional<QVariantMap> &stored) -> std::shared_ptr<CWAudioBoardInterface> {
            boardRequests << stored;
            // A stored form with the key "corrupt" plays a board that cannot be read. The throw
            // comes before the assignment below, so board stays null after such an attempt.
            if (stored && stored->contains("corrupt"))
                throw std::runtime_error("unreadable speaker cabinet");
            board = std::make_shared<FakeBoard>(log, stored);
            return board;
        });
        controller->setPresetsSaver([this] { log << "save presets"; });
        controller->setQuitter({});
    }

    // Launches and lets every held completion finish, checking that no board exists before the
    // last one has run.
    void launchThroughWelcome()
    {
        // When the fakes hold completions, launch() returns with the welcome paused and the loop
        // drives it on. A first launch goes round twice: releasing the tour leads to the held
        // permissions, and releasing those lets the board be made. When nothing is held, the loop
        // body does not run.
        controller->launch();
        while (windows->heldTour || windows->heldPermissions) {
            EXPECT_EQ(board, nullptr) << "the board is made only after the tour and the permissions: " << log.join(", ").toStdString();
            // The completion is moved out of the fake before it is called. Running it may store
            // the next one, and clearing the slot afterwards would lose that, while not clearing
            // it would keep the loop going forever.
            auto release = windows->heldTour ? std::exchange(windows->heldTour, nullptr)
                                             : std::exchange(windows->heldPermissions, nullptr);
            release();
        }
    }
};

// Writes the traces that earlier launches leave in the defaults. Zero launches or a null version
// writes no key, which is how a machine without any launch looks. Nothing is removed here, so the
// preferences have to be reset first.
void setLaunchHistory(qint64 launches, const QString &lastVersion)
{
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    if (launches > 0)
        defaults.setInteger(launches, "FNLaunchCount");
    if (!lastVersion.isNull())
        defaults.setObject(lastVersion, "FNLastLaunchedVersion");
}

} // namespace

// The preferences are shared by the whole process, so each test starts from a reset. Tests that
// loop over a table reset again for each case, because SetUp runs once for the whole loop.
class AppControllerLaunch : public ::testing::Test
{
protected:
    void SetUp() override { resetPreferences(); }
};

// Each case sets up a launch history and window preferences, launches, and compares the whole log,
// so an additional, missing or misplaced call fails it. The release notes belong between the
// permissions and the board. With the tray-only setting and a hidden main window, the speaker
// window is created but neither shown nor animated.
TEST_F(AppControllerLaunch, PhasesRunInOrderThroughTheWelcome)
{
    // Taken from the running application, so the "same version" cases hold whatever version is
    // built.
    const QString thisVersion = QCoreApplication::applicationVersion();
    const struct
    {
        const char *name;
        qint64 earlierLaunches;
        QString lastVersion;
        std::optional<qint64> appIconLocation;
        bool mainWindowVisible, effectsWindowVisible;
        QStringList expected;
    } cases[] = {
        {"first launch: tour, then permissions", 0, QString(), std::nullopt, true, false,
         {"begin tour", "enforce permissions", "board made fresh", "create speaker window", "show speaker window",
          "status animated window", "show status item"}},
        {"later launch of the same version", 4, thisVersion, std::nullopt, true, false,
         {"enforce permissions", "board made fresh", "create speaker window", "show speaker window", "status animated window",
          "show status item"}},
        {"first launch of a new version shows the release notes", 4, "0.0.1-older", std::nullopt, true, false,
         {"enforce permissions", "release notes launch-experience", "board made fresh", "create speaker window",
          "show speaker window", "status animated window", "show status item"}},
        {"tray only with the window hidden: made, not shown; effects still open", 4, thisVersion, 2, false, true,
         {"enforce permissions", "board made fresh", "create speaker window", "create effects window", "show status item"}},
        {"tray only with the window visible", 4, thisVersion, 2, true, false,
         {"enforce permissions", "board made fresh", "create speaker window", "show speaker window", "status animated window",
          "show status item"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        // This has to follow the reset, which would otherwise wipe the history, and come before
        // launch(), which acts on it.
        setLaunchHistory(c.earlierLaunches, c.lastVersion);
        CWPreferences &prefs = CWPreferences::sharedPrefs();
        if (c.appIconLocation)
            prefs.setAppIconLocation(*c.appIconLocation);
        prefs.setMainWindowVisible(c.mainWindowVisible);
        prefs.setEffectsWindowVisible(c.effectsWindowVisible);

        Harness h;
        // Set before launching, so that launchThroughWelcome() gets to check at each pause that no
        // board exists yet.
        h.windows->holdCompletions = true;
        h.launchThroughWelcome();
        EXPECT_EQ(h.log, c.expected);
        EXPECT_TRUE(h.controller->isRunning());
        EXPECT_EQ(h.controller->speakerCabinet(), h.board->cabinet) << "the board's cabinet is the controller's";
        EXPECT_EQ(h.controller->localAirplayName(), "Zizarid");
        // The application's accent pair is the palette's highlight, for light and dark desktops.
        EXPECT_EQ(FNAppThemeCenter::sharedCenter().lightAccentColor(), SVColorAccentLightMode());
        EXPECT_EQ(FNAppThemeCenter::sharedCenter().darkAccentColor(), SVColorAccentDarkMode());
        EXPECT_TRUE(h.controller->sourceMenuOptions().value("sections").toStringList()
                    == QStringList({"Running", "Recents", "System Audio", "Special", "Audio Devices"}));
    }
}

// A board counts as fresh when it was made without a stored form. In the corrupt case the factory
// first gets the stored map and throws, then is called again with nothing: two requests, a fresh
// board and one logged line. The other two cases must log nothing.
TEST_F(AppControllerLaunch, BoardComesFromItsStoredFormOrFresh)
{
    const struct
    {
        const char *name;
        std::optional<QVariantMap> stored;
        int factoryCalls;
        bool fresh;
        int logLines;
    } cases[] = {
        {"nothing stored", std::nullopt, 1, true, 0},
        {"a stored board", QVariantMap{{"speakerCabinet", QVariantMap()}}, 1, false, 0},
        {"a stored board the board cannot read", QVariantMap{{"corrupt", true}}, 2, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        CWPreferences::sharedPrefs().setAudioBoardRepresentation(c.stored);
        Harness h;
        // The capture has to be in place before the launch, since that is when the failing factory
        // call gets reported.
        StderrCapture capture;
        h.launchThroughWelcome();
        const QString errors = capture.text();
        ASSERT_NE(h.board, nullptr);
        EXPECT_EQ(h.boardRequests.size(), c.factoryCalls);
        EXPECT_EQ(!h.board->representation.has_value(), c.fresh);
        EXPECT_EQ(errors.count("The stored audio board could not be read"), c.logLines) << errors.toStdString();
        if (c.logLines) {
            EXPECT_TRUE(errors.contains("unreadable speaker cabinet")) << "the log line names what went wrong";
        }
    }
}

// The table crosses transmitting, the answer and a pending relaunch. A refused quit must leave no
// trace: terminate() returns false, the controller is not terminating, the board is not told, and
// a pending relaunch is dropped so that a later quit does not restart the application. Cases in
// which no question is expected carry the answer 0.
TEST_F(AppControllerLaunch, QuitConfirmationWhileTransmitting)
{
    const struct
    {
        const char *name;
        bool transmitting;
        int answer;
        bool relaunching;
        bool asked, quits, relaunchingAfter;
    } cases[] = {
        {"nothing transmitting: no question", false, 0, false, false, true, false},
        {"nothing transmitting keeps a relaunch", false, 0, true, false, true, true},
        {"transmitting, OK", true, FNAlertFirstButtonReturn, false, true, true, false},
        {"transmitting, OK keeps a relaunch", true, FNAlertFirstButtonReturn, true, true, true, true},
        {"transmitting, Cancel stays and clears the relaunch", true, FNAlertSecondButtonReturn, true, true, false, false},
        {"transmitting, Cancel without a relaunch", true, FNAlertSecondButtonReturn, false, true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        Harness h;
        h.launchThroughWelcome();
        // Speakers can be added after the launch at the earliest, because the cabinet belongs to
        // the board made there.
        h.board->cabinet->add("Kitchen", CWSpeakerTypeRemote, c.transmitting ? CWSpeakerStateConnected : CWSpeakerStateIdle);
        // Connected in every case, the ones called "nothing transmitting" included: a connected
        // local speaker alone must not raise the question.
        h.board->cabinet->add("Computer", CWSpeakerTypeLocal, CWSpeakerStateConnected);
        h.status->relaunching = c.relaunching;
        QStringList questions;
        // Stands in for the alert. It keeps key, text and buttons as one string, so a single
        // comparison below covers the wording and the button order, and it replies with the case's
        // answer.
        FNAppController::setAlertRunner([&](const FNConditionalAlert &alert, bool &) {
            questions << alert.key + ": " + alert.messageText + " [" + alert.buttons.join("|") + "]";
            return c.answer;
        });
        EXPECT_EQ(h.controller->terminate(), c.quits);
        EXPECT_EQ(h.controller->isTerminating(), c.quits);
        EXPECT_EQ(h.log.contains("board willTerminate"), c.quits);
        EXPECT_EQ(h.status->relaunching, c.relaunchingAfter);
        if (c.asked)
            EXPECT_EQ(questions, QStringList({"quitWarning: Zizarid is currently transmitting. Are you sure you want to quit? [OK|Cancel]"}));
        else
            EXPECT_TRUE(questions.isEmpty());
    }
}

// Storing the board comes first and telling the status item comes last. When the board throws
// while being stored, its attempt is still logged, the remaining steps run, and the representation
// saved earlier stays in the preferences.
TEST_F(AppControllerLaunch, TerminationStoresThenSavesThenEndsInOrder)
{
    const struct
    {
        const char *name;
        bool effectsWindow;
        bool storeFails;
        QStringList expected;
    } cases[] = {
        {"with an effects window", true, false,
         {"board plistRepresentation", "save presets", "save effects window state", "board willTerminate", "status willTerminate"}},
        {"without an effects window", false, false,
         {"board plistRepresentation", "save presets", "board willTerminate", "status willTerminate"}},
        {"a board that cannot be stored does not stop the quit", false, true,
         {"board plistRepresentation", "save presets", "board willTerminate", "status willTerminate"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        Harness h;
        h.launchThroughWelcome();
        h.windows->effectsExists = c.effectsWindow;
        h.board->throwOnStore = c.storeFails;
        // A recognisable older value: after a successful store it must have become {"fake":
        // "board"}, after a failed one it must still be there.
        CWPreferences::sharedPrefs().setAudioBoardRepresentation(QVariantMap{{"old", 1}});
        // Drops the entries of the launch, so the comparison covers the termination alone.
        h.log.clear();
        StderrCapture capture;
        ASSERT_TRUE(h.controller->terminate());
        EXPECT_EQ(h.log, c.expected);
        const auto stored = CWPreferences::sharedPrefs().audioBoardRepresentation();
        const QVariantMap expected = c.storeFails ? QVariantMap{{"old", 1}} : QVariantMap{{"fake", "board"}};
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(capture.text().contains("The audio board could not be stored"), c.storeFails);
        EXPECT_TRUE(h.controller->terminate()) << "a second request finds the application quitting, and does nothing more";
        EXPECT_EQ(h.log.count("board willTerminate"), 1);
    }
}

// Runs once with the quit during the tour and once during the permissions. Nothing sets a launch
// history, so the reset preferences make this a first launch and the tour begins.
TEST_F(AppControllerLaunch, QuittingDuringTheTourEndsTheWelcomeThere)
{
    // Quitting closes every window, the tour's too, and that runs the tour's completion.
    for (const bool duringPermissions : {false, true}) {
        resetPreferences();
        Harness h;
        h.windows->holdCompletions = true;
        h.controller->launch();
        ASSERT_TRUE(h.windows->heldTour) << "the first launch begins the tour";
        if (duringPermissions) {
            // Finishing the tour moves the welcome on to the permissions, which are then held in
            // turn.
            std::exchange(h.windows->heldTour, nullptr)();
            ASSERT_TRUE(h.windows->heldPermissions);
        }
        h.controller->terminateNow();
        // Releases what is still held after the quit, as closing the windows would. If the tour's
        // completion wrongly went on to the permissions, the next lines would release those too,
        // and the checks on the board and the count would fail.
        if (h.windows->heldTour)
            std::exchange(h.windows->heldTour, nullptr)();
        if (h.windows->heldPermissions)
            std::exchange(h.windows->heldPermissions, nullptr)();
        EXPECT_EQ(h.board, nullptr) << duringPermissions;
        EXPECT_FALSE(h.log.contains("create speaker window")) << duringPermissions;
        // One entry is expected when the quit came during the permissions, since they had begun by
        // then. After a quit during the tour they must not begin at all.
        EXPECT_EQ(h.log.count("enforce permissions"), duringPermissions ? 1 : 0);
    }
}

// The argument says whether windows are visible. With true the controller does nothing and returns
// true; with false it brings the window back itself and returns false. The log entry here is
// "status animate window", not the "status animated window" of a launch.
TEST_F(AppControllerLaunch, ReopenShowsTheWindowOnlyWithoutVisibleWindows)
{
    Harness h;
    h.launchThroughWelcome();
    h.log.clear();
    EXPECT_TRUE(h.controller->applicationShouldHandleReopen(true));
    EXPECT_TRUE(h.log.isEmpty());
    EXPECT_FALSE(h.controller->applicationShouldHandleReopen(false));
    EXPECT_EQ(h.log, QStringList({"status animate window", "show speaker window"}));
}

// For a desktop entry the Type decides, not the execute permission: both entries are written
// without it, and the one of type Application is opened. For other files the execute permission
// decides, which is the difference between "tool" and "notes.txt".
TEST_F(AppControllerLaunch, OnlyApplicationsAreOpened)
{
    Harness h;
    h.launchThroughWelcome();
    const QString dir = testenv::tempDir();
    // Creates a file with the given permissions and returns its full path, so the table can write
    // its files while it is being initialised.
    auto write = [&](const QString &name, const QByteArray &content, QFile::Permissions permissions) {
        QFile file(dir + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.setPermissions(permissions);
        return file.fileName();
    };
    const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;
    const struct
    {
        const char *name;
        QString path;
        bool opened;
    } cases[] = {
        {"an application's desktop entry", write("player.desktop", "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\n", plain), true},
        {"a link's desktop entry", write("site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://localhost/\n", plain), false},
        {"a program", write("tool", "#!/bin/sh\n", plain | QFile::ExeOwner), true},
        {"a document", write("notes.txt", "text", plain), false},
        {"nothing there", dir + "/missing", false},
        {"no path", QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, the entry left by an opened case would make the next refused case
        // fail.
        h.log.clear();
        EXPECT_EQ(h.controller->applicationOpenFile(c.path), c.opened);
        EXPECT_EQ(h.log.contains("board setSourceTarget"), c.opened);
    }
}

// The log is compared as a whole, which fixes the order in both directions: the window goes before
// the status item is disabled, and it comes back before the item is enabled.
TEST_F(AppControllerLaunch, LockHidesTheWindowAndDisablesTheStatusItem)
{
    Harness h;
    h.launchThroughWelcome();
    h.log.clear();
    h.controller->lockUserInterface();
    EXPECT_TRUE(h.controller->isUserInterfaceLocked());
    h.controller->unlockUserInterface();
    EXPECT_FALSE(h.controller->isUserInterfaceLocked());
    EXPECT_EQ(h.log, QStringList({"hide speaker window", "status disable", "show speaker window", "status enable"}));
}
