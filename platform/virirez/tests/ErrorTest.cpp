/*
 * Checks how errors with a title and a formatted description are built, how FNErrorWindow hands
 * them to a presenter, and how a rate limiter thins log lines. The window tests share one path: an
 * error or alert is registered, the headless presenter records it as a presentation, and the test
 * passes that presentation's identifier to dismiss. Dismissing is what sends a recovery choice on,
 * silences an identifier or lets a held-back kind show again. The window is reached through static
 * calls, so the fixture sets its presenter and silenced list before each of these tests.
 */
#include "StderrCapture.h"

#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"

#include <TestEnv.h>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(TitledError, TitleAndFormattedDescriptionUnderTheirKeys)
{
    const Error plain = errorWithDomain("CXCastErrorDomain", -1000, "Remote Speaker Connection Lost",
                                        "Zizarid lost connection to the remote speaker \"%@\".", "Den");
    EXPECT_EQ(plain.domain(), "CXCastErrorDomain");
    EXPECT_EQ(plain.code(), -1000);
    EXPECT_EQ(plain.userInfo().value(FNErrorTitleKey).toString(), "Remote Speaker Connection Lost");
    EXPECT_EQ(plain.userInfo().value(NSLocalizedDescriptionKey).toString(),
              "Zizarid lost connection to the remote speaker \"Den\".");
    EXPECT_EQ(plain.userInfo().size(), 2);

    // The map already holds a title, and the title passed as an argument must win over it, while
    // the unrelated entries come through unchanged.
    QVariantMap info{{FNErrorSupressesDetailsDisplay, true}, {FNErrorTitleKey, "old title"}, {"CWSpeaker", 7}};
    const Error over = errorWithDomain("CWZizaridErrorDomain", -1453, info, "Remote Speaker Already In Use", "%@",
                                       QStringLiteral("message"));
    EXPECT_EQ(over.title(), "Remote Speaker Already In Use");
    EXPECT_EQ(over.localizedDescription(), "message");
    EXPECT_TRUE(over.userInfo().value(FNErrorSupressesDetailsDisplay).toBool());
    EXPECT_EQ(over.userInfo().value("CWSpeaker").toInt(), 7);
    EXPECT_EQ(FNErrorSupressesDetailsDisplay, "FNErrorSupressesDetailsDisplay");
    EXPECT_EQ(FNErrorDontShowAgain, "FNErrorDontShowAgain");
}

// Positional conversions count arguments from 1, so %2$@ takes the second and %1$@ can take the
// first twice. Width and flags work as in printf: %5d turns 42 into three spaces and 42, %03d
// turns 5 into 005. A conversion with no argument left yields empty text, while a lone trailing
// percent sign and an unknown conversion such as %q are copied as they stand. The value 1 << 40
// needs %ld to keep more than 32 bits.
TEST(TitledError, FormatTable)
{
    struct Case {
        const char *format;
        QVariantList arguments;
        const char *expected;
    } cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%2$@ before %1$@", {"first", "second"}, "second before first"},
        {"%1$@ is %1$@", {"x"}, "x is x"},
        {"%d%% of %u, %ld", {-5, 7u, qint64(1) << 40}, "-5% of 7, 1099511627776"},
        {"[%5d|%-4d|%03d]", {42, 7, 5}, "[   42|7   |005]"},
        {"%.2f s", {1.23456}, "1.23 s"},
        {"%x %X", {255, 255}, "ff FF"},
        {"%s at %c", {"text", QChar('Z')}, "text at Z"},
        {"missing %@.", {}, "missing ."},
        {"a trailing %", {}, "a trailing %"},
        {"%q is not a conversion", {1}, "%q is not a conversion"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FNStringWithFormat(c.format, c.arguments), QString::fromUtf8(c.expected)) << c.format;
}

class Attempter : public FNErrorRecoveryAttempter
{
public:
    bool attemptRecoveryFromError(const Error &error, int optionIndex) override
    {
        calls.push_back({error.code(), optionIndex});
        return true;
    }
    std::vector<std::pair<qint64, int>> calls;
};

