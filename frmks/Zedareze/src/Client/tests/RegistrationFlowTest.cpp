// Registering unit instances against a scripted host with a hand-moved clock: spacing, time-outs,
// back-off, fast failure, late and malformed replies, dropped connections, one completion.

#include "HostTestSupport.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

using namespace zedareze::client_test;
using namespace std::chrono_literals;

namespace {

using Answer = FakeHost::Answer;

// The limit is real time, whereas the flow's delays pass only when a test advances the manual
// clock. A test must therefore have moved the clock far enough before it waits here. A failed
// assertion leaves only this helper, and the test goes on to its own checks.
void waitForCompletion(const Outcome &outcome)
{
    ASSERT_TRUE(testenv::waitUntil([&] { return outcome.count() > 0; }, 60s));
}

/// Waits until the clock has been asked for `delay` as its latest delay (the work that asks runs
/// on another thread).
void waitForDelay(const ManualClock &clock, double delay)
{
    // The list is checked for being empty first, since it has no last element until the flow asks
    // for a delay. Only the latest delay counts, so this suits moments when the flow stands still
    // until the clock moves.
    ASSERT_TRUE(testenv::waitUntil([&] { return !clock.delays().isEmpty() && clock.delays().constLast() == delay; }, 60s))
        << "delays so far: " << clock.delays().size();
}

/// A waiting caller's flow has scheduled its first attempt (for now): let it run.
void startFirstAttempt(ManualClock &clock)
{
    // The attempt is scheduled from the caller's thread with a delay of zero. Advancing before
    // that request has arrived would find nothing to run, and the caller would stay blocked.
    ASSERT_TRUE(testenv::waitUntil([&] { return !clock.delays().isEmpty(); }, 60s));
    clock.advance(0);
}

} // namespace

// The delay is 0.25 s doubled for each attempt after the first: attempt 3 gives 0.25 * 2 * 2 =
// 1.0. Attempt 5 would give 4.0 and is held at 2.0, and attempt 0 is treated like attempt 1.
TEST(RegistrationFlowTest, RetryDelaysDoubleFromAQuarterSecondUpToTwo)
{
    const std::pair<int, double> cases[] = {{0, 0.25}, {1, 0.25}, {2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 2.0}, {9, 2.0}};
    for (const auto &[attempt, delay] : cases)
        EXPECT_EQ(KSAURegistrationRetryDelay(attempt), delay) << "attempt " << attempt;
}

// A unit that already carries a load error is turned away before a host is launched, whether or
// not the caller waits. The completion gets a status of its own for this, while the unit keeps the
// error it had.
TEST(RegistrationFlowTest, AUnitWithALoadErrorFailsAtOnceWithoutTraffic)
{
    HostFixture f;
    const KSAURegistrationPtr registration = f.registration();
    registration->descriptor()->setLastLoadError(KSAUErrorCouldNotOpen);
    for (const bool wait : {false, true}) {
        Outcome outcome;
        f.client->registerWithRegistration(registration, 44100, 2, {}, wait, false, outcome.completion());
        // Called before the call returns.
        EXPECT_EQ(outcome.count(), 1);
        EXPECT_EQ(outcome.lastStatus(), KSAURegistrationStatusHasLoadError);
    }
    f.drain();
    EXPECT_EQ(f.launches, 0);
    EXPECT_EQ(registration->descriptor()->lastLoadError(), KSAUErrorCouldNotOpen);
}

// The spacing goes by host service key, not by instance: the slots are at 0, 0.5 and 1.0 s. Since
// the host never answers, each started attempt leaves its handler in place, and the number of
// handlers tells how many have started.
TEST(RegistrationFlowTest, FirstAttemptsForOneHostStartHalfASecondApart)
{
    HostFixture f;
    f.host->script({}, {Answer::Never, 0});
    const KSAURegistrationPtr first = f.registration();
    const HostServiceKey key = f.key(first);
    ASSERT_TRUE(f.client->connectHost(key, std::nullopt));
    // Two more instances of the same unit.
    const auto second = std::make_shared<KSAURegistration>(first->descriptor(), QStringLiteral("instance-2"));
    const auto third = std::make_shared<KSAURegistration>(first->descriptor(), QStringLiteral("instance-3"));
    // The spacing applies only among registrations that share a key, so the rest of the test
    // depends on this.
    ASSERT_EQ(f.key(second), key);
    Outcome outcomes[3];
    int index = 0;
    for (const KSAURegistrationPtr &registration : std::array<KSAURegistrationPtr, 3>{first, second, third})
        f.client->registerWithRegistration(registration, 48000, 2, {}, outcomes[index++].completion());
    f.drain();
    f.drain();
    const auto waiting = [&] { return ZedarezeClientTestAccess::retryHandlers(*f.client, key).size(); };
    f.clock->advance(0);
    EXPECT_EQ(waiting(), 1);
    f.clock->advance(0.499);
    // At 0.499 s the second slot is still a millisecond away; the next step reaches 0.5 s exactly.
    EXPECT_EQ(waiting(), 1);
    f.clock->advance(0.001);
    EXPECT_EQ(waiting(), 2);
    f.clock->advance(0.5);
    EXPECT_EQ(waiting(), 3);
    for (const Outcome &outcome : outcomes)
        EXPECT_EQ(outcome.count(), 0);
}

