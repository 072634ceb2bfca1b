// The remote speaker against the test receiver in its AirPlay 1 mode (tests/airplay2receiver),
// found through its "_raop._tcp." record: PIN pairing with the code from the prompt, bit-exact
// audio, pair-verify with the stored keys on the next connect, a wrong PIN, a receiver whose
// signature does not verify (and pairing again from the error), auth-setup, and a receiver that
// stalls in each pairing step.

#include "AP2TestReceiver.h"
#include "CWTestAudioFeeder.h"
#include "DnssdTestSupport.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "NetworkTestSupport.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPPairingSteps.h"
#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "shell/CWPreferences.h"
#include "shell/SVPasswordPromptService.h"
#include "shell/SVScriptedPasswordPromptProvider.h"
#include "virirez/FNErrorWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {

constexpr double kLeadIn = 2.0;
constexpr double kSignalSeconds = 3.0;
// Counts only towards the frames to feed before the speaker is switched off, so that the end of
// the signal is not cut short.
constexpr double kTail = 2.0;

/// The test receiver in its AirPlay 1 mode ("pin" or "auth-setup"), published through DNS-SD.
class AirPlay1Receiver : public AP2TestReceiver
{
public:
    explicit AirPlay1Receiver(const QString &mode, const QStringList &arguments = {})
        : AP2TestReceiver(QStringList{QStringLiteral("--airplay1"), mode} + arguments), m_mode(mode)
    {
    }

    /// Published once, with the TXT of a receiver of its mode.
    bool published()
    {
        // One receiver may serve several speakers in a test, and they share the record. After a
        // failed attempt the flag stays false, so the next call tries again.
        if (m_published)
            return true;
        QStringList txt{"txtvers=1", "ch=2", "cn=0,1", "et=0", "md=0,1,2", "sr=44100", "ss=16", "tp=UDP",
                        "vn=65537", "da=true", "am=TestReceiver1,1", "pw=false"};
        // In PIN mode the record carries the public key the receiver reported at start, so the
        // process must be running before it can be published.
        if (m_mode == QLatin1String("pin"))
            txt << "sf=0x8" << QStringLiteral("pk=") + publicKey;
        else
            txt << "sf=0x4" << "ft=0x4000000,0x1";
        // A port of 0 means the receiver never reported that it listens, and nothing is published
        // then.
        m_published = port > 0 && publishAirPlay1(dnssdtest::uniqueName(QStringLiteral("ZZ AP1 ") + m_mode), txt);
        return m_published;
    }

    /// The decoded audio, once the session's stream has ended.
    std::vector<int16_t> audio()
    {
        // The event is awaited before the file is opened, because until then the receiver may
        // still be writing it. An empty result stands for a missing event as well as an unreadable
        // file.
        if (waitForEvent("audio").isEmpty())
            return {};
        QFile file(audioFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = file.readAll();
        // Two bytes make one sample and an odd last byte is dropped: 5 bytes give 2 samples, of
        // which 4 bytes are copied.
        std::vector<int16_t> samples(size_t(bytes.size()) / 2);
        std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
        return samples;
    }

private:
    QString m_mode;
    bool m_published = false;
};

/// Answers each prompt with the PIN the receiver shows.
class PinPrompts
{
public:
    // The prompt service is shared by the whole process, so the provider is installed for the
    // lifetime of this object and removed afterwards. Create it before connecting a speaker that
    // will ask for a PIN.
    PinPrompts() { SVPasswordPromptService::sharedService().setProvider(provider); }
    ~PinPrompts() { SVPasswordPromptService::sharedService().setProvider(nullptr); }

    /// Waits for a prompt and answers it with `pin` (or the receiver's own PIN when none).
    bool answer(AirPlay1Receiver &receiver, std::optional<QString> pin = std::nullopt)
    {
        if (!pin) {
            // Takes the event from the queue, so a second pairing waits for the PIN shown then and
            // does not reuse the first. With a PIN passed in, the event is left untouched.
            const QJsonObject shown = receiver.waitForEvent("pin");
            if (shown.isEmpty())
                return false;
            pin = shown.value("pin").toString();
        }
        // The receiver's event and the speaker's prompt come from two processes in no fixed order,
        // so knowing the PIN does not mean that a prompt is open yet.
        if (!testenv::waitUntil([&] { return provider->openPromptCount() > 0; }, 20s))
            return false;
        return provider->answerOpenPrompt({pin, false, 0});
    }

