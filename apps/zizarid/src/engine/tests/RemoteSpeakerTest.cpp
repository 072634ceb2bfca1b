// The remote speaker against a small receiver of our own on loopback: the states and their
// notifications, the checks before connecting, addresses that refuse, disconnecting in the middle
// of the chain, close notifications and polling, volume both ways, metadata and artwork, and the
// halt of the audio connection.

#include "CWTestAudioFeeder.h"
#include "FakeAirPlayReceiver.h"
#include "RemoteSpeakerTestSupport.h"
#include "StderrCapture.h"
#include "TestEnv.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeaker.h"
#include "dorovirivev/DAAPTypes.h"
#include "shell/CWPreferences.h"
#include "shell/CWRecoveryPacketsStatisticsStorage.h"
#include "shell/CWStatisticsManager.h"
#include "shell/SVPasswordPromptService.h"
#include "shell/SVScriptedPasswordPromptProvider.h"
#include "virirez/FNError.h"

#include <QBuffer>
#include <QColorSpace>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QtEndian>

#include <functional>
#include <future>
#include <iostream>

#include <gtest/gtest.h>

#include <semaphore>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {



class RemoteSpeakerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        CWTestAudioFeeder::Options options;
        options.signal = testSignal(4410);
        options.leadInSeconds = 0.1;
        feeder = std::make_shared<CWTestAudioFeeder>(options);
        ASSERT_TRUE(feeder->isValid());
        CWSpeakerAudioFanOut::setSharedFanOut(feeder);
        feeder->start();
        CWPreferences::sharedPrefs().defaults().removeObjectForKey(QStringLiteral("ignorePollRTSPError"));
        setPollingErrorsIgnored(false);
    }

    /// In this process only: the preferences file is shared with the tests that run beside.
    static void setPollingErrorsIgnored(bool ignored)
    {
        CWPreferences::sharedPrefs().defaults().registerDefaults({{QStringLiteral("ignorePollRTSPError"), ignored}});
    }

    void TearDown() override
    {
        for (const auto &speaker : speakers) {
            speaker->disconnect();
            EXPECT_TRUE(waitForState(*speaker, kIdle)) << speaker->name().toStdString();
        }
        speakers.clear();
        CWSpeakerAudioFanOut::setSharedFanOut(nullptr);
        feeder->stop();
        SVPasswordPromptService::sharedService().setProvider(nullptr);
    }

    std::shared_ptr<CWRemoteSpeaker> makeSpeaker(const CWServiceRecordRef &record,
                                                 std::shared_ptr<CWSpeakerMetadataProvider> provider = nullptr)
    {
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, std::move(provider), nullptr);
        speakers.append(speaker);
        return speaker;
    }

    /// A speaker for the fake receiver, with a name unique to the test.
    std::shared_ptr<CWRemoteSpeaker> makeSpeaker(const QList<QByteArray> &addresses,
                                                 const QMap<QString, QByteArray> &txt = {},
                                                 std::shared_ptr<CWSpeakerMetadataProvider> provider = nullptr)
    {
        static int serial = 0;
        ++serial;
        const QString name = QStringLiteral("0200000000%1@Fake %2").arg(serial, 2, 10, QLatin1Char('0')).arg(serial);
        return makeSpeaker(raopRecord(name, addresses, txt), std::move(provider));
    }

    static bool waitForState(const CWRemoteSpeaker &speaker, uint32_t state, std::chrono::milliseconds timeout = 10s)
    {
        return testenv::waitUntil([&] { return speaker.state() == state; }, timeout);
    }

    /// Starts connecting with the receiver holding its reply to `method` back for `delay`, and
    /// waits until that request has reached it.
    void connectUntilHeldAt(CWRemoteSpeaker &speaker, const QByteArray &method, std::chrono::milliseconds delay)
    {
        receiver.setDelay(method, delay);
        speaker.connect();
        ASSERT_TRUE(testenv::waitUntil([&] { return receiver.methods().contains(method); }));
        ASSERT_EQ(speaker.state(), kConnecting);
    }

    /// Connects and waits until audio reaches the receiver.
    void connectFully(CWRemoteSpeaker &speaker) { connectFully(speaker, receiver); }
    static void connectFully(CWRemoteSpeaker &speaker, const FakeAirPlayReceiver &to)
    {
        speaker.connect();
        ASSERT_TRUE(waitForState(speaker, kConnected));
        ASSERT_TRUE(testenv::waitUntil([&] { return to.audioPacketCount() > 0; }));
    }

    /// A speaker with a receiver of its own, connected, and a record of what it posted from the
    /// start.
    struct Session
    {
        std::unique_ptr<FakeAirPlayReceiver> receiver = std::make_unique<FakeAirPlayReceiver>();
        std::shared_ptr<CWRemoteSpeaker> speaker;
        std::unique_ptr<SpeakerRecorder> recorder;
    };
    /// `timeouts`: the session's, when not the usual ones.
    void connectSession(Session &session, std::optional<CWRTSPConnection::Timeouts> timeouts = std::nullopt)
    {
        session.speaker = makeSpeaker({session.receiver->address()});
        if (timeouts)
            session.speaker->_setRTSPTimeouts(*timeouts);
        session.recorder = std::make_unique<SpeakerRecorder>(session.speaker.get());
        connectFully(*session.speaker, *session.receiver);
        // The connect's volume and progress have gone out and been answered: what a test does
        // to the receiver from now on meets only its own requests.
        ASSERT_TRUE(testenv::waitUntil([&] { return session.receiver->parameterBodies("text/parameters").size() >= 2; }));
        ASSERT_NO_FATAL_FAILURE(waitForConnectVolumes(*session.receiver));
        testenv::waitUntil([] { return false; }, 300ms);
    }

    /// Waits for the volume the session opens with and the same again a moment later (a receiver
    /// may take its own starting volume over the first): what a test sends from then on is its own.
    static void waitForConnectVolumes(const FakeAirPlayReceiver &to)
    {
        const auto volumes = [&] {
            qsizetype count = 0;
            for (const QByteArray &body : to.parameterBodies("text/parameters"))
                count += body.startsWith("volume:") ? 1 : 0;
            return count;
        };
        ASSERT_TRUE(testenv::waitUntil([&] { return volumes() >= 2; }, 10s));
    }

    /// The session went idle with one error of this code, deserting for a connection error.
    static void expectEndedWithError(const SpeakerRecorder &recorder, qint64 code, const char *what)
    {
        EXPECT_EQ(recorder.transitions, kConnectThenDisconnect) << what;
        ASSERT_EQ(recorder.errors.size(), 1) << what;
        EXPECT_EQ(recorder.errors[0].domain(), CWZizaridErrorDomain) << what;
        EXPECT_EQ(recorder.errors[0].code(), code) << what;
        // A session whose receiver went away or fell silent was lost: the connection error under
        // it says how, and the receiver is deserted, as when its audio connection is lost.
        const bool lost = code == -1600;
        EXPECT_EQ(recorder.desertions, lost ? 1 : 0) << what;
        if (lost) {
            const std::optional<Error> cause = recorder.errors[0].underlyingError();
            ASSERT_TRUE(cause) << what;
            EXPECT_EQ(cause->domain(), CWZizaridErrorDomain) << what;
            EXPECT_EQ(cause->code(), -1300) << what;
        }
    }

    FakeAirPlayReceiver receiver;
    std::shared_ptr<CWTestAudioFeeder> feeder;
    QList<std::shared_ptr<CWRemoteSpeaker>> speakers;
};