// Each test gets a fresh headless presenter and no silenced identifiers.
class ErrorWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
        FNErrorWindow::setDontShowAgainIdentifiers({});
    }
    void TearDown() override { FNErrorWindow::setPresenter(nullptr); }
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    StderrCapture quiet; // the headless presenter logs each presentation
};

TEST_F(ErrorWindow, HeadlessPresenterRecordsErrorsAndAlerts)
{
    QVariantMap info{{NSLocalizedRecoverySuggestionErrorKey, "Check it."}, {FNErrorSupressesDetailsDisplay, true}};
    FNErrorWindow::registerError(errorWithDomain("D", 1, info, "Title", "Description"));
    // With no title in the user info, the description moves up into the message text and the
    // informative text stays empty.
    FNErrorWindow::registerError(Error("D", 2, {{NSLocalizedDescriptionKey, "Only a description"}}));
    FNErrorWindow::registerAlertWithMessage("Zizarid Can't Transmit Itself",
                                            "Selecting Zizarid as an audio source is not valid.");
    const auto shown = presenter->presentations();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].messageText, "Title");
    EXPECT_EQ(shown[0].informativeText, "Description\n\nCheck it.");
    EXPECT_FALSE(shown[0].showsDetails);
    EXPECT_EQ(shown[1].messageText, "Only a description");
    EXPECT_TRUE(shown[1].informativeText.isEmpty());
    EXPECT_TRUE(shown[1].showsDetails);
    EXPECT_FALSE(shown[2].error.has_value());
    EXPECT_EQ(shown[2].messageText, "Zizarid Can't Transmit Itself");
    EXPECT_NE(shown[0].identifier, shown[1].identifier);
    EXPECT_TRUE(quiet.text().contains("D 1: Title - Description"));
}

// What another program can cause again and again: one presentation of a kind open at a time
// (errors by domain and code, alerts by message), the repeats counted in the log on ever rarer
// lines, the count once more when the open one is closed, and then the kind may show again.
// Without the option every error is shown.
TEST_F(ErrorWindow, OnePerKindShowsOneOfAKindAtATimeAndCountsTheRepeats)
{
    // Domain and code stay the same while the suggestion varies, so the errors made here are of
    // one kind although their texts differ.
    const auto timeout = [](const QString &request) {
        return Error("CWR", 6, {{NSLocalizedDescriptionKey, "Timeout Error"}, {NSLocalizedRecoverySuggestionErrorKey, request}});
    };
    for (int i = 0; i < 100; ++i)
        FNErrorWindow::registerError(timeout(QStringLiteral("request %1").arg(i)), FNErrorWindowOptionOnePerKind, {});
    // The same domain with another code, and below it the same code in another domain, are kinds
    // of their own and show beside the open timeout.
    FNErrorWindow::registerError(Error("CWR", 5, {{NSLocalizedDescriptionKey, "Set Speaker Volume Error"}}), FNErrorWindowOptionOnePerKind, {});
    FNErrorWindow::registerError(Error("Other", 6, {{NSLocalizedDescriptionKey, "Another domain"}}), FNErrorWindowOptionOnePerKind, {});
    for (int i = 0; i < 3; ++i)
        FNErrorWindow::registerAlertWithMessage("A connection error occurred", QStringLiteral("error %1").arg(i), FNErrorWindowOptionOnePerKind);
    auto shown = presenter->presentations();
    // One timeout, the volume error, the other domain and one alert: 100 + 1 + 1 + 3 registrations
    // give 4 presentations.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].informativeText, "request 0");
    EXPECT_EQ(shown[3].messageText, "A connection error occurred");
    // 99 repeats: lines for the 1st, 2nd, 4th, ... 64th; 2 alert repeats: lines for both.
    const QByteArray log = quiet.written();
    // Lines fall on repeats 1, 2, 4, 8, 16, 32 and 64, which makes 7; the next would be 128,
    // beyond the 99 there are.
    EXPECT_EQ(log.count("Not shown, one like it is open"), 7 + 2) << log.constData();
    // Request 0 is the one shown, so the 64th repeat is request 64.
    EXPECT_TRUE(log.contains("(64 times now): Timeout Error - request 64")) << log.constData();

    // Closed: the count is told, and the next of the kind shows.
    FNErrorWindow::dismiss(shown[0].identifier, 0, false);
    EXPECT_TRUE(quiet.written().contains("Closed; 99 more like it were not shown: Timeout Error - request 0"));
    FNErrorWindow::registerError(timeout("after"), FNErrorWindowOptionOnePerKind, {});
    shown = presenter->presentations();
    // The headless presenter keeps dismissed presentations in its list, so the count goes on from
    // 4 to 5.
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[4].informativeText, "after");

    // Without the option, and with a new presenter, nothing is held back.
    FNErrorWindow::registerError(timeout("plain"));
    // The "after" timeout is still open here, yet an error registered without the option is not
    // held back.
    EXPECT_EQ(presenter->presentations().size(), 6u);
    auto next = std::make_shared<FNHeadlessErrorPresenter>();
    // The old presenter's open timeout no longer counts once the presenter is replaced, so the
    // same kind shows at once.
    FNErrorWindow::setPresenter(next);
    FNErrorWindow::registerError(timeout("new presenter"), FNErrorWindowOptionOnePerKind, {});
    EXPECT_EQ(next->presentations().size(), 1u);
}

