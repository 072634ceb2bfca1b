// The remote speaker against the AirPlay 2 test receiver, found through its DNS-SD records: a
// transient session that plays bit-exact with metadata and volume, a PIN pairing through the
// headless prompt that the next connect verifies, a wrong PIN, a pairing the receiver forgot, and
// a receiver that stalls in any step of pairing or setup.

#include "AP2TestReceiver.h"
#include "CWTestAudioFeeder.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeaker.h"
#include "shell/CWPreferences.h"
#include "shell/SVPasswordPromptService.h"
#include "shell/SVScriptedPasswordPromptProvider.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {

// Drives a remote speaker from connect back to idle and compares two views of it: the state
// changes and errors a recorder collects from the speaker, and the named events the test receiver
// reports. Each test publishes a receiver, starts the feeder, builds a speaker from the resolved
// records and connects. Connecting goes on in the background, so the tests answer prompts and wait
// for states or events meanwhile. `waitForEvent` takes events in order, so an event left over from
// one connect would be mistaken for the next one's.
constexpr double kLeadIn = 2.0;
constexpr double kSignalSeconds = 4.0;
// Extra playing time after the signal, so that its end can leave the buffers before the speaker is
// disconnected.
constexpr double kTail = 2.0;

class RemoteSpeakerAP2Test : public RemoteSpeakerFixture
{
protected:
    // The base makes the signal from 4.0 * 44100 = 176400 and keeps it constant, so the test can
    // compare the received audio with it.
    RemoteSpeakerAP2Test() : RemoteSpeakerFixture(kLeadIn, kSignalSeconds) {}

    void SetUp() override
    {
        RemoteSpeakerFixture::SetUp();
        // The test keeps its own reference to the provider it installs, to count the prompts and
        // answer them; the base's teardown takes the provider out of the service again.
        prompts = std::make_shared<SVScriptedPasswordPromptProvider>();
        SVPasswordPromptService::sharedService().setProvider(prompts);
    }

    /// A speaker made from both of the receiver's records as DNS-SD resolves them.
    std::shared_ptr<CWRemoteSpeaker> speakerFor(AP2TestReceiver &receiver, const QString &name,
                                                std::shared_ptr<CWSpeakerMetadataProvider> provider = nullptr)
    {
        const CWServiceRecordRef airplay = resolveRecord(name, QStringLiteral("_airplay._tcp."));
        const CWServiceRecordRef raop = resolveRecord(receiver.raopServiceName(), QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(airplay && raop) << name.toStdString();
        // A gtest `ASSERT` cannot be used in a function that returns a value, so a missing record
        // gives null and the callers assert on the result.
        if (!airplay || !raop)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({airplay, raop}, std::move(provider), nullptr);
        // Listed speakers are disconnected and waited for in teardown, even when the test leaves
        // early on a failed assertion.
        speakers.append(speaker);
        return speaker;
    }

    /// Connects, and leaves once connected.
    void connectAndLeave(CWRemoteSpeaker &speaker)
    {
        speaker.connect();
        EXPECT_TRUE(waitForState(speaker, kConnected));
        speaker.disconnect();
        EXPECT_TRUE(waitForState(speaker, kIdle));
    }

    /// Answers the passcode prompt with what the receiver shows.
    void answerWithShownPIN(AP2TestReceiver &receiver, const QString &typed = {})
    {
        // A receiver that shows no PIN within the time gives an empty string, which ends this
        // helper. A fatal assertion leaves only the function it is in, so callers wrap the call in
        // `ASSERT_NO_FATAL_FAILURE`.
        const QString pin = receiver.waitForEvent("pin", 30s).value("pin").toString();
        ASSERT_FALSE(pin.isEmpty());
        // The receiver showing its PIN and the prompt opening are separate events, so both are
        // waited for.
        ASSERT_TRUE(testenv::waitUntil([&] { return prompts->openPromptCount() == 1; }, 20s));
        // The default argument is a null string and means the shown PIN; any other string, even an
        // empty one, is typed as given.
        EXPECT_TRUE(prompts->answerOpenPrompt({typed.isNull() ? pin : typed, false, 0}));
    }

    // A speaker with nothing stored gives an empty map, so lookups yield empty values.
    static QVariantMap storedTokens(const CWRemoteSpeaker &speaker)
    {
        return CWPreferences::sharedPrefs().ltpkTokensForSpeaker(speaker.longIdentifier()).value_or(QVariantMap());
    }

    std::shared_ptr<SVScriptedPasswordPromptProvider> prompts;
};

} // namespace