QByteArray volumeBody(const char *decibels)
{
    return QByteArray("volume: ") + decibels + "\r\n";
}

/// The volume parameters the receiver was sent, in order.
QList<QByteArray> sentVolumes(const FakeAirPlayReceiver &receiver)
{
    QList<QByteArray> bodies;
    for (const QByteArray &body : receiver.parameterBodies("text/parameters"))
        if (body.startsWith("volume:"))
            bodies.append(body);
    return bodies;
}

} // namespace

TEST_F(RemoteSpeakerTest, ConnectAndDisconnectPassEachStateOnceWithTheSessionInOrder)
{
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    EXPECT_EQ(speaker->speakerType(), 3u);

    connectFully(*speaker);
    speaker->connect(); // already connected: nothing happens
    EXPECT_EQ(speaker->outputType(), 1);
    speaker->disconnect();
    EXPECT_EQ(speaker->state(), kDisconnecting);
    ASSERT_TRUE(waitForState(*speaker, kIdle));

    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect);
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(recorder.desertions, 0);
    // The speaker is idle once its teardown is on its way; the receiver, on a thread of its own,
    // may read it a moment later (under a whole suite's load, after this test looked once).
    testenv::waitUntil([&] { return receiver.methods().contains("TEARDOWN"); }, 5s);
    const QList<QByteArray> methods = receiver.methods();
    ASSERT_GE(methods.size(), 6) << QByteArrayList(methods).join(' ').toStdString();
    EXPECT_EQ(methods.mid(0, 4), (QList<QByteArray>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD"}));
    EXPECT_EQ(methods.last(), "TEARDOWN");
    // Volume on connect, then the indeterminate progress.
    EXPECT_EQ(receiver.parameterBodies("text/parameters").value(0), volumeBody("-7.500000"));
    // Encrypted ALAC: the ANNOUNCE carries the key of the packets the fan-out makes.
    const QByteArray sdp = receiver.requests().at(1).body;
    EXPECT_TRUE(sdp.contains("a=rsaaeskey:" + feeder->rsaAESKey().toLatin1() + "\r\n"));
    EXPECT_TRUE(sdp.contains("a=aesiv:" + feeder->aesIV().toLatin1() + "\r\n"));

    // A second session on the same speaker works the same way.
    recorder.transitions.clear();
    connectFully(*speaker);
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect);
    EXPECT_EQ(receiver.connectionCount(), 2);
}

TEST_F(RemoteSpeakerTest, RecordsThatCannotWorkAreRefusedBeforeConnecting)
{
    const struct
    {
        const char *what;
        QMap<QString, QByteArray> txt;
        QString domain;
        qint64 code;
    } cases[] = {
        {"transport without UDP", {{"tp", "TCP"}}, CWZizaridErrorDomain, -1800},
        {"own receiver without a usable format", {{"ksst", "svs"}, {"ksAudioFormats", "MP3,OGG"}}, CWZizaridErrorDomain,
         -1900},
        {"password needed, none stored, no asking", {{"pw", "true"}}, NSCocoaErrorDomain, 3072},
        {"stereo pair with firmware too old for it", {{"tsid", "PAIR-1"}, {"osvers", "15.2"}}, CWZizaridErrorDomain, -2800},
    };
    for (const auto &c : cases) {
        const auto speaker = makeSpeaker({receiver.address()}, c.txt);
        SpeakerRecorder recorder(speaker.get());
        speaker->connectWithAutoStart(false, true);
        EXPECT_EQ(speaker->state(), kIdle) << c.what;
        EXPECT_TRUE(recorder.transitions.isEmpty()) << c.what;
        ASSERT_EQ(recorder.errors.size(), 1) << c.what;
        EXPECT_EQ(recorder.errors[0].domain(), c.domain) << c.what;
        EXPECT_EQ(recorder.errors[0].code(), c.code) << c.what;
    }
    EXPECT_EQ(receiver.connectionCount(), 0);
}

TEST_F(RemoteSpeakerTest, ASpeakerWithoutAddressReportsAConnectionErrorAndReturnsToIdle)
{
    const auto speaker = makeSpeaker(QList<QByteArray>{});
    SpeakerRecorder recorder(speaker.get());
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; }));
    EXPECT_EQ(recorder.transitions, kFailedConnect);
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_EQ(recorder.errors[0].code(), -1300);
    EXPECT_EQ(recorder.desertions, 1);
}

