#include "StderrCapture.h"

#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"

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

TEST_F(ErrorWindow, DontShowAgainSilencesOnlyThatIdentifierAfterTheUserChoseIt)
{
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
    FNErrorWindow::dismiss(p.identifier, 1, false);
    FNErrorWindow::dismiss(p.identifier, 0, false); // already dismissed
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0], std::make_pair(qint64(12011), 1));

    // Without a delegate, the attempter in the user info answers; an index outside the options
    // (the plain "OK") asks nobody.
    auto attempter = std::make_shared<Attempter>();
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
        void present(const FNErrorPresentation &p) override
        {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            FNHeadlessErrorPresenter::present(p);
        }
        std::atomic<bool> onMain{false};
    };
    auto recorder = std::make_shared<ThreadRecorder>();
    FNErrorWindow::setPresenter(recorder);
    std::thread([] { FNErrorWindow::registerAlertWithMessage("From a worker", ""); }).join();
    EXPECT_TRUE(recorder->presentations().empty());
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder->presentations().empty(); }));
    EXPECT_TRUE(recorder->onMain);
}

} // namespace