    std::shared_ptr<SVScriptedPasswordPromptProvider> provider = std::make_shared<SVScriptedPasswordPromptProvider>();
};

class AirPlay1PairingPeerTest : public RemoteSpeakerFixture
{
protected:
    AirPlay1PairingPeerTest() : RemoteSpeakerFixture(kLeadIn, kSignalSeconds) {}

    void SetUp() override
    {
        RemoteSpeakerFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startFeeder());
    }

    /// A speaker made from the receiver's record as DNS-SD resolves it, without stored pairing.
    std::shared_ptr<CWRemoteSpeaker> speakerFor(AirPlay1Receiver &receiver, bool keepPairing = false)
    {
        // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
        // returns a value. A null result tells the caller to stop, which the tests do with an
        // ASSERT of their own.
        EXPECT_TRUE(receiver.published());
        const CWServiceRecordRef record = resolveRecord(receiver.raopServiceName(), QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(record) << receiver.raopServiceName().toStdString();
        if (!record)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
        // The receivers of these tests share one hardware address, so keys stored by an earlier
        // test could be taken for this one's. Pass true to connect again with the keys just
        // stored.
        if (!keepPairing)
            CWPreferences::sharedPrefs().setLTPKTokens({}, speaker->longIdentifier());
        speakers.append(speaker);
        return speaker;
    }

    /// Plays the signal through a connected speaker and switches it off; the receiver decoded
    /// the whole signal, bit for bit.
    void expectSignalPlayed(CWRemoteSpeaker &speaker, AirPlay1Receiver &receiver)
    {
        // (2 + 3 + 2) s at 44100 frames a second makes 308700 frames. Counting the frames fed, not
        // the time passed, keeps a slow machine from ending the signal early.
        const auto frames = uint64_t((kLeadIn + kSignalSeconds + kTail) * 44100.0);
        ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 30s));
        // The receiver reports its audio when the stream ends, so the speaker has to be switched
        // off before audio() can return.
        speaker.disconnect();
        ASSERT_TRUE(waitForState(speaker, kIdle));
        const std::vector<int16_t> played = receiver.audio();
        const auto join = joinPlayedToSignal(played, signal);
        ASSERT_TRUE(join) << "what the receiver played is not the signal (" << played.size() << " samples)";
        EXPECT_EQ(join->signalFrame, 0u) << "it started part-way into the signal";
        // The signal holds two interleaved channels, so half its size is its number of frames.
        // Together with a start at frame 0 this rules out a lost beginning as well as a lost end.
        EXPECT_EQ(join->matchedFrames, signal.size() / 2) << "first difference at frame " << join->matchedFrames;
    }

};

} // namespace

// Two connects against one receiver process. The first pairs with the PIN, verifies and plays; the
// second uses a new speaker object and may only verify, which shows that the stored keys are
// enough.
TEST_F(AirPlay1PairingPeerTest, PairsWithThePinPlaysBitExactAndVerifiesWithTheStoredKeysNextTime)
{
    AirPlay1Receiver receiver(QStringLiteral("pin"));
    PinPrompts prompts;
    auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder recorder(speaker.get());

    speaker->connect();
    ASSERT_TRUE(prompts.answer(receiver));
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << recorder.errors.value(0).debugDescription().toStdString();
    EXPECT_EQ(prompts.provider->shownRequests().value(0).kind, SVPasswordPromptKind::Passcode);
    const QJsonObject paired = receiver.waitForEvent("paired");
    ASSERT_FALSE(paired.isEmpty());
    // Pair-verify follows pairing within the same connect. Its event is taken here, so the wait
    // after the second connect cannot be satisfied by this one.
    EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");

    // What is kept: the receiver's key in the preferences, our seed (whose public key the
    // receiver now knows) in the password store.
    const QVariantMap tokens = CWPreferences::sharedPrefs().ltpkTokensForSpeaker(speaker->longIdentifier()).value_or(QVariantMap());
    EXPECT_EQ(tokens.value("ltpk").toByteArray().size(), 32);
    EXPECT_EQ(tokens.value("secretSeed").toByteArray().size(), 32);
    // Reads the stored preferences entry directly. The getter above returns both keys together and
    // could not show where the seed is kept.
    const QVariant inFile = CWPreferences::sharedPrefs().defaults().objectForKey(QStringLiteral("speakerLTPKTokens"));
    EXPECT_FALSE(inFile.toMap().value(speaker->longIdentifier()).toMap().contains("secretSeed"));

    expectSignalPlayed(*speaker, receiver);
    EXPECT_TRUE(recorder.errors.isEmpty());

    // The next connect, by a new speaker object as after a restart: pair-verify alone, no PIN.
    ASSERT_NO_FATAL_FAILURE(startFeeder());
    speaker = speakerFor(receiver, true);
    ASSERT_TRUE(speaker);
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    const QJsonObject verified = receiver.waitForEvent("pair-verify");
    EXPECT_EQ(verified.value("result").toString(), "verified");
    // The same controller name as at pairing shows that the stored identity was used again and no
    // new one was made.
    EXPECT_EQ(verified.value("controller").toString(), paired.value("controller").toString());
    // The PIN event of the first connect was taken by answer(), so one found here would belong to
    // the second.
    EXPECT_EQ(receiver.eventsNamed("pin").size(), 0);
    EXPECT_EQ(prompts.provider->shownRequests().size(), 1);
    expectSignalPlayed(*speaker, receiver);
}