TEST_F(RemoteSpeakerTest, WhenTheFirstAddressRefusesTheNextIsTried)
{
    const auto speaker = makeSpeaker({FakeAirPlayReceiver::refusingAddress(), receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    QElapsedTimer clock;
    clock.start();
    connectFully(*speaker);
    EXPECT_GE(clock.elapsed(), 900); // a second's pause between the addresses
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(receiver.connectionCount(), 1);

    // Only when every address fails is the last error reported, and the speaker goes back.
    const auto nowhere = makeSpeaker({FakeAirPlayReceiver::refusingAddress(), FakeAirPlayReceiver::refusingAddress()});
    SpeakerRecorder failed(nowhere.get());
    nowhere->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return failed.transitions.size() == 3; }, 10s));
    EXPECT_EQ(failed.transitions, kFailedConnect);
    ASSERT_EQ(failed.errors.size(), 1);
    EXPECT_EQ(failed.errors[0].code(), -1300);
}

TEST_F(RemoteSpeakerTest, DisconnectingInTheMiddleOfTheChainSendsNoTeardown)
{
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    ASSERT_NO_FATAL_FAILURE(connectUntilHeldAt(*speaker, "ANNOUNCE", 800ms));
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));

    EXPECT_EQ(recorder.transitions, kFailedConnect);
    EXPECT_TRUE(recorder.errors.isEmpty());
    // The step that was running finished; nothing went on from it, and no TEARDOWN went out.
    EXPECT_EQ(receiver.methods(), (QList<QByteArray>{"OPTIONS", "ANNOUNCE"}));
    EXPECT_EQ(feeder->speakerCount(), 0);
}

TEST_F(RemoteSpeakerTest, ABusySpeakerQueueDoesNotHoldUpTheAudioProcessor)
{
    const auto speaker = makeSpeaker({receiver.address()});
    ASSERT_NO_FATAL_FAILURE(connectFully(*speaker));
    // The speaker's own queue is taken for a second (a slow request on an ordinary thread):
    // the processor's thread goes on handing out buffers meanwhile, and the receiver gets them.
    // The semaphores are shared with the block: it may still be waking from the last one after
    // the test has returned.
    const auto busy = std::make_shared<std::binary_semaphore>(0);
    const auto release = std::make_shared<std::binary_semaphore>(0);
    speaker->queue().async([busy, release] {
        busy->release();
        release->acquire();
    });
    ASSERT_TRUE(busy->try_acquire_for(5s));
    const uint64_t processedBefore = feeder->processor().statistics().buffersProcessed;
    const int packetsBefore = receiver.audioPacketCount();
    const bool flowed = testenv::waitUntil([&] {
        return feeder->processor().statistics().buffersProcessed >= processedBefore + 20 &&
               receiver.audioPacketCount() >= packetsBefore + 50;
    }, 5s);
    release->release();
    EXPECT_TRUE(flowed) << "buffers handed out while the speaker's queue was busy: "
                        << feeder->processor().statistics().buffersProcessed - processedBefore;
}

TEST_F(RemoteSpeakerTest, ConnectWhileConnectingChangesNothing)
{
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    ASSERT_NO_FATAL_FAILURE(connectUntilHeldAt(*speaker, "OPTIONS", 500ms));
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect.mid(0, 2));
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(receiver.connectionCount(), 1);
    EXPECT_EQ(receiver.methods().mid(0, 4), (QList<QByteArray>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD"}));
    EXPECT_EQ(receiver.methods().count("ANNOUNCE"), 1);
}

TEST_F(RemoteSpeakerTest, AnAnnounceRefusedWithBadRequestAsksForSpeakerAccess)
{
    const struct
    {
        int status;
        qint64 code;
        QString title;
    } cases[] = {
        {400, -1400, "HomePod Speaker Access Not Allowed"},
        {500, -1500, "RTSP Protocol Error"}, // any other refusal stays what it is
    };
    for (const auto &c : cases) {
        FakeAirPlayReceiver fake;
        fake.setStatus("ANNOUNCE", c.status);
        const auto speaker = makeSpeaker({fake.address()});
        SpeakerRecorder recorder(speaker.get());
        speaker->connect();
        ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; })) << c.status;
        EXPECT_EQ(recorder.transitions, kFailedConnect) << c.status;
        ASSERT_EQ(recorder.errors.size(), 1) << c.status;
        const Error &error = recorder.errors[0];
        EXPECT_EQ(error.domain(), CWZizaridErrorDomain);
        EXPECT_EQ(error.code(), c.code) << c.status;
        EXPECT_EQ(error.title(), c.title) << c.status;
        EXPECT_EQ(error.userInfo().value(FNErrorSupressesDetailsDisplay).toBool(), c.code == -1400) << c.status;
        if (c.code == -1400) {
            EXPECT_EQ(error.localizedDescription(),
                      "The Speaker Access level defined by HomeKit must be set to \"Everyone\" or \"Anyone On the Same "
                      "Network\".\n\nPlease adjust this in Home.app to enable your Mac to connect.");
        }
        EXPECT_EQ(fake.methods(), (QList<QByteArray>{"OPTIONS", "ANNOUNCE"})) << c.status;
    }
}

TEST_F(RemoteSpeakerTest, OnlyTheCloseNoticeOfTheCurrentAttemptDisconnects)
{
    const auto speaker = makeSpeaker({receiver.address()});
    connectFully(*speaker);
    const auto rtsp = speaker->rtspConnection();
    rtsp->connectionDidCloseWithSequenceNumber(rtsp->connectionSequenceNumber() - 1);
    EXPECT_EQ(speaker->state(), kConnected);
    rtsp->connectionDidCloseWithSequenceNumber(rtsp->connectionSequenceNumber());
    EXPECT_EQ(speaker->state(), kDisconnecting);
    ASSERT_TRUE(waitForState(*speaker, kIdle));
}