TEST(RegistrationFlowTest, AHostThatNeverAnswersGetsFourAttemptsThenTookTooLong)
{
    HostFixture f;
    const double timeout = KSAUDescriptor::instantiationTimeout();
    // The delays expected below depend on this: an attempt that times out has then outlasted the
    // spacing, so the next one finds its slot free and is scheduled with a delay of 0.
    ASSERT_GT(timeout, KSAURegistrationAttemptSpacing);
    f.host->script({}, {Answer::Never, 0});
    Outcome outcome;
    const KSAURegistrationPtr registration = f.registerConnected(outcome);
    // One step covers the whole course, because delays asked for while the clock moves are served
    // within the same step. Four time-outs and the back-offs of 0.25 + 0.5 + 1.0 = 1.75 s fit well
    // inside it.
    f.clock->advance(10 * timeout);
    waitForCompletion(outcome);
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.lastStatus(), KSAUErrorTookTooLong);
    EXPECT_FALSE(outcome.hasState());
    // The time-out stays with the unit as its load error, so a later registration of it is refused
    // without trying the host.
    EXPECT_EQ(registration->descriptor()->lastLoadError(), KSAUErrorTookTooLong);
    // Scheduling (no wait), the attempt's time-out, the back-off before the next: four times.
    const QList<double> expected{0, timeout, 0.25, 0, timeout, 0.5, 0, timeout, 1.0, 0, timeout};
    // The list ends with a time-out, since no back-off follows the fourth attempt.
    EXPECT_EQ(f.clock->delays(), expected);
    ASSERT_TRUE(testenv::waitUntil([&] { return f.host->registrationTimes().size() == 4; }, 60s));
    EXPECT_TRUE(ZedarezeClientTestAccess::retryHandlers(*f.client, f.key(registration)).isEmpty());
}

// The waiting caller has a limit of four time-outs in all. The back-offs are not added to it: the
// attempts alone would need 1.75 s more to run their course, but the caller is released before
// that.
TEST(RegistrationFlowTest, AWaitingCallerGetsTookTooLongAfterFourTimeOuts)
{
    HostFixture f;
    const double timeout = KSAUDescriptor::instantiationTimeout();
    f.host->script({}, {Answer::Never, 0});
    const KSAURegistrationPtr registration = f.registration();
    Outcome outcome;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        f.client->registerWithRegistration(registration, 44100, 2, {}, true, false, outcome.completion());
        returned = true;
    });
    startFirstAttempt(*f.clock);
    // The connection is set up inside the first attempt, so that attempt reaches the host.
    ASSERT_TRUE(testenv::waitUntil([&] { return f.host->registrationTimes().size() == 1; }, 60s));
    EXPECT_EQ(f.launches, 1);
    f.clock->advance(4 * timeout - 0.01);
    // Real time for the caller's thread to return if it were released too early; without it the
    // check could run before that thread got its turn.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    f.clock->advance(0.01);
    // The outcome is read only after the join, when the caller's thread is finished with it.
    caller.join();
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.lastStatus(), KSAUErrorTookTooLong);
}

