// The base controller's alerts that the user can silence, its quit that a subclass can refuse, and
// the launch count that decides the first launch's tour.

#include "StderrCapture.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNAppController.h"
#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class CountingController : public FNAppController
{
public:
    FNApplicationTerminateReply applicationShouldTerminate() override
    {
        ++asked;
        if (whileAsking)
            whileAsking();
        return reply;
    }
    void applicationWillTerminate() override
    {
        ++ended;
        FNAppController::applicationWillTerminate();
    }
    FNApplicationTerminateReply reply = FNTerminateNow;
    std::function<void()> whileAsking;
    int asked = 0, ended = 0;
};

/// Holds up welcoming as an application does while its tour shows, when told to.
class WelcomingController : public FNAppController
{
public:
    explicit WelcomingController(bool holdsWelcoming) : m_holds(holdsWelcoming) {}
    void applicationDidFinishLaunching() override {}
    void applicationWillBeginWelcoming() override
    {
        if (!m_holds)
            FNAppController::applicationWillBeginWelcoming();
    }

private:
    bool m_holds;
};

} // namespace

TEST(AppControllerPhases, SilencedAlertsAnswerTheirFirstButtonWithoutAsking)
{
    UserDefaults::standardUserDefaults().removeObjectForKey("FNSuppressedAlerts");
    const FNConditionalAlert alert{"zzTestWarning", "Sure?", "", {"OK", "Cancel"}};
    const struct
    {
        const char *name;
        int answer;
        bool suppress;
        int expected;
        bool askedAgain;
    } cases[] = {
        {"cancel, box ticked: asked again next time", FNAlertSecondButtonReturn, true, FNAlertSecondButtonReturn, true},
        {"OK, box not ticked: asked again", FNAlertFirstButtonReturn, false, FNAlertFirstButtonReturn, true},
        {"OK, box ticked: never asked again", FNAlertFirstButtonReturn, true, FNAlertFirstButtonReturn, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int questions = 0;
        FNAppController::setAlertRunner([&](const FNConditionalAlert &, bool &suppress) {
            ++questions;
            suppress = c.suppress;
            return c.answer;
        });
        EXPECT_EQ(FNAppController::runConditionalAlert(alert), c.expected);
        FNAppController::runConditionalAlert(alert);
        EXPECT_EQ(questions == 2, c.askedAgain);
    }
    int questions = 0;
    FNAppController::setAlertRunner([&](const FNConditionalAlert &, bool &) { return ++questions, FNAlertSecondButtonReturn; });
    EXPECT_EQ(FNAppController::runConditionalAlert({"zzOtherWarning", "Other?", "", {"OK", "Cancel"}}), FNAlertSecondButtonReturn)
        << "silencing one key leaves the others";
    EXPECT_EQ(questions, 1);
    FNAppController::setAlertRunner({});
    UserDefaults::standardUserDefaults().removeObjectForKey("FNSuppressedAlerts");
}

// One list of what the user silenced serves the error window and the conditional alerts, and it
// is in the preferences: a later launch (another defaults object on the domain) reads it.
TEST(AppControllerPhases, AlertsAndErrorsAreSilencedInOneListKeptInThePreferences)
{
    FNErrorWindow::setDontShowAgainIdentifiers({});
    int questions = 0;
    FNAppController::setAlertRunner([&](const FNConditionalAlert &, bool &suppress) {
        ++questions;
        suppress = true;
        return FNAlertFirstButtonReturn;
    });
    FNAppController::runConditionalAlert({"zzQuitWarning", "Sure?", "", {"OK", "Cancel"}});
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(FNErrorWindow::isSilenced("zzQuitWarning")) << "silenced through the alert, seen by the window";

    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    {
        StderrCapture quiet; // the headless presenter logs what it shows
        FNErrorWindow::registerError(Error("D", 1, {{FNErrorDontShowAgain, "zzSlowNetwork"}}));
        ASSERT_EQ(presenter->presentations().size(), 1u);
        FNErrorWindow::dismiss(presenter->presentations()[0].identifier, 0, true);
    }
    FNErrorWindow::setPresenter(nullptr);
    EXPECT_EQ(FNAppController::runConditionalAlert({"zzSlowNetwork", "Slow?", "", {"OK"}}), FNAlertFirstButtonReturn);
    EXPECT_EQ(questions, 1) << "silenced through the window, seen by the alert";

    const UserDefaults later(UserDefaults::standardUserDefaultsDomain());
    EXPECT_EQ(later.stringArrayForKey("FNSuppressedAlerts"), QStringList({"zzQuitWarning", "zzSlowNetwork"}));
    FNAppController::setAlertRunner({});
    FNErrorWindow::setDontShowAgainIdentifiers({});
}

TEST(AppControllerPhases, RefusedQuitEndsNothingAndAQuitEndsOnce)
{
    CountingController controller;
    int quits = 0;
    controller.setQuitter([&] { ++quits; });
    controller.reply = FNTerminateCancel;
    EXPECT_FALSE(controller.terminate());
    EXPECT_FALSE(controller.isTerminating());
    controller.reply = FNTerminateNow;
    EXPECT_TRUE(controller.terminate());
    EXPECT_TRUE(controller.terminate());
    EXPECT_EQ(controller.asked, 2);
    EXPECT_EQ(controller.ended, 1);
    EXPECT_EQ(quits, 1);
}

// A termination signal or the session ending asks nobody, saves, and quits once; it also ends a
// quit whose question is still open, which then neither saves again nor stays running.
TEST(AppControllerPhases, TheSystemEndsWithoutAQuestionAndSavesOnce)
{
    {
        CountingController controller;
        int quits = 0;
        controller.setQuitter([&] { ++quits; });
        controller.reply = FNTerminateCancel;
        controller.terminateNow();
        controller.terminateNow();
        EXPECT_EQ(controller.asked, 0);
        EXPECT_EQ(controller.ended, 1);
        EXPECT_EQ(quits, 1);
        EXPECT_TRUE(controller.isTerminating());
        EXPECT_TRUE(controller.terminate()) << "already quitting";
        EXPECT_EQ(controller.asked, 0);
    }
    {
        CountingController asking;
        int quits = 0;
        asking.setQuitter([&] { ++quits; });
        asking.reply = FNTerminateCancel; // the question's answer, when the signal closed it
        asking.whileAsking = [&] { asking.terminateNow(); };
        EXPECT_TRUE(asking.terminate());
        EXPECT_EQ(asking.asked, 1);
        EXPECT_EQ(asking.ended, 1);
        EXPECT_EQ(quits, 1);
    }
}

// The first launch shows the tour; it is stored as counted only once the tour was shown, ended or
// failed, or welcoming went on without one: a first launch that ended before (killed, crashed)
// leaves the next launch the first, which shows the tour again. Later launches are stored at once.
TEST(AppControllerPhases, TheFirstLaunchCountsOnceItsTourWasSeen)
{
    enum class Then { Ends, TourSeen, WelcomesWithoutTour };
    const struct
    {
        const char *name;
        qint64 storedBefore;
        Then then;
        qint64 storedAfter;
    } cases[] = {
        {"first launch ended before its tour was seen", 0, Then::Ends, 0},
        {"first launch whose tour was seen", 0, Then::TourSeen, 1},
        {"first launch without a tour", 0, Then::WelcomesWithoutTour, 1},
        {"a later launch, whatever happens next", 4, Then::Ends, 5},
    };
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        defaults.removeObjectForKey("FNLaunchCount");
        if (c.storedBefore > 0)
            defaults.setInteger(c.storedBefore, "FNLaunchCount");
        {
            WelcomingController controller(c.then != Then::WelcomesWithoutTour);
            controller.setQuitter([] {});
            controller.launch();
            EXPECT_EQ(FNAppController::launchCount(), c.storedBefore + 1);
            if (c.then == Then::TourSeen)
                FNAppController::tourWasSeen();
        }
        const UserDefaults later(UserDefaults::standardUserDefaultsDomain());
        EXPECT_EQ(later.objectForKey("FNLaunchCount").toLongLong(), c.storedAfter);
        // Seen again (the tour shown from the menu later): nothing more is counted.
        FNAppController::tourWasSeen();
        EXPECT_EQ(UserDefaults(UserDefaults::standardUserDefaultsDomain()).objectForKey("FNLaunchCount").toLongLong(), c.storedAfter);
    }
    defaults.removeObjectForKey("FNLaunchCount");
}