TEST_F(RemoteSpeakerAP2Test, ATransientSessionPlaysBitExactWithMetadataAndVolume)
{
    // The flags given to the receiver and those in its published record must agree. With 0 the
    // pairing is transient and needs no prompt.
    AP2TestReceiver receiver({QStringLiteral("--status-flags"), QStringLiteral("0")});
    const QString name = QStringLiteral("ZZ AP2 Den");
    ASSERT_TRUE(receiver.publish(name, 0));
    startFeeder();
    auto provider = std::make_shared<TestMetadataProvider>();
    // The accented letter checks that text outside ASCII survives the way to the receiver.
    provider->title = QStringLiteral("Caf\u00e9 Song");
    provider->artist = QStringLiteral("The Artist");
    provider->album = QStringLiteral("An Album");
    const auto speaker = speakerFor(receiver, name, provider);
    ASSERT_TRUE(speaker);
    // Attached before the connect so that the first transition is recorded too.
    SpeakerRecorder recorder(speaker.get());

    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    EXPECT_EQ(receiver.waitForEvent("pair-setup").value("transient").toBool(), true);
    EXPECT_TRUE(prompts->shownRequests().isEmpty());
    speaker->setVolume(0.5f);

    // (2 + 4 + 2) * 44100 = 352800 frames, which covers lead-in, signal and tail.
    const auto frames = uint64_t((kLeadIn + kSignalSeconds + kTail) * 44100.0);
    ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 30s));
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect);
    EXPECT_TRUE(recorder.errors.isEmpty());

    // What the receiver opened and decoded is the signal, bit for bit.
    const QJsonObject audio = receiver.waitForEvent("audio");
    EXPECT_EQ(audio.value("refused").toInt(), 0);
    EXPECT_GT(audio.value("control").toInt(), 0) << "no sync packets reached the receiver's control port";
    QFile file(receiver.audioFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Two bytes make one 16-bit sample; the copy takes only whole samples.
    std::vector<int16_t> played(size_t(bytes.size()) / 2);
    std::memcpy(played.data(), bytes.constData(), played.size() * 2);
    const auto join = joinPlayedToSignal(played, signal);
    ASSERT_TRUE(join) << "what the receiver decoded is not the signal (" << bytes.size() << " bytes)";
    // Zero means that the start of the signal was not lost behind the lead-in.
    EXPECT_EQ(join->signalFrame, 0u);
    // Samples are interleaved stereo, so half their number is the number of frames that must
    // match.
    EXPECT_EQ(join->matchedFrames, signal.size() / 2) << "first difference at frame " << join->matchedFrames;

    const QJsonObject metadata = receiver.waitForEvent("metadata", 5s);
    EXPECT_EQ(metadata.value("title").toString(), QStringLiteral("Caf\u00e9 Song"));
    EXPECT_EQ(metadata.value("artist").toString(), "The Artist");
    EXPECT_EQ(metadata.value("album").toString(), "An Album");
    QStringList volumes;
    // Other parameters and other volumes may be reported as well, so the texts are filtered and
    // the expected one only has to be among them.
    for (const QJsonObject &parameter : receiver.eventsNamed("parameter"))
        if (parameter.value("text").toString().startsWith(QLatin1String("volume:")))
            volumes << parameter.value("text").toString();
    // The 0.5 set above is halfway along AirPlay's volume range of -30 to 0 dB.
    EXPECT_TRUE(volumes.contains(QStringLiteral("volume: -15.000000"))) << volumes.join(u'|').toStdString();
}

TEST_F(RemoteSpeakerAP2Test, APINPairingIsKeptVerifiedNextTimeAndMadeAgainWhenTheReceiverForgetsIt)
{
    AP2TestReceiver receiver({QStringLiteral("--status-flags"), QStringLiteral("0x200")});
    const QString name = QStringLiteral("ZZ AP2 Hall");
    ASSERT_TRUE(receiver.publish(name, 0x200));
    startFeeder();

    // First connect: the receiver shows a PIN, the user types it.
    auto speaker = speakerFor(receiver, name);
    ASSERT_TRUE(speaker);
    // Clears tokens kept from an earlier run; with them the connect could try to verify instead of
    // asking for a PIN.
    CWPreferences::sharedPrefs().setLTPKTokens({}, speaker->longIdentifier());
    speaker->connect();
    ASSERT_NO_FATAL_FAILURE(answerWithShownPIN(receiver));
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    ASSERT_EQ(prompts->shownRequests().size(), 1);
    EXPECT_EQ(prompts->shownRequests()[0].kind, SVPasswordPromptKind::Passcode);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(receiver.waitForEvent("paired").value("controller").toString().size(), 36);
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    const QVariantMap tokens = storedTokens(*speaker);
    EXPECT_EQ(tokens.value(kCWAP2CredentialAccessoryID).toString(), AP2TestReceiver::kIdentifier);
    // 32 bytes is the size of an Ed25519 seed.
    EXPECT_EQ(tokens.value(kCWAP2CredentialSecretSeed).toByteArray().size(), 32);
    receiver.eventsNamed("pair-verify"); // the first pairing's own verify
    // Takes the first pairing's event, so that the wait after the second connect sees that
    // connect's own result.
    receiver.waitForEvent("pair-verify");

    // Second connect: pair-verify with the stored tokens, no prompt, no PIN.
    connectAndLeave(*speaker);
    // The list grows over the whole test: still 1 here means that the second connect did not
    // prompt.
    EXPECT_EQ(prompts->shownRequests().size(), 1);
    EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");
    // The first PIN event was already taken while answering the prompt, so one found here would
    // come from the second connect.
    EXPECT_TRUE(receiver.eventsNamed("pin").isEmpty());

    // The receiver forgot us: the stored receiver keys are dropped and the connect pairs again.
    receiver.command("forget-pairings");
    receiver.waitForEvent("forgot-pairings");
    speaker->connect();
    ASSERT_NO_FATAL_FAILURE(answerWithShownPIN(receiver));
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    // The stored tokens are tried first and refused; the PIN pairing answered above followed from
    // that.
    EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "refused");
    EXPECT_EQ(prompts->shownRequests().size(), 2);
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    // Pairing again keeps the sender's own seed.
    EXPECT_EQ(storedTokens(*speaker).value(kCWAP2CredentialSecretSeed), tokens.value(kCWAP2CredentialSecretSeed));

    // A wrong PIN ends the connect with the incorrect-passcode error; the speaker is idle.
    receiver.command("forget-pairings");
    receiver.waitForEvent("forgot-pairings");
    SpeakerRecorder wrong(speaker.get());
    speaker->connect();
    ASSERT_NO_FATAL_FAILURE(answerWithShownPIN(receiver, QStringLiteral("not it")));
    // Waits for the transitions and not for the idle state, which the speaker may still be in just
    // after `connect()`.
    ASSERT_TRUE(testenv::waitUntil([&] { return wrong.transitions.size() == 3; }, 20s));
    EXPECT_EQ(wrong.transitions, kFailedConnect);
    ASSERT_EQ(wrong.errors.size(), 1);
    EXPECT_EQ(wrong.errors[0].code(), -1402);
    EXPECT_EQ(wrong.errors[0].userInfo().value(FNErrorTitleKey).toString(), "Incorrect Passcode");
}