// The call blocks its thread until the host answers and then runs the completion on that same
// thread before it returns. The test thread has to drive the clock meanwhile, which is why the
// registration gets a thread of its own.
TEST(RegistrationFlowTest, AWaitingCallerGetsTheHostsAnswerOnItsOwnThread)
{
    HostFixture f;
    f.host->script({{Answer::State, 0}});
    Outcome outcome;
    std::thread::id answeredOn;
    const KSAURegistrationCompletion record = outcome.completion();
    std::thread caller([&] {
        f.client->registerWithRegistration(f.registration(), 44100, 2, {}, true, false,
                                           [&](std::shared_ptr<const KSAUInitialState> state, qint32 status) {
                                               answeredOn = std::this_thread::get_id();
                                               record(std::move(state), status);
                                           });
        EXPECT_EQ(answeredOn, std::this_thread::get_id());
    });
    startFirstAttempt(*f.clock);
    caller.join();
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.lastStatus(), 0);
    EXPECT_TRUE(outcome.hasState());
    const QStringList selectors = f.host->selectors();
    ASSERT_GE(selectors.size(), 2);
    // The order matters: the host is given its launch context before the first registration
    // reaches it.
    EXPECT_EQ(selectors.at(0), QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"));
    EXPECT_EQ(selectors.at(1), QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"));
}

// This answer is final: there is no back-off and no second attempt. The unit keeps the error, so
// the next registration completes during the call itself, which is why its status can be read
// without waiting.
TEST(RegistrationFlowTest, NotFoundCompletesAtOnceAndStaysWithTheUnit)
{
    HostFixture f;
    f.host->script({{Answer::Status, KSAUErrorNotFound}});
    Outcome outcome;
    const KSAURegistrationPtr registration = f.registerConnected(outcome);
    waitForCompletion(outcome);
    EXPECT_EQ(outcome.lastStatus(), KSAUErrorNotFound);
    EXPECT_EQ(registration->descriptor()->lastLoadError(), KSAUErrorNotFound);
    Outcome again;
    f.client->registerWithRegistration(registration, 44100, 2, {}, again.completion());
    EXPECT_EQ(again.lastStatus(), KSAURegistrationStatusHasLoadError);
    f.drain();
    EXPECT_EQ(outcome.count(), 1);
}

// The first attempt times out and only then gets its reply. Status 5 is dropped, and the second
// attempt brings 7 with two calls to the host. A late not-found ends the registration at once,
// after a single call.
TEST(RegistrationFlowTest, ALateReplyIsIgnoredUnlessTheHostCouldNotFindTheUnit)
{
    struct Case
    {
        qint64 late;
        qint32 expected;
        int hostCalls;
    };
    const Case cases[] = {{5, 7, 2}, {KSAUErrorNotFound, KSAUErrorNotFound, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late);
        HostFixture f;
        const double timeout = KSAUDescriptor::instantiationTimeout();
        f.host->script({{Answer::Never, 0}, {Answer::Status, 7}});
        Outcome outcome;
        f.registerConnected(outcome);
        ASSERT_TRUE(testenv::waitUntil([&] { return f.host->registrationTimes().size() == 1; }, 60s));
        f.clock->advance(timeout);
        f.host->answerKept(c.late);
        // The late not-found has to be handled before the clock moves on. Otherwise the 0.25 s
        // back-off could end first and start a second attempt, and the host would count two calls.
        if (c.late == KSAUErrorNotFound)
            waitForCompletion(outcome);
        f.clock->advance(0.25);
        waitForCompletion(outcome);
        f.drain();
        EXPECT_EQ(outcome.count(), 1);
        EXPECT_EQ(outcome.lastStatus(), c.expected);
        // Gives a surplus call the time to arrive at the host, so that the count below would show
        // it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(f.host->registrationTimes().size(), c.hostCalls);
    }
}

// A reply with the wrong class or a value out of range is not passed on to the caller. It counts
// as a failed attempt like a time-out, and the caller sees only the 9 from the second one.
TEST(RegistrationFlowTest, AMalformedReplyFailsTheAttemptAndTheNextOneSucceeds)
{
    for (const Answer malformed : {Answer::WrongClass, Answer::OutOfRange}) {
        SCOPED_TRACE(int(malformed));
        HostFixture f;
        f.host->script({{malformed, 0}, {Answer::Status, 9}});
        Outcome outcome;
        f.registerConnected(outcome);
        // Refused before the time-out: the back-off after attempt 1 is asked for at once.
        waitForDelay(*f.clock, 0.25);
        EXPECT_EQ(outcome.count(), 0);
        // Attempt 2 then waits for the key's next slot, half a second after attempt 1.
        f.clock->advance(0.5);
        waitForCompletion(outcome);
        EXPECT_EQ(outcome.count(), 1);
        EXPECT_EQ(outcome.lastStatus(), 9);
    }
}

// No time-out appears among the delays, because an attempt without a connection fails at once
// instead of waiting for a reply. The completion comes once, after the fourth attempt.
TEST(RegistrationFlowTest, AnUnreachableHostEndsWithHostUnavailableAfterFourAttempts)
{
    HostFixture f;
    f.reachable = false;
    const KSAURegistrationPtr registration = f.registration();
    Outcome outcome;
    f.client->registerWithRegistration(registration, 44100, 2, {}, outcome.completion());
    f.drain();
    f.drain();
    f.clock->advance(10);
    waitForCompletion(outcome);
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.lastStatus(), KSAUErrorHostUnavailable);
    // Back-off after each attempt without a host, and the half-second spacing of starts for the
    // key: attempt 2 waits for its slot at 0.5 s, the later ones find theirs free.
    const QList<double> expected{0, 0.25, 0.25, 0.5, 0, 1.0, 0};
    // On the clock: attempt 1 at 0, its back-off ends at 0.25 and the slot is at 0.5, so 0.25
    // more. Attempt 2 at 0.5 backs off to 1.0, attempt 3 at 1.0 backs off to 2.0, and attempt 4
    // runs there. The step of 10 s above covers it all.
    EXPECT_EQ(f.clock->delays(), expected);
    // Each attempt queued a set-up behind itself; the last one runs after the completion.
    f.drain();
    EXPECT_EQ(f.launches, 4);
}