// The log's share for what another program causes: a burst, then a steady rate; what is held
// back is counted and the count written before the next line that passes.
TEST(ErrorLog, ARateLimitedShareWritesABurstThenASteadyRateAndCountsTheRest)
{
    // A clock the test moves by hand: the limiter reads it through the lambda, so no time passes
    // between lines unless now is changed.
    auto now = std::chrono::steady_clock::time_point{};
    // A burst of 3 lines, then 2 a second, so the 500 ms step below earns exactly one line.
    FNLogRateLimiter limiter(3, 2, [&] { return now; });
    StderrCapture log;
    for (int i = 0; i < 10; ++i)
        limiter.log(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(limiter.heldBackCount(), 7u);
    now += std::chrono::milliseconds(500); // one more line's worth
    limiter.log(QStringLiteral("line 10"));
    limiter.log(QStringLiteral("line 11"));
    const QByteArray text = log.text();
    EXPECT_EQ(text, QByteArray("line 0\nline 1\nline 2\n(7 lines like the next were not written: too many at once)\nline 10\n"));
    EXPECT_EQ(limiter.heldBackCount(), 8u);
}

TEST_F(ErrorWindow, DontShowAgainSilencesOnlyThatIdentifierAfterTheUserChoseIt)
{
    // The identifier contains the speaker's name, so silencing the warning for one speaker leaves
    // the others' warnings alone.
    auto warning = [](const QString &speaker) {
        return errorWithDomain("CXCastErrorDomain", 0,
                               QVariantMap{{FNErrorDontShowAgain, "CXPoorAudioQualityWarning-" + speaker}},
                               "Remote Speaker May Have Poor Audio Quality", "%@", speaker);
    };
    FNErrorWindow::registerError(warning("Den"));
    ASSERT_EQ(presenter->presentations().size(), 1u);
    const FNErrorPresentation first = presenter->presentations()[0];
    EXPECT_EQ(first.dontShowAgainIdentifier, "CXPoorAudioQualityWarning-Den");

    // Dismissed without the box: shown again.
    FNErrorWindow::dismiss(first.identifier, 0, false);
    FNErrorWindow::registerError(warning("Den"));
    ASSERT_EQ(presenter->presentations().size(), 2u);

    FNErrorWindow::dismiss(presenter->presentations()[1].identifier, 0, true);
    FNErrorWindow::registerError(warning("Den"));
    FNErrorWindow::registerError(warning("Kitchen"));
    const auto shown = presenter->presentations();
    // Two for Den and one for Kitchen; the third Den warning was dropped because the box had been
    // ticked on the second.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].dontShowAgainIdentifier, "CXPoorAudioQualityWarning-Kitchen");
    EXPECT_EQ(FNErrorWindow::dontShowAgainIdentifiers(), QStringList{"CXPoorAudioQualityWarning-Den"});

    // The box on an error without an identifier silences nothing.
    FNErrorWindow::registerError(Error("D", 5));
    FNErrorWindow::dismiss(presenter->presentations().back().identifier, 0, true);
    FNErrorWindow::registerError(Error("D", 5));
    EXPECT_EQ(presenter->presentations().size(), 5u);
}

TEST_F(ErrorWindow, ChosenRecoveryOptionGoesToTheDelegateOnce)
{
    auto delegate = std::make_shared<Attempter>();
    const Error error("LMKitErrorDomain", 12011, {{NSLocalizedRecoveryOptionsErrorKey, QStringList{"Open Preferences...", "Cancel"}}});
    FNErrorWindow::registerError(error, FNErrorWindowOptionWarning, delegate);
    ASSERT_EQ(presenter->presentations().size(), 1u);
    const FNErrorPresentation p = presenter->presentations()[0];
    EXPECT_EQ(p.recoveryOptions, (QStringList{"Open Preferences...", "Cancel"}));
    EXPECT_EQ(p.options, FNErrorWindowOptionWarning);
    // Index 1 is "Cancel"; the window passes it on like any other option and leaves its meaning to
    // the delegate.
    FNErrorWindow::dismiss(p.identifier, 1, false);
    FNErrorWindow::dismiss(p.identifier, 0, false); // already dismissed
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0], std::make_pair(qint64(12011), 1));

    // Without a delegate, the attempter in the user info answers; an index outside the options
    // (the plain "OK") asks nobody.
    auto attempter = std::make_shared<Attempter>();
    // QVariant keeps the exact type it is given, so the pointer is converted to the base class
    // pointer before it is stored; a shared_ptr to Attempter would be a different type to whoever
    // reads it.
    QVariantMap info{{NSLocalizedRecoveryOptionsErrorKey, QStringList{"Learn More..."}},
                     {NSRecoveryAttempterErrorKey, QVariant::fromValue(std::shared_ptr<FNErrorRecoveryAttempter>(attempter))}};
    FNErrorWindow::registerError(Error("CWZizaridErrorDomain", -2000, info));
    FNErrorWindow::dismiss(presenter->presentations().back().identifier, 0, false);
    FNErrorWindow::registerError(Error("CWZizaridErrorDomain", -2000, info));
    FNErrorWindow::dismiss(presenter->presentations().back().identifier, 3, false);
    EXPECT_EQ(attempter->calls.size(), 1u);
}

TEST_F(ErrorWindow, RegisteredFromAnotherThreadIsPresentedOnTheMainThread)
{
    class ThreadRecorder : public FNHeadlessErrorPresenter
    {
    public:
        // Notes the thread before the base class records the presentation, so that by the time the
        // list is no longer empty the flag is already set.
        void present(const FNErrorPresentation &p) override
        {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            FNHeadlessErrorPresenter::present(p);
        }
        std::atomic<bool> onMain{false};
    };
    auto recorder = std::make_shared<ThreadRecorder>();
    FNErrorWindow::setPresenter(recorder);
    // Registering from a worker must not wait for the main thread to present: this thread is
    // blocked in join meanwhile, and neither could go on.
    std::thread([] { FNErrorWindow::registerAlertWithMessage("From a worker", ""); }).join();
    EXPECT_TRUE(recorder->presentations().empty());
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder->presentations().empty(); }));
    EXPECT_TRUE(recorder->onMain);
}

} // namespace