TEST_F(RemoteSpeakerAP2Test, AReceiverThatStallsInAnyStepEndsTheConnectWithAnErrorInBoundedTime)
{
    // The reply waits are cut to 2 s (4 s for a whole reply): a stalled step must end within them.
    constexpr double kReply = 2.0;
    // A step to stall in, with the status flags that make the connect reach it: 0 for the
    // transient path, 0x200 for the PIN path.
    struct Case
    {
        const char *step;
        unsigned flags;
    };
    const std::vector<Case> cases = {
        {"info", 0},           {"pair-setup-M1", 0},   {"pair-setup-M3", 0},  {"pair-pin-start", 0x200},
        {"pair-setup-M5", 0x200}, {"pair-verify-M1", 0x200}, {"pair-verify-M3", 0x200}, {"setup-session", 0},
        {"record", 0},         {"setup-stream", 0},
    };
    // One feeder serves all the cases; receiver and speaker are made anew for each.
    startFeeder();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        // `QString::number` writes decimal, so 0x200 reaches the receiver as 512.
        AP2TestReceiver receiver({QStringLiteral("--status-flags"), QString::number(c.flags), QStringLiteral("--stall"),
                                  QString::fromLatin1(c.step)});
        // A name for each step keeps the records of an earlier case's receiver from being resolved
        // for this one.
        const QString name = QStringLiteral("ZZ AP2 Stall %1").arg(QLatin1String(c.step));
        ASSERT_TRUE(receiver.publish(name, c.flags));
        auto speaker = speakerFor(receiver, name);
        ASSERT_TRUE(speaker);
        // Each case starts unpaired, so that the PIN cases pass through pair-setup before any
        // pair-verify.
        CWPreferences::sharedPrefs().setLTPKTokens({}, speaker->longIdentifier());
        // Set before the connect, so that the short waits apply from the first request.
        speaker->_setRTSPTimeouts(shortReplyTimeouts(kReply));
        SpeakerRecorder recorder(speaker.get());
        QElapsedTimer clock;
        clock.start();
        speaker->connect();
        // The PIN cases need an answer to get as far as their step, except `pair-pin-start`, which
        // stalls before a PIN is shown.
        if (c.flags == 0x200 && std::strcmp(c.step, "pair-pin-start") != 0) {
            ASSERT_NO_FATAL_FAILURE(answerWithShownPIN(receiver));
        }
        // Shows that the receiver really reached the chosen step, so that a timeout elsewhere does
        // not pass for this one.
        EXPECT_FALSE(receiver.waitForEvent("stalled", 30s).isEmpty());
        ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; }, 60s));
        std::cout << c.step << ": connect to idle with the error in " << secondsSince(clock) << " s\n";
        EXPECT_EQ(recorder.transitions, kFailedConnect);
        ASSERT_EQ(recorder.errors.size(), 1);
        EXPECT_EQ(recorder.errors[0].code(), -1300);
        EXPECT_TRUE(recorder.errors[0].localizedDescription().contains(QLatin1String("timed out")))
            << recorder.errors[0].debugDescription().toStdString();
        EXPECT_EQ(speaker->state(), kIdle);
        // The speaker is idle and done with; off the list, it is no longer kept for teardown while
        // the later cases run.
        speakers.removeAll(speaker);
    }
}