// The host drops the connection while the first attempt still waits for its answer. By default the
// registration goes on with a new host and gets 3 from the second scripted answer, with two
// launches. A caller that asked to be notified gets the failure instead, and no second host is
// launched.
TEST(RegistrationFlowTest, ADroppedConnectionRetriesOrEndsAsTheCallerAsked)
{
    struct Case
    {
        bool notifyOnInvalidation;
        qint32 expected;
        int launches;
    };
    const Case cases[] = {{false, 3, 2}, {true, KSAUErrorHostUnavailable, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.notifyOnInvalidation);
        HostFixture f;
        f.host->script({{Answer::Never, 0}, {Answer::Status, 3}});
        Outcome outcome;
        const HostServiceKey key = f.key(f.registerConnected(outcome, c.notifyOnInvalidation));
        ASSERT_TRUE(testenv::waitUntil([&] { return f.host->registrationTimes().size() == 1; }, 60s));
        f.host->dropConnections();
        // The client learns of the drop on its own time; going on before it has let go of the
        // connection would race with that.
        ASSERT_TRUE(testenv::waitUntil([&] { return !f.client->hostConnection(key); }, 60s));
        if (!c.notifyOnInvalidation) {
            // Retried after the first back-off (asked for once the drop reaches the queue), the
            // set-up queued behind that attempt; once more, connected.
            waitForDelay(*f.clock, 0.25);
            // More than the back-offs between four attempts can add up to, 0.25 + 0.5 + 1.0 = 1.75
            // s, so the retry that finds the new host lies within this step.
            f.clock->advance(5);
        }
        waitForCompletion(outcome);
        EXPECT_EQ(outcome.count(), 1);
        EXPECT_EQ(outcome.lastStatus(), c.expected);
        EXPECT_EQ(f.launches, c.launches);
    }
}

// The label passed with the call takes precedence over the unit's own key. One that cannot be
// parsed is no error: the registration falls back to the unit's key and still succeeds.
TEST(RegistrationFlowTest, ALabelThatParsesChoosesTheHostServiceElseTheUnitsOwn)
{
    // A label names an architecture by name, which reads back as the named one.
    const HostServiceKey other{QStringLiteral("other-group"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64};
    struct Case
    {
        const char *name;
        QString label;
        bool expectOther;
    };
    const Case cases[] = {
        {"label of another service", ZedarezeClient::hostServiceLabel(kClientIdentifier, other), true},
        {"label that does not parse", QStringLiteral("com.rizudoza.Zizarid:SomethingElse:arm64:uid:g"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture f;
        f.host->script({{Answer::Status, 0}});
        const KSAURegistrationPtr registration = f.registration();
        Outcome outcome;
        std::thread caller([&] {
            f.client->registerWithRegistration(registration, c.label, 44100, 2, {}, true, false, false, outcome.completion());
        });
        startFirstAttempt(*f.clock);
        caller.join();
        EXPECT_EQ(outcome.lastStatus(), 0);
        // Both keys are looked at, so a connection under the wrong one would show as well. The
        // single launch below confirms that no second host was started on the side.
        EXPECT_EQ(f.client->hostConnection(other) != nullptr, c.expectOther);
        EXPECT_EQ(f.client->hostConnection(f.key(registration)) != nullptr, !c.expectOther);
        EXPECT_EQ(f.launches, 1);
    }
}