TEST_F(AirPlay1PairingPeerTest, AWrongPinIsReportedAsAnIncorrectPasscode)
{
    AirPlay1Receiver receiver(QStringLiteral("pin"), {QStringLiteral("--pin"), QStringLiteral("4321")});
    PinPrompts prompts;
    const auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder recorder(speaker.get());
    speaker->connect();
    // The receiver is started with 4321 as its PIN, so 1234 is certain to be wrong; a random PIN
    // could match by chance.
    ASSERT_TRUE(prompts.answer(receiver, QStringLiteral("1234")));
    // A failed connect is three state changes, compared as a whole with kFailedConnect on the next
    // line.
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; }, 20s));
    EXPECT_EQ(recorder.transitions, kFailedConnect);
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_EQ(recorder.errors[0].code(), -1402);
    EXPECT_EQ(recorder.errors[0].title(), QStringLiteral("RTSP Password Authorization Error"));
    // Confirms from the receiver's side that the PIN was the reason, and not some other failure
    // with the same outcome.
    EXPECT_EQ(receiver.waitForEvent("pair-setup-pin").value("result").toString(), "wrong pin");
    // Nothing was kept but our own identity.
    const QVariantMap tokens = CWPreferences::sharedPrefs().ltpkTokensForSpeaker(speaker->longIdentifier()).value_or(QVariantMap());
    EXPECT_FALSE(tokens.contains("ltpk"));
}

// The receiver spoils its signature for as long as it runs, so pairing succeeds each time and the
// verification after it fails each time. That allows both recovery choices to be tried on one
// error.
TEST_F(AirPlay1PairingPeerTest, ASignatureThatDoesNotVerifyEndsTheConnectAndOffersToPairAgain)
{
    AirPlay1Receiver receiver(QStringLiteral("pin"), {QStringLiteral("--inject"), QStringLiteral("ap1-bad-signature")});
    PinPrompts prompts;
    auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder recorder(speaker.get());

    // Paired with the PIN, the very first verification already fails: not ignored, nothing more
    // is said to the receiver, the connect ends.
    speaker->connect();
    ASSERT_TRUE(prompts.answer(receiver));
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; }, 20s));
    EXPECT_EQ(recorder.transitions, kFailedConnect);
    ASSERT_EQ(recorder.errors.size(), 1);
    const Error error = recorder.errors[0];
    EXPECT_EQ(error.domain(), CWZizaridErrorDomain);
    EXPECT_EQ(error.code(), -1403);
    EXPECT_EQ(error.userInfo().value(NSLocalizedRecoveryOptionsErrorKey).toStringList(),
              (QStringList{"Pair Again", "Cancel"}));
    EXPECT_TRUE(receiver.eventsNamed("pair-verify").isEmpty()) << "the second pair-verify request went out";
    EXPECT_EQ(speaker->state(), kIdle);

    // "Cancel" keeps the pairing; "Pair Again" forgets the receiver's key and connects, asking
    // for a new PIN.
    const auto attempter = error.userInfo().value(NSRecoveryAttempterErrorKey).value<std::shared_ptr<FNErrorRecoveryAttempter>>();
    ASSERT_TRUE(attempter);
    // The number is the index into the recovery options checked above: 0 is "Pair Again", 1 is
    // "Cancel". Cancel is tried first because the other choice forgets the key whose presence is
    // checked next.
    EXPECT_FALSE(attempter->attemptRecoveryFromError(error, 1));
    EXPECT_TRUE(CWPreferences::sharedPrefs().ltpkTokensForSpeaker(speaker->longIdentifier())->contains("ltpk"));
    const qsizetype promptsBefore = prompts.provider->shownRequests().size();
    EXPECT_TRUE(attempter->attemptRecoveryFromError(error, 0));
    // The new connect has already begun when the attempt returns, so no wait is needed here.
    EXPECT_EQ(speaker->state(), kConnecting);
    ASSERT_TRUE(prompts.answer(receiver));
    EXPECT_EQ(prompts.provider->shownRequests().size(), promptsBefore + 1);
    // The second attempt fails like the first, adding three transitions to the three recorded
    // before, and a second error.
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 6; }, 20s));
    EXPECT_EQ(recorder.errors.size(), 2);
    // No wait has taken a "paired" event, so both pairings are still in the queue to be counted.
    EXPECT_EQ(receiver.eventsNamed("paired").size(), 2);
}