TEST_F(RemoteSpeakerTest, AFailedPollIsReportedAndSwitchesTheSpeakerOffUnlessPollingErrorsAreIgnored)
{
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());

    setPollingErrorsIgnored(true);
    connectFully(*speaker);
    receiver.dropConnection();
    speaker->pollRTSP();
    speaker->pollRTSP();
    testenv::waitUntil([] { return false; }, 1s);
    EXPECT_EQ(speaker->state(), kConnected);
    EXPECT_TRUE(recorder.errors.isEmpty());
    // Off before the cases: its own polls, due every few seconds, would fail among theirs.
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle, 20s));

    setPollingErrorsIgnored(false);
    const struct
    {
        const char *what;
        std::function<void(FakeAirPlayReceiver &)> fault;
        qint64 code;
    } cases[] = {
        {"the connection dropped", [](FakeAirPlayReceiver &fake) { fake.dropConnection(); }, -1600},
        {"no answer", [](FakeAirPlayReceiver &fake) { fake.setSilent(true); }, -1600},
        {"an answer that is no RTSP reply",
         [](FakeAirPlayReceiver &fake) { fake.setRawReply("OPTIONS", "SPEAKER OVERHEATED\r\n\r\n"); }, -1500},
    };
    // A backtrace frame as the stack trace writes it: "3  /path/lib.so(symbol+0x1f) [0x7f...]".
    static const QRegularExpression frame(QStringLiteral("^\\s*\\d+\\s+\\S.*\\[0x[0-9a-f]+\\]$"),
                                          QRegularExpression::MultilineOption);
    for (const auto &c : cases) {
        Session polled;
        connectSession(polled, shortReplyTimeouts(2.0));
        c.fault(*polled.receiver);
        StderrCapture written;
        polled.speaker->pollRTSP();
        ASSERT_TRUE(waitForState(*polled.speaker, kIdle, 20s)) << c.what;
        expectEndedWithError(*polled.recorder, c.code, c.what);
        // The terminal gets one line; where it was called from is for the debug channel alone.
        const QString text = QString::fromUtf8(written.text());
        EXPECT_EQ(text.count(QStringLiteral("RTSP poll to")), 1) << c.what << "\n" << text.toStdString();
        EXPECT_FALSE(frame.match(text).hasMatch()) << c.what << "\n" << text.toStdString();
    }
}

TEST_F(RemoteSpeakerTest, ASlowReceiverKeepsItsSessionASilentOneIsReportedWithoutRequestsPilingUp)
{
    // The real time-outs: a receiver that answers the playing session's requests in 1.5 s is
    // slow, not gone.
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    connectFully(*speaker);
    const auto volumes = [&] { return sentVolumes(receiver).size(); };
    const auto polls = [&] { return receiver.methods().count("OPTIONS"); };
    ASSERT_NO_FATAL_FAILURE(waitForConnectVolumes(receiver));
    const qsizetype before = volumes();
    receiver.setDelay("SET_PARAMETER", 1500ms);
    receiver.setDelay("OPTIONS", 1500ms);
    const qsizetype pollsBefore = polls();
    speaker->setVolume(0.25f);
    // Polls asked for while one waits are one poll: a slow receiver gets no queue of them.
    for (int i = 0; i < 4; ++i)
        speaker->pollRTSP();
    ASSERT_TRUE(testenv::waitUntil([&] { return volumes() == before + 1 && polls() > pollsBefore; }, 20s));
    testenv::waitUntil([] { return false; }, 2s);
    EXPECT_LE(polls() - pollsBefore, 2);
    EXPECT_EQ(speaker->state(), kConnected);
    EXPECT_TRUE(recorder.errors.isEmpty());

    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));

    // Silent from the moment the request goes out: the first request that gets no answer ends the
    // session with the error, and the one queued behind it does not wait its own time-out on the
    // same silent connection.
    const struct
    {
        const char *what;
        std::function<void(CWRemoteSpeaker &)> request;
    } cases[] = {
        {"volume", [](CWRemoteSpeaker &silent) { silent.setVolume(silent.volume() > 0.5f ? 0.25f : 0.75f); }},
        {"volume read", [](CWRemoteSpeaker &silent) { silent.remoteGetVolume(); }},
    };
    for (const auto &c : cases) {
        Session silent;
        connectSession(silent, shortReplyTimeouts(3.0));
        silent.receiver->setSilent(true);
        const qsizetype sent = silent.receiver->requests().size();
        QElapsedTimer clock;
        clock.start();
        c.request(*silent.speaker);
        c.request(*silent.speaker);
        ASSERT_TRUE(waitForState(*silent.speaker, kIdle, 30s)) << c.what;
        const double toIdle = secondsSince(clock);
        std::cout << c.what << ": silence to idle with the error " << toIdle << " s\n";
        expectEndedWithError(*silent.recorder, -1600, c.what);
        if (!silent.recorder->errors.isEmpty()) {
            EXPECT_TRUE(silent.recorder->errors[0].localizedDescription().contains(QStringLiteral("timed out"))) << c.what;
        }
        // One time-out (3 s), not one for each request queued and then one for the TEARDOWN;
        // after the first, nothing more went out on the silent connection.
        EXPECT_LT(toIdle, 8.0) << c.what;
        EXPECT_EQ(silent.receiver->requests().size(), sent + 1) << c.what;
    }
}

TEST_F(RemoteSpeakerTest, SwitchingOffASpeakerWhoseReceiverFellSilentTakesAFewSeconds)
{
    // The real time-outs: a receiver that does not answer must not hold the switch-off for them.
    const struct
    {
        const char *what;
        bool requestInFlight;
    } cases[] = {{"only the TEARDOWN waits", false}, {"a volume request is waiting too", true}};
    for (const auto &c : cases) {
        Session session;
        connectSession(session);
        FakeAirPlayReceiver &fake = *session.receiver;
        fake.setSilent(true);
        if (c.requestInFlight) {
            const qsizetype sent = fake.requests().size();
            session.speaker->setVolume(0.3f);
            ASSERT_TRUE(testenv::waitUntil([&] { return fake.requests().size() > sent; })) << c.what;
        }
        QElapsedTimer clock;
        clock.start();
        session.speaker->disconnect();
        ASSERT_TRUE(waitForState(*session.speaker, kIdle, 20s)) << c.what;
        std::cout << c.what << ": switch-off to idle " << secondsSince(clock) << " s\n";
        EXPECT_EQ(session.recorder->transitions, kConnectThenDisconnect) << c.what;
        EXPECT_TRUE(session.recorder->errors.isEmpty()) << c.what; // the user switched it off: no error
    }
}

