/*
 * Checks how prompts pass between a waiting command thread and the main thread that shows them. A
 * test normally sets a scripted provider, asks through a window controller on another thread, and
 * turns the main event loop until the future is ready. Calling get() before that would block the
 * very thread that has to show the prompt. The provider's records of shown, open and closed
 * prompts then tell what happened on the way.
 */
#include "shell/SVPasswordPromptService.h"
#include "shell/SVPasswordWindowController.h"
#include "shell/SVScriptedPasswordPromptProvider.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <future>
#include <thread>

using Step = SVScriptedPasswordPromptProvider::Step;

namespace {

// Runs `ask` on a thread of its own, as a speaker's command thread would.
template<typename F>
auto onCommandThread(F ask)
{
    // The explicit policy matters: a deferred task would never report ready to wait_for, and would
    // run on the main thread once get() was called.
    return std::async(std::launch::async, std::move(ask));
}

template<typename T>
bool readyWhileSpinning(std::future<T> &future, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    // A zero timeout only polls, so the main loop gets its turn between two looks.
    return testenv::waitUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              timeout);
}

Step confirm(const QString &text, bool remember, int delay = 0)
{
    Step step;
    step.text = text;
    step.rememberPassword = remember;
    step.delayMilliseconds = delay;
    return step;
}

// Leaves text unset, which is what Cancel means; the flag can still be on, to check that it is
// dropped without a confirmed text.
Step cancel(bool remember)
{
    Step step;
    step.rememberPassword = remember;
    return step;
}

// Carries the check box state out with the text, since the window controller is gone when the
// command thread ends.
struct Result
{
    std::optional<QString> text;
    bool remember = false;
};

} // namespace

class PasswordPromptTest : public ::testing::Test
{
protected:
    SVPasswordPromptService service;
    std::shared_ptr<SVScriptedPasswordPromptProvider> provider;

    void useScript(QList<Step> script)
    {
        // A new provider for each script, so its records start empty and a loop over cases can
        // expect exactly one shown request each time.
        provider = std::make_shared<SVScriptedPasswordPromptProvider>(script);
        service.setProvider(provider);
    }

    std::future<Result> ask(SVPasswordPromptKind kind, const QString &name)
    {
        // kind and name are copied because the thread may outlast ask(); service is reached
        // through the fixture, which must therefore outlive the thread.
        return onCommandThread([this, kind, name] {
            SVPasswordWindowController window(service);
            Result result;
            result.text = kind == SVPasswordPromptKind::Password ? window.passwordForSpeakerName(name)
                                                                 : window.passcodeForSpeakerName(name);
            // Read after the blocking call above, as the flag belongs to the answer that call
            // waited for.
            result.remember = window.rememberPassword();
            window.close();
            return result;
        });
    }
    std::future<Result> askPassword(const QString &name) { return ask(SVPasswordPromptKind::Password, name); }
    std::future<Result> askPasscode(const QString &name) { return ask(SVPasswordPromptKind::Passcode, name); }
};

TEST_F(PasswordPromptTest, AnswersAndCancels)
{
    struct Case
    {
        const char *name;
        bool passcode;
        Step step;
        const char *text; // nullptr: no answer
        bool remember;
    };
    // The scripted provider hands on whatever its step holds, so the filtering under test lies
    // behind it. For example, confirm("", true) reaches the service as an empty text with remember
    // on, yet the caller must see no text and false.
    const Case cases[] = {
        {"password confirmed and remembered", false, confirm("secret", true), "secret", true},
        {"password confirmed, not remembered", false, confirm("secret", false), "secret", false},
        {"password cancelled with remember on", false, cancel(true), nullptr, false},
        {"passcode never remembered", true, confirm("1234", true), "1234", false},
        {"passcode cancelled", true, cancel(false), nullptr, false},
        {"empty text cannot be confirmed", false, confirm("", true), nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useScript({c.step});
        auto future = c.passcode ? askPasscode("Kitchen") : askPassword("Kitchen");
        ASSERT_TRUE(readyWhileSpinning(future));
        const Result result = future.get();
        EXPECT_EQ(result.text, c.text ? std::optional<QString>(QString(c.text)) : std::nullopt);
        EXPECT_EQ(result.remember, c.remember);
        ASSERT_EQ(provider->shownRequests().size(), 1);
        const SVPasswordPromptRequest shown = provider->shownRequests().first();
        if (c.passcode) {
            EXPECT_EQ(shown.title, "Enter the on-screen code shown by \"Kitchen\".");
            EXPECT_EQ(shown.fieldLabel, "Passcode:");
            EXPECT_FALSE(shown.offersRemember);
        } else {
            EXPECT_EQ(shown.title, "The remote speaker \"Kitchen\" requires a password.");
            EXPECT_EQ(shown.fieldLabel, "Password:");
            EXPECT_TRUE(shown.offersRemember);
        }
    }
}

TEST_F(PasswordPromptTest, CommandThreadWaitsWhileTheMainLoopRuns)
{
    // With 200 ms until the answer and a tick every 5 ms, about 40 ticks fit in; asking for 10
    // leaves room for a busy machine.
    useScript({confirm("pw", false, 200)});
    int ticks = 0;
    int loopLevelInProvider = -1;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        // Sampled once, from a timer on the main loop while the prompt is open; -1 remains if that
        // moment was never seen.
        if (provider->openPromptCount() == 1 && loopLevelInProvider < 0)
            loopLevelInProvider = QThread::currentThread()->loopLevel();
    });
    ticker.start(5);
    auto future = askPassword("Den");
    ASSERT_TRUE(readyWhileSpinning(future));
    EXPECT_EQ(future.get().text, QString("pw"));
    // The main loop kept turning while the command thread waited, and no loop was nested in it.
    EXPECT_GE(ticks, 10);
    ASSERT_GE(loopLevelInProvider, 0) << "the open prompt was never seen from the main loop";
    // Level 0 or 1 passes, depending on how waitUntil turns the loop; a loop nested in a running
    // one would give 2 or more.
    EXPECT_LE(loopLevelInProvider, 1);
}