// This mode shows no PIN, so no prompt provider is installed. The speaker has to reach the
// connected state without one.
TEST_F(AirPlay1PairingPeerTest, AuthSetupPresentsOurKeyBeforeTheSession)
{
    AirPlay1Receiver receiver(QStringLiteral("auth-setup"));
    const auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder recorder(speaker.get());
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << recorder.errors.value(0).debugDescription().toStdString();
    const QJsonObject accepted = receiver.waitForEvent("auth-setup");
    EXPECT_EQ(accepted.value("result").toString(), "accepted");
    // 64 hexadecimal digits are a key of 32 bytes.
    EXPECT_EQ(accepted.value("key").toString().size(), 64);
    expectSignalPlayed(*speaker, receiver);
}

// Each case starts a receiver that stops answering at one step, and expects one connection error
// and a return to idle. The pair-verify-1 step appears twice, once right after pairing and once
// with keys already stored, since the speaker reaches it by different routes.
TEST_F(AirPlay1PairingPeerTest, AReceiverStallingInAnyPairingStepEndsInAConnectionErrorInBoundedTime)
{
    const struct
    {
        const char *step;
        const char *mode;
        bool paired; // the speaker holds a pairing from an earlier connect
    } cases[] = {
        {"pair-pin-start", "pin", false},   {"pair-setup-pin-1", "pin", false}, {"pair-setup-pin-2", "pin", false},
        {"pair-setup-pin-3", "pin", false}, {"pair-verify-1", "pin", false},    {"pair-verify-2", "pin", false},
        {"pair-verify-1", "pin", true},     {"auth-setup", "auth-setup", false},
    };
    constexpr double kReplyTimeout = 3.0;
    for (const auto &c : cases) {
        AirPlay1Receiver receiver(QString::fromLatin1(c.mode), {QStringLiteral("--stall"), QString::fromLatin1(c.step)});
        PinPrompts prompts;
        const auto speaker = speakerFor(receiver);
        ASSERT_TRUE(speaker);
        if (c.paired) {
            // A pairing kept from before: the receiver stalls before it could tell it is stale.
            CWPreferences::sharedPrefs().setLTPKTokens({{"ltpk", QByteArray(32, 'k')}, {"secretSeed", QByteArray(32, 's')}},
                                                       speaker->longIdentifier());
        }
        // Set before connecting, so that each stall costs about three seconds and the whole table
        // can run.
        speaker->_setRTSPTimeouts(shortReplyTimeouts(kReplyTimeout));
        SpeakerRecorder recorder(speaker.get());
        QElapsedTimer clock;
        clock.start();
        speaker->connect();
        // A PIN is asked for only if the speaker is unpaired, the mode uses one and the receiver
        // gets past pair-pin-start. In the remaining cases no prompt is due, and waiting for one
        // would fail the test.
        if (!c.paired && std::strcmp(c.mode, "pin") == 0 && std::strcmp(c.step, "pair-pin-start") != 0) {
            ASSERT_TRUE(prompts.answer(receiver)) << c.step;
        }
        // Longer than the limit checked below, so a connect that ends late still reaches that
        // check and is reported with its time.
        ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; }, 40s)) << c.step;
        std::cout << c.step << (c.paired ? " (paired)" : "") << ": stalled to idle in " << secondsSince(clock) << " s\n";
        // Proves that the receiver really got to the step named; an earlier failure could
        // otherwise pass for the stall.
        EXPECT_FALSE(receiver.waitForEvent("stalled").isEmpty()) << c.step;
        EXPECT_EQ(recorder.transitions, kFailedConnect) << c.step;
        ASSERT_EQ(recorder.errors.size(), 1) << c.step;
        EXPECT_EQ(recorder.errors[0].code(), -1300) << c.step;
        // One reply time-out, not one per step that follows.
        EXPECT_LT(secondsSince(clock), 3 * kReplyTimeout + 10.0) << c.step;
        EXPECT_EQ(speaker->state(), kIdle) << c.step;
        // All speakers are switched off first and waited for afterwards. They must be idle before
        // the receiver is destroyed at the end of this round, and the list is emptied so the next
        // case starts without them.
        for (const auto &s : speakers)
            s->disconnect();
        for (const auto &s : speakers)
            EXPECT_TRUE(waitForState(*s, kIdle)) << c.step;
        speakers.clear();
    }
}