// The real time-outs: a receiver that falls silent, whatever the moment (the moment it has
// answered RECORD, with the session's volume and progress unanswered, or in the middle of playing
// with nothing asked of it, and it does not ask for the time), is reported within ten seconds,
// and, switched off instead, is idle within ten seconds.
TEST_F(RemoteSpeakerTest, AReceiverThatFallsSilentIsLetGoOfWithinTenSeconds)
{
    const struct
    {
        const char *what;
        bool justAfterRecord;
        bool switchedOff;
    } cases[] = {
        {"silent from just after RECORD, reported", true, false},
        {"silent from just after RECORD, switched off", true, true},
        {"silent while playing, reported", false, false},
    };
    for (const auto &c : cases) {
        Session session;
        QElapsedTimer clock;
        if (c.justAfterRecord) {
            session.receiver->setSilentAfter("RECORD");
            session.speaker = makeSpeaker({session.receiver->address()});
            session.recorder = std::make_unique<SpeakerRecorder>(session.speaker.get());
            session.speaker->connect();
            ASSERT_TRUE(testenv::waitUntil([&] { return session.receiver->methods().contains("RECORD"); })) << c.what;
            clock.start();
            ASSERT_TRUE(waitForState(*session.speaker, kConnected)) << c.what;
        } else {
            connectSession(session);
            session.receiver->setSilent(true);
            clock.start();
        }
        if (c.switchedOff)
            session.speaker->disconnect();
        ASSERT_TRUE(waitForState(*session.speaker, kIdle, 60s)) << c.what;
        const double toIdle = secondsSince(clock);
        std::cout << c.what << ": idle after " << toIdle << " s\n";
        EXPECT_LT(toIdle, 10.0) << c.what;
        if (c.switchedOff) {
            EXPECT_EQ(session.recorder->transitions, kConnectThenDisconnect) << c.what;
            EXPECT_TRUE(session.recorder->errors.isEmpty()) << c.what;
        } else {
            expectEndedWithError(*session.recorder, -1600, c.what);
        }
    }
}

TEST_F(RemoteSpeakerTest, VolumeAndMuteGoToTheReceiverAsDecibels)
{
    const auto speaker = makeSpeaker({receiver.address()});
    speaker->setVolume(0.5f); // while idle: kept, sent on connect
    connectFully(*speaker);
    ASSERT_NO_FATAL_FAILURE(waitForConnectVolumes(receiver));
    speaker->setVolume(1.0f);
    speaker->setMuted(true);
    speaker->setMuted(false);
    speaker->setVolume(0.005f);
    const QList<QByteArray> expected = {volumeBody("-15.000000"), volumeBody("-15.000000"), volumeBody("0.000000"),
                                        volumeBody("-144.000000"), volumeBody("0.000000"), volumeBody("-144.000000")};
    ASSERT_TRUE(testenv::waitUntil([&] { return sentVolumes(receiver).size() >= 6; }));
    EXPECT_EQ(sentVolumes(receiver), expected);
}

// A receiver may take a starting volume of its own as its play begins, a moment after RECORD, over
// the volume it was sent before that: shairport-sync 3.3.8 does now and then (its player thread
// starts at RECORD and applies the volume it had when it looked, after ours), and then plays
// 25 dB quieter than the slider. This one's play begins 200 ms after RECORD and takes -18 dB; the
// volume it plays at is still the slider's.
TEST_F(RemoteSpeakerTest, AReceiverThatTakesItsOwnStartingVolumeAfterTheFirstOneEndsAtTheSlidersVolume)
{
    const auto speaker = makeSpeaker({receiver.address()});
    speaker->setVolume(0.75f);
    const auto playsAt = [&] {
        const QList<FakeAirPlayReceiver::Request> requests = receiver.requests();
        const auto record = std::find_if(requests.begin(), requests.end(),
                                         [](const FakeAirPlayReceiver::Request &r) { return r.method == "RECORD"; });
        if (record == requests.end())
            return QByteArray();
        const auto playBegins = record->receivedAt + 200ms;
        QByteArray volume = volumeBody("-18.000000");
        for (const FakeAirPlayReceiver::Request &r : requests)
            if (r.method == "SET_PARAMETER" && r.body.startsWith("volume:") && r.receivedAt > playBegins)
                volume = r.body;
        return volume;
    };
    connectFully(*speaker);
    EXPECT_TRUE(testenv::waitUntil([&] { return playsAt() == volumeBody("-7.500000"); }, 5s))
        << "it plays at " << playsAt().trimmed().toStdString() << "; sent: "
        << QByteArrayList(sentVolumes(receiver)).join("").trimmed().toStdString();
    EXPECT_FLOAT_EQ(speaker->volume(), 0.75f);
}

TEST_F(RemoteSpeakerTest, AVolumeReadBackIsTakenUnlessTheVolumeChangedMeanwhile)
{
    receiver.setVolumeReply("-15.000000");
    const auto speaker = makeSpeaker({receiver.address()});
    connectFully(*speaker);
    ASSERT_NO_FATAL_FAILURE(waitForConnectVolumes(receiver));

    // Taken: the receiver's -15 dB becomes 0.5, and nothing is sent back for it.
    ASSERT_TRUE(speaker->setHomePodVolume(QStringLiteral("80")));
    EXPECT_FLOAT_EQ(speaker->volume(), 0.8f);
    speaker->remoteGetVolume();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->volume() == 0.5f; }));

    // Stale: the slider moved after the read went out.
    speaker->remoteGetVolume();
    ASSERT_TRUE(speaker->setHomePodVolume(QStringLiteral("70")));
    const auto reads = [&] { return receiver.methods().count("GET_PARAMETER"); };
    ASSERT_TRUE(testenv::waitUntil([&] { return reads() == 2; }));
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_FLOAT_EQ(speaker->volume(), 0.7f);

    // Not a number, or out of range: ignored.
    for (const char *bad : {"nan", "-300", "12", "-15 dB", ""}) {
        receiver.setVolumeReply(bad);
        const qsizetype count = reads();
        speaker->remoteGetVolume();
        ASSERT_TRUE(testenv::waitUntil([&] { return reads() == count + 1; }));
        testenv::waitUntil([] { return false; }, 100ms);
        EXPECT_FLOAT_EQ(speaker->volume(), 0.7f) << bad;
    }
    EXPECT_EQ(sentVolumes(receiver).size(), 2) << "only the connect's two";
}