TEST_F(PasswordPromptTest, SecondRequestWaitsForTheOpenOne)
{
    // With an empty script prompts stay open until answerOpenPrompt, so the test decides when each
    // one ends.
    useScript({});
    auto first = askPassword("First");
    // Waiting here fixes the order; two threads started together could reach the queue either way
    // round.
    ASSERT_TRUE(testenv::waitUntil([&] { return provider->openPromptCount() == 1; }));
    auto second = askPasscode("Second");
    // The queue count leaves out the open prompt: one is shown and one waits, so 1 is expected,
    // not 2.
    ASSERT_TRUE(testenv::waitUntil([&] { return service.queuedPromptCount() == 1; }));
    EXPECT_EQ(provider->shownRequests().size(), 1);

    ASSERT_TRUE(provider->answerOpenPrompt(confirm("one", true)));
    ASSERT_TRUE(readyWhileSpinning(first));
    ASSERT_TRUE(testenv::waitUntil([&] { return provider->openPromptCount() == 1; }));
    EXPECT_EQ(provider->shownRequests().last().speakerName, "Second");
    ASSERT_TRUE(provider->answerOpenPrompt(confirm("2222", false)));
    ASSERT_TRUE(readyWhileSpinning(second));

    const Result a = first.get(), b = second.get();
    EXPECT_EQ(a.text, QString("one"));
    EXPECT_TRUE(a.remember);
    EXPECT_EQ(b.text, QString("2222"));
    // The provider keeps this peak itself, so it also catches a brief overlap that polling
    // openPromptCount would miss.
    EXPECT_EQ(provider->maximumOpenPromptCount(), 1);
}

TEST_F(PasswordPromptTest, ClosingFromAnotherThreadWithdrawsTheOpenPrompt)
{
    useScript({});
    // Declared before the future: locals are destroyed in reverse, and the future from std::async
    // waits for its thread, which still uses window.
    SVPasswordWindowController window(service);
    auto future = onCommandThread([&] { return window.passwordForSpeakerName("Gone"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return provider->openPromptCount() == 1; }));
    window.close(); // e.g. the speaker was disconnected meanwhile
    ASSERT_TRUE(readyWhileSpinning(future));
    EXPECT_EQ(future.get(), std::nullopt);
    // The waiter may be released before the provider hears of the withdrawal, so this is waited
    // for rather than checked at once.
    ASSERT_TRUE(testenv::waitUntil([&] { return provider->closedPrompts().size() == 1; }));
    EXPECT_EQ(provider->openPromptCount(), 0);
    // Identifier 0 stands for no open prompt.
    EXPECT_EQ(service.openPromptIdentifier(), 0u);
}

TEST_F(PasswordPromptTest, QuitAnswersEveryWaiter)
{
    useScript({});
    auto first = askPassword("A");
    auto second = askPassword("B");
    // Either thread may come first; the checks below hold whichever prompt is open and whichever
    // is queued.
    ASSERT_TRUE(testenv::waitUntil([&] { return provider->openPromptCount() == 1 && service.queuedPromptCount() == 1; }));
    service.cancelAllPrompts();
    ASSERT_TRUE(readyWhileSpinning(first));
    ASSERT_TRUE(readyWhileSpinning(second));
    EXPECT_EQ(first.get().text, std::nullopt);
    EXPECT_EQ(second.get().text, std::nullopt);
    // Two waiters but one closed prompt: the queued request never reached the provider, so there
    // was nothing to close for it.
    EXPECT_EQ(provider->closedPrompts().size(), 1);
}

TEST_F(PasswordPromptTest, WithoutAProviderTheAuthorisationIsRefused)
{
    service.setProvider(nullptr);
    auto future = askPassword("Nobody");
    // The request must be answered even with nobody to show it; a thread left waiting would fail
    // here after the 5 second timeout.
    ASSERT_TRUE(readyWhileSpinning(future));
    EXPECT_EQ(future.get().text, std::nullopt);
}

TEST_F(PasswordPromptTest, MainThreadCallersUseTheCompletion)
{
    // With a delay of 0 the provider replies inside showPrompt, so an answer still missing right
    // after requestPrompt shows that the request itself was deferred.
    useScript({confirm("now", true)});
    std::optional<SVPasswordPromptAnswer> answer;
    service.requestPrompt(SVPasswordPromptKind::Password, "Here", [&](const SVPasswordPromptAnswer &a) { answer = a; });
    EXPECT_FALSE(answer) << "the request travels through the event loop";
    ASSERT_TRUE(testenv::waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->text, QString("now"));
    EXPECT_TRUE(answer->rememberPassword);
}