// Calls the pairing steps directly on a connection, without a speaker or prompt, so the tokens can
// be inspected after each outcome. One receiver serves the cases in turn, so a right PIN must
// still be accepted after wrong ones.
TEST_F(AirPlay1PairingPeerTest, OurSeedIsMadeWhenMissingOrUnusableAndKeptWhetherPairingSucceedsOrNot)
{
    AirPlay1Receiver receiver(QStringLiteral("pin"), {QStringLiteral("--pin"), QStringLiteral("4321")});
    const QByteArray kept(32, 's');
    const struct
    {
        const char *what;
        QVariantMap tokens;
        const char *pin;
        bool paired;
    } cases[] = {
        {"no seed, wrong PIN", {}, "0000", false},
        {"a 16-byte seed, wrong PIN", {{"secretSeed", QByteArray(16, 'x')}}, "0000", false},
        {"a seed, right PIN", {{"secretSeed", kept}}, "4321", true},
        {"no seed, right PIN", {}, "4321", true},
    };
    for (const auto &c : cases) {
        CWRemoteSpeakerPersonality personality;
        CWRTSPConnection rtsp(&personality, {}, {}, {}, {}, 0, QStringLiteral("AP1 Test"));
        rtsp.setAddress(loopbackAddress(receiver.port));
        // These calls return an error or nothing, so false means success.
        ASSERT_FALSE(rtsp.connect()) << c.what;
        ASSERT_FALSE(CWRTSPPairPinStart(rtsp)) << c.what;
        // A copy, because pairing writes its results into the map it is given; the original is
        // needed below to tell whether a usable seed was supplied.
        QVariantMap tokens = c.tokens;
        const ErrorOr error = CWRTSPPairPinSetup(rtsp, QString::fromLatin1(c.pin), tokens);
        EXPECT_EQ(!error, c.paired) << c.what << (error ? error->debugDescription().toStdString() : "");
        if (error) {
            EXPECT_EQ(httpStatusOf(*error), 500) << c.what;
        }
        const QByteArray seed = tokens.value("secretSeed").toByteArray();
        // Holds after a wrong PIN too. The 16-byte seed has to be replaced, as a seed of any
        // length but 32 is unusable.
        EXPECT_EQ(seed.size(), 32) << c.what;
        // True for the third case alone, whose seed must come back unchanged. A new seed there
        // would give the sender another identity.
        if (c.tokens.value("secretSeed").toByteArray().size() == 32) {
            EXPECT_EQ(seed, kept) << c.what;
        }
        // A token that is absent reads as an empty array, so size 0 means that no receiver key was
        // stored after a failed pairing.
        EXPECT_EQ(tokens.value("ltpk").toByteArray().size(), c.paired ? 32 : 0) << c.what;
        if (c.paired) {
            // Compares with the key the receiver reported at start, in hexadecimal, so a key of
            // the right length but the wrong value is caught.
            EXPECT_EQ(tokens.value("ltpk").toByteArray().toHex(), receiver.publicKey.toLatin1()) << c.what;
        }
        rtsp.close();
    }
}