TEST_F(RemoteSpeakerTest, ADACPDeviceVolumeIsANumberInRangeAndIsSentBackAsOne)
{
    const auto speaker = makeSpeaker({receiver.address()});
    connectFully(*speaker);
    const auto volumes = [&] { return sentVolumes(receiver); };
    ASSERT_NO_FATAL_FAILURE(waitForConnectVolumes(receiver));
    const qsizetype before = 2;

    ASSERT_TRUE(speaker->setDMCPDeviceVolume(QStringLiteral("-15")));
    EXPECT_FLOAT_EQ(speaker->volume(), 0.5f);
    ASSERT_TRUE(testenv::waitUntil([&] { return volumes().size() == before + 1; }));
    EXPECT_EQ(volumes().last(), volumeBody("-15.000000"));

    for (const char *bad : {"-15\r\nX-Injected: yes", "nan", "-200", "3", "", "-15 ; volume: 0"})
        EXPECT_FALSE(speaker->setDMCPDeviceVolume(QString::fromUtf8(bad))) << bad;
    for (const char *bad : {"50\r\nX-Injected: yes", "nan", "-1", "101", "", "inf"})
        EXPECT_FALSE(speaker->setHomePodVolume(QString::fromUtf8(bad))) << bad;
    ASSERT_TRUE(speaker->setDMCPDeviceVolume(QStringLiteral("-40")));
    EXPECT_FLOAT_EQ(speaker->volume(), 0.0f);
    ASSERT_TRUE(testenv::waitUntil([&] { return volumes().size() == before + 2; }));
    EXPECT_EQ(volumes().last(), volumeBody("-40.000000"));
    EXPECT_FLOAT_EQ(speaker->volume(), 0.0f);
}

TEST_F(RemoteSpeakerTest, MetadataAndArtworkGoWhereTheReceiverTakesThem)
{
    const struct
    {
        const char *md;
        bool text;
        bool artwork;
    } cases[] = {{"0,1,2", true, true}, {"1", false, true}, {"0", true, false}};
    for (const auto &c : cases) {
        FakeAirPlayReceiver fake;
        auto provider = std::make_shared<TestMetadataProvider>();
        provider->title = QStringLiteral("Title \u266b");
        provider->artist = QStringLiteral("Artist");
        provider->albumArt = [] {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            imageWithProfile(300, 200).save(&buffer, "PNG");
            return png;
        }();
        const auto speaker = makeSpeaker({fake.address()}, {{"md", c.md}}, provider);
        speaker->connect();
        ASSERT_TRUE(waitForState(*speaker, kConnected)) << c.md;
        provider->title = QStringLiteral("Next");
        provider->post();
        testenv::waitUntil([&] {
            return fake.parameterBodies("application/x-dmap-tagged").size() >= (c.text ? 2 : 0)
                   && fake.parameterBodies("image/png").size() >= (c.artwork ? 2 : 0);
        });
        testenv::waitUntil([] { return false; }, 300ms);

        const QList<QByteArray> daap = fake.parameterBodies("application/x-dmap-tagged");
        const QList<QByteArray> png = fake.parameterBodies("image/png");
        ASSERT_EQ(daap.size(), c.text ? 2 : 0) << c.md;
        ASSERT_EQ(png.size(), c.artwork ? 2 : 0) << c.md;
        if (c.text) {
            EXPECT_TRUE(daap[0].startsWith("mlit"));
            EXPECT_TRUE(daap[0].contains(QStringLiteral("Title \u266b").toUtf8()));
            EXPECT_TRUE(daap[0].contains(QByteArray("asar\0\0\0\x06" "Artist", 14)));
            EXPECT_TRUE(daap[0].contains(QByteArray("asal\0\0\0\0", 8))); // no album: empty
            EXPECT_TRUE(daap[0].contains(QByteArray("asdk\0\0\0\x01\x01", 9)));
            EXPECT_TRUE(daap[1].contains("Next"));
        }
        if (c.artwork) {
            const QImage image = QImage::fromData(png[0], "PNG");
            EXPECT_EQ(image.size(), QSize(512, 512));
            EXPECT_FALSE(pngChunkTypes(png[0]).contains("iCCP"));
            EXPECT_FALSE(image.colorSpace().isValid());
        }
        speaker->disconnect();
        ASSERT_TRUE(waitForState(*speaker, kIdle));
    }
}

TEST_F(RemoteSpeakerTest, WithoutTrackInformationTheSourceIsShown)
{
    auto provider = std::make_shared<TestMetadataProvider>();
    provider->screenImage = imageWithProfile(64, 64);
    const auto speaker = makeSpeaker({receiver.address()}, {}, provider);
    connectFully(*speaker);
    ASSERT_TRUE(testenv::waitUntil([&] {
        return !receiver.parameterBodies("application/x-dmap-tagged").isEmpty()
               && !receiver.parameterBodies("image/png").isEmpty();
    }));
    const QByteArray daap = receiver.parameterBodies("application/x-dmap-tagged").first();
    EXPECT_TRUE(daap.contains(QByteArray("minm\0\0\0\x06" "Player", 14)));
    EXPECT_TRUE(daap.contains("Via Zizarid on Test Machine"));
    EXPECT_EQ(QImage::fromData(receiver.parameterBodies("image/png").first()).size(), QSize(512, 512));
}

TEST_F(RemoteSpeakerTest, AReceiverWithoutSpeakersGivesAWarningAndStaysConnected)
{
    receiver.setAudioJackStatus("disconnected; type=analog");
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    connectFully(*speaker);
    EXPECT_EQ(speaker->outputType(), 0);
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_EQ(recorder.errors[0].code(), -1305);
    EXPECT_EQ(recorder.errors[0].title(), QStringLiteral("RAOP No Speakers Attached Warning"));
    // Shown as a warning, not as a failure: the speaker plays on.
    EXPECT_TRUE(recorder.errors[0].userInfo().value(FNErrorIsWarning).toBool());
    EXPECT_EQ(speaker->state(), kConnected);
}

TEST_F(RemoteSpeakerTest, AHaltedAudioConnectionIsReportedAndDesertsButStaysConnected)
{
    const auto speaker = makeSpeaker({receiver.address()});
    SpeakerRecorder recorder(speaker.get());
    connectFully(*speaker);
    const Error lost(CWZizaridErrorDomain, -1600, {{FNErrorTitleKey, QStringLiteral("RTP Connection Lost")}});

    // A report from an audio connection that is not the current one is old news.
    auto other = std::make_shared<CWRTPConnection>(receiver.address(), &speaker->personality(),
                                                   std::weak_ptr<CWRTPConnectionDelegate>());
    speaker->rtpConnection(*other, lost);
    EXPECT_TRUE(recorder.errors.isEmpty());

    speaker->rtpConnection(*speaker->rtpConnection(), lost);
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_EQ(recorder.errors[0].code(), -1600);
    EXPECT_EQ(recorder.desertions, 1);
    EXPECT_EQ(speaker->state(), kConnected);
}

TEST_F(RemoteSpeakerTest, ConnectingAgainAfterDisconnectRegistersTheControlAddressAgain)
{
    const auto speaker = makeSpeaker({receiver.address()});
    connectFully(*speaker);
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    // The teardown took the receiver's control address off the control connection: only the
    // first batch of the new session puts it back, and with it come the syncs.
    testenv::waitUntil([] { return false; }, 200ms); // a sync still on its way
    const int syncs = receiver.syncPacketCount();
    connectFully(*speaker);
    EXPECT_TRUE(testenv::waitUntil([&] { return receiver.syncPacketCount() > syncs; }, 5s));
}

TEST_F(RemoteSpeakerTest, TheControlAddressCountsForTheSpeakerFromTheSessionsOpeningToItsEnd)
{
    // No packets at all: the address is registered when the session opens, not by the fan-out's
    // real-time thread at its first batch.
    feeder->stop();
    const auto speaker = makeSpeaker({receiver.address()});
    const auto collector = CWStatisticsManager::sharedManager().collectorForSpeaker(static_cast<const CWSpeaker *>(speaker.get()));
    ASSERT_TRUE(collector);
    const auto recoveries = [&] {
        const auto audio = std::dynamic_pointer_cast<CWRecoveryPacketsStatisticsStorage>(
            collector->storageForKey(kCWStatisticsAudioKey));
        return audio ? audio->receivedCount() : ~0ull;
    };
    // A resend request from the receiver's control address, as the control listener counts it.
    const auto requestFromReceiver = [&] {
        CWSocketAddress control = CWSocketAddress::fromBytes(receiver.address());
        control.setPort(speaker->rtspConnection()->controlPort());
        const QByteArray bytes = control.bytes();
        CWStatisticsManager::sharedManager().postEvent(3, kCWStatisticsAudioKey,
                                                       CWStatisticsObject::address(bytes.constData(), std::size_t(bytes.size())));
    };
    for (int session = 1; session <= 2; ++session) {
        speaker->connect();
        ASSERT_TRUE(waitForState(*speaker, kConnected)) << session;
        ASSERT_EQ(receiver.audioPacketCount(), 0);
        const auto before = recoveries();
        requestFromReceiver();
        EXPECT_EQ(recoveries(), before + 1) << "session " << session << ": not counted while connected";

        speaker->disconnect();
        ASSERT_TRUE(waitForState(*speaker, kIdle));
        const auto after = recoveries();
        requestFromReceiver();
        EXPECT_EQ(recoveries(), after) << "session " << session << ": still counted after the session";
    }
}

TEST_F(RemoteSpeakerTest, SwitchingOffDuringThePasswordPromptClosesItAndConnectsNothing)
{
    // The prompt stays open until the test answers it.
    auto prompts = std::make_shared<SVScriptedPasswordPromptProvider>();
    SVPasswordPromptService::sharedService().setProvider(prompts);
    const auto speaker = makeSpeaker({receiver.address()}, {{"pw", "true"}});
    SpeakerRecorder recorder(speaker.get());
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return prompts->openPromptCount() == 1; }));
    EXPECT_EQ(speaker->state(), kIdle);

    speaker->disconnect();
    EXPECT_TRUE(testenv::waitUntil([&] { return prompts->openPromptCount() == 0; }));
    EXPECT_EQ(prompts->closedPrompts().size(), 1);
    // Had it stayed open, the user's answer now would connect the speaker.
    prompts->answerOpenPrompt({QStringLiteral("sesame"), false, 0});
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(speaker->state(), kIdle);
    EXPECT_TRUE(recorder.transitions.isEmpty());
    EXPECT_TRUE(recorder.errors.isEmpty());
    EXPECT_EQ(receiver.connectionCount(), 0);

    // Switched on again, it asks again and connects with the answer.
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return prompts->openPromptCount() == 1; }));
    ASSERT_TRUE(prompts->answerOpenPrompt({QStringLiteral("sesame"), false, 0}));
    EXPECT_TRUE(waitForState(*speaker, kConnected));
}

TEST_F(RemoteSpeakerTest, PacketsGoOutWhileTheSpeakersQueueIsBusy)
{
    const auto speaker = makeSpeaker({receiver.address()});
    connectFully(*speaker);

    // The fan-out's real-time thread must not wait for the speaker's queue, whatever runs there.
    std::promise<void> entered;
    std::promise<void> release;
    speaker->queue().async([&entered, held = release.get_future().share()] {
        entered.set_value();
        held.wait();
    });
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    const int before = receiver.audioPacketCount();
    const bool flowing = testenv::waitUntil([&] { return receiver.audioPacketCount() > before + 20; }, 3s);
    release.set_value();
    EXPECT_TRUE(flowing) << "no packets while the speaker's queue was busy";
}

TEST(CWRemoteSpeakerSlots, SpeakersSwitchedOnTogetherStartHalfASecondApart)
{
    double last = -1.0e9;
    const struct
    {
        double now;
        double slot;
    } steps[] = {
        {100.0, 100.0}, {100.0, 100.5}, {100.0, 101.0}, // three at the same instant
        {121.0, 121.0},                                 // 20 s later: at once
        {121.1, 121.5},                                 {121.2, 122.0},
    };
    for (const auto &step : steps)
        EXPECT_DOUBLE_EQ(CWRemoteSpeaker::_nextConnectSlot(step.now, last), step.slot) << step.now;

    // Never more than ten seconds ahead.
    last = 500.0;
    EXPECT_DOUBLE_EQ(CWRemoteSpeaker::_nextConnectSlot(480.0, last), 490.0);
}

TEST(CWRemoteSpeakerArtwork, ArtworkIsA512SquarePNGWithoutColourProfile)
{
    const QByteArray png = CWRemoteSpeakerArtworkPNGData(imageWithProfile(640, 360));
    const QList<QByteArray> chunks = pngChunkTypes(png);
    ASSERT_FALSE(chunks.isEmpty());
    for (const char *profile : {"iCCP", "sRGB", "cHRM", "gAMA"})
        EXPECT_FALSE(chunks.contains(profile)) << profile;
    const QImage image = QImage::fromData(png, "PNG");
    EXPECT_EQ(image.size(), QSize(512, 512));
    // Drawn to fit: the wider image fills the width, centred, with transparency above and below.
    EXPECT_EQ(qAlpha(image.pixel(256, 10)), 0);
    EXPECT_EQ(QColor(image.pixel(10, 256)), QColor(200, 40, 40));
    EXPECT_TRUE(CWRemoteSpeakerArtworkPNGData(QImage()).isEmpty());
}

TEST_F(RemoteSpeakerTest, StereoPartnersFollowEachOtherOnceInEachDirection)
{
    FakeAirPlayReceiver rightReceiver;
    const QMap<QString, QByteArray> pair = {{"tsid", "PAIR-1"}, {"gpn", "Living Room"}};
    const auto left = makeSpeaker({receiver.address()}, pair);
    const auto right = makeSpeaker({rightReceiver.address()}, pair);
    left->setPairedSpeaker(right);
    right->setPairedSpeaker(left);
    EXPECT_EQ(left->displayName(), QStringLiteral("Living Room"));
    EXPECT_EQ(left->scriptingIdentifier(), QStringLiteral("PAIR-1@Living Room"));
    SpeakerRecorder leftRecorder(left.get());
    SpeakerRecorder rightRecorder(right.get());

    left->setVolume(0.4f);
    left->setPairedSpeaker(right); // gives the partner this speaker's volume
    EXPECT_FLOAT_EQ(right->volume(), 0.4f);
    left->setSyncOffset(0.25f);
    EXPECT_FLOAT_EQ(right->syncOffset(), 0.25f);
    right->CWSpeaker::setSyncOffset(0.0f); // only its own value

    left->connect();
    ASSERT_TRUE(waitForState(*left, kConnected));
    ASSERT_TRUE(waitForState(*right, kConnected));
    EXPECT_FLOAT_EQ(right->syncOffset(), 0.25f); // the partner got this speaker's offset

    right->disconnect();
    ASSERT_TRUE(waitForState(*right, kIdle));
    ASSERT_TRUE(waitForState(*left, kIdle));
    // Each went through its states once.
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(leftRecorder.transitions, kConnectThenDisconnect);
    EXPECT_EQ(rightRecorder.transitions, kConnectThenDisconnect);
    EXPECT_EQ(receiver.methods().count("TEARDOWN"), 1);
    EXPECT_EQ(rightReceiver.methods().count("TEARDOWN"), 1);
}

TEST_F(RemoteSpeakerTest, APairVerifyRefusalDecidesBetweenGoingOnAndPairingAgain)
{
    // A receiver that does not need pair-verify refuses it and takes OPTIONS: the session goes
    // on. One that asks for pairing (500, 511) gets PIN start instead, here refused as well.
    const struct
    {
        int status;
        QList<QByteArray> uris;
        qint64 error;
    } cases[] = {
        {470, {"/pair-verify", "*", "rtsp"}, 0},
        {500, {"/pair-verify", "/pair-pin-start"}, -1500},
        {511, {"/pair-verify", "/pair-pin-start"}, -1500},
    };
    for (const auto &c : cases) {
        receiver.setStatus("POST", c.status);
        const auto speaker = makeSpeaker({receiver.address()}, {{"sf", "0x8"}, {"pk", "abcdef"}});
        CWPreferences::sharedPrefs().setLTPKTokens({{QStringLiteral("ltpk"), QByteArray(32, 'k')},
                                                    {QStringLiteral("secretSeed"), QByteArray(32, 's')}},
                                                   speaker->longIdentifier());
        SpeakerRecorder recorder(speaker.get());
        const qsizetype before = receiver.requests().size();
        speaker->connect();
        ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() >= 2; })) << c.status;
        QList<QByteArray> uris;
        for (const auto &request : receiver.requests().mid(before, c.uris.size()))
            uris.append(request.uri.startsWith("rtsp:") ? QByteArray("rtsp") : request.uri);
        EXPECT_EQ(uris, c.uris) << c.status;
        if (c.error == 0) {
            EXPECT_TRUE(waitForState(*speaker, kConnected)) << c.status;
            EXPECT_TRUE(recorder.errors.isEmpty()) << c.status;
        } else {
            ASSERT_TRUE(testenv::waitUntil([&] { return recorder.transitions.size() == 3; })) << c.status;
            EXPECT_EQ(recorder.transitions, kFailedConnect) << c.status;
            ASSERT_EQ(recorder.errors.size(), 1) << c.status;
            EXPECT_EQ(recorder.errors[0].code(), c.error) << c.status;
        }
        speaker->disconnect();
        ASSERT_TRUE(waitForState(*speaker, kIdle)) << c.status;
    }
}
