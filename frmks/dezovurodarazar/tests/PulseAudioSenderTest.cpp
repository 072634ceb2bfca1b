// PulseAudio's RAOP sink, an independent AirPlay 1 sender, against the receiver's RTSP connection
// inside the test environment: its whole request sequence gets the answers a receiver gives, its
// audio reaches the announced port, and every Apple-Response we send verifies with the public
// half of the test key (the sender itself does not check it). With the receiver's RTP
// connections behind it: the clock follows the sender's, and packets lost on the way are asked
// for and come back.
#include "support/PulseTestSupport.h"
#include "RSATestKeyPair.h"
#include "StderrCapture.h"
#include "TestEnv.h"
#include "RTPSessionOwner.h"
#include "dezovurodarazar/SVSConnectionError.h"
#include "TestReceiver.h"

#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

using namespace std::chrono_literals;
using receivertest::Exchange;
using receivertest::RTPSessionOwner;
using receivertest::TestReceiver;
using receivertest::describe;

namespace {

/// Checks an Apple-Response against the challenge it answers: the public-key operation gives
/// challenge, 127.0.0.1, the test MAC address and zeros.
void expectAnswerVerifies(const Exchange &exchange)
{
    const QByteArray expected = receivertest::expectedChallengeBlock(exchange.appleChallenge);
    const QByteArray signature = QByteArray::fromBase64(exchange.appleResponse.toLatin1());
    EXPECT_EQ(signature.size(), 256);
    EXPECT_EQ(RSATestKeyPair::shared().recover(signature).toHex(), expected.toHex()) << exchange.method.toStdString();
}

class PulseAudioSender : public pulsetest::PulseTest
{
protected:
    // PulseAudio's RAOP sink can end the server it runs in: it gets one of its own.
    PulseAudioSender() { useOwnSoundServer(); }
    /// Plays a tone into a RAOP sink pointed at the receiver until it has recorded and taken
    /// audio, then stops the player and unloads the sink.
    /// What ends the playing: the receiver taking audio, or (with a password) the sender having
    /// sent `requests` requests.
    /// `rtp` (optional) plays the sessions with real RTP connections: their owners come from its
    /// factory, and the session has taken audio once its predicate holds; `kept` receives the
    /// receiver for a look at its sessions afterwards.
    struct RTPSetup
    {
        TestReceiver::OwnerFactory makeOwner;
        std::function<bool(const TestReceiver &)> done;
        std::shared_ptr<TestReceiver> *kept = nullptr;
    };

    QList<Exchange> runSession(const QString &encryption, const QString &password, const QString &receiverPassword,
                               bool expectAudio, int requests = 0, const RTPSetup *rtp = nullptr)
    {
        return runOnOwnServer([&] { return attemptSession(encryption, password, receiverPassword, expectAudio, requests, rtp); });
    }

    QList<Exchange> attemptSession(const QString &encryption, const QString &password, const QString &receiverPassword,
                                   bool expectAudio, int requests, const RTPSetup *rtp)
    {
        auto receiver = TestReceiver::start(receiverPassword, SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM()), 0,
                                            rtp ? rtp->makeOwner : nullptr);
        if (rtp && rtp->kept)
            *rtp->kept = receiver;
        EXPECT_TRUE(receiver);
        if (!receiver)
            return {};
        const QString sink = QStringLiteral("zz_raop_%1").arg(receiver->port());
        QStringList arguments{QStringLiteral("server=127.0.0.1:%1").arg(receiver->port()), QStringLiteral("sink_name=") + sink,
                              QStringLiteral("protocol=UDP"), QStringLiteral("encryption=") + encryption,
                              QStringLiteral("codec=ALAC")};
        if (!password.isEmpty())
            arguments << QStringLiteral("password=") + password;
        const int module = load(QStringLiteral("module-raop-sink"), arguments);
        EXPECT_GE(module, 0);
        if (module < 0)
            return {};
        const auto recorded = [&] {
            if (rtp && rtp->done)
                return rtp->done(*receiver);
            for (const auto &session : receiver->sessions())
                if (session.owner->audioPackets.load() > 50)
                    return true;
            return false;
        };
        const auto answered = [&](const char *method) {
            for (const Exchange &exchange : receiver->allExchanges())
                if (exchange.method == QLatin1String(method) && exchange.status != 0)
                    return true;
            return false;
        };
        // The sink probes the receiver as it loads (OPTIONS; with a password OPTIONS, 401, OPTIONS
        // with the Digest answer). Playing before that probe is over (a slow build) leaves the
        // sink without a stream: the player starts once the probe is answered.
        const qsizetype probe = password.isEmpty() ? 1 : 2;
        EXPECT_TRUE(testenv::waitUntil([&] { return receiver->allExchanges().size() >= probe; }, 60s))
            << describe(receiver->allExchanges()).toStdString();
        {
            pulsetest::Player player(sink, 440.0, 30);
            if (expectAudio) {
                EXPECT_TRUE(testenv::waitUntil(recorded, 60s)) << describe(receiver->allExchanges()).toStdString();
            } else {
                EXPECT_TRUE(testenv::waitUntil([&] { return receiver->allExchanges().size() >= requests; }, 60s))
                    << describe(receiver->allExchanges()).toStdString();
                testenv::waitUntil([] { return false; }, 1s); // anything it would send after those
            }
        }
        // The sink ends its session when it suspends (this server has no idle suspension).
        EXPECT_TRUE(pulsetest::pactl({QStringLiteral("suspend-sink"), sink, QStringLiteral("1")}));
        if (expectAudio) {
            EXPECT_TRUE(testenv::waitUntil([&] { return answered("TEARDOWN"); }, 30s)) << describe(receiver->allExchanges()).toStdString();
        }
        unload(module);
        testenv::waitUntil([] { return false; }, 300ms);
        return receiver->allExchanges();
    }
};

} // namespace

TEST_F(PulseAudioSender, PlainSessionGetsAReceiversAnswers)
{
    const QList<Exchange> exchanges = runSession(QStringLiteral("none"), {}, {}, true);
    ASSERT_FALSE(exchanges.isEmpty());
    QStringList methods;
    for (const Exchange &exchange : exchanges) {
        methods.append(exchange.method);
        EXPECT_EQ(exchange.status, 200) << exchange.method.toStdString() << "\n" << describe(exchanges).toStdString();
        if (!exchange.appleChallenge.isEmpty())
            expectAnswerVerifies(exchange);
    }
    for (const char *method : {"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "TEARDOWN"})
        EXPECT_TRUE(methods.contains(QLatin1String(method))) << method << "\n" << describe(exchanges).toStdString();
}

TEST_F(PulseAudioSender, EncryptedSessionGetsVerifiableAnswersAndItsForeignKeyIsRefused)
{
    // The sink wraps its audio key for a public key built into it, not for this receiver's (a
    // key pair of the test's own): the receiver answers its challenges, which the test checks
    // against its own public key, and refuses the ANNOUNCE whose key it cannot unwrap, rather
    // than take a stream it could only play as noise. Its user reads why in the error log.
    StderrCapture log;
    const QList<Exchange> exchanges = runSession(QStringLiteral("RSA"), {}, {}, false, 2);
    const QString logged = QString::fromUtf8(log.text());
    ASSERT_FALSE(exchanges.isEmpty());
    int challenges = 0;
    bool refused = false;
    for (const Exchange &exchange : exchanges) {
        if (exchange.method == QLatin1String("ANNOUNCE")) {
            EXPECT_EQ(exchange.status, 456) << describe(exchanges).toStdString();
            refused = true;
        } else if (!refused) {
            EXPECT_EQ(exchange.status, 200) << exchange.method.toStdString() << "\n" << describe(exchanges).toStdString();
        }
        if (!exchange.appleChallenge.isEmpty()) {
            ++challenges;
            expectAnswerVerifies(exchange);
        }
    }
    EXPECT_TRUE(refused) << describe(exchanges).toStdString();
    EXPECT_GT(challenges, 0) << "an encrypting sender challenges the receiver";
    EXPECT_TRUE(logged.contains(QStringLiteral("The sender at 127.0.0.1 is refused: the audio key cannot be decrypted with this receiver's key")))
        << logged.toStdString();
    EXPECT_TRUE(logged.contains(QStringLiteral("with its encryption turned off"))) << logged.toStdString();
}

TEST_F(PulseAudioSender, PasswordIsCheckedByDigest)
{
    // The sender answers the Digest challenge on its probing connection (lower-case hex, as
    // Digest has it). It sends no Authorization on its streaming connection, which therefore
    // stays locked: every request there is answered 401.
    const QList<Exchange> exchanges = runSession(QStringLiteral("none"), QStringLiteral("pa-secret"), QStringLiteral("pa-secret"), false, 3);
    ASSERT_GE(exchanges.size(), 3) << describe(exchanges).toStdString();
    EXPECT_EQ(exchanges[0].method, QStringLiteral("OPTIONS"));
    EXPECT_EQ(exchanges[0].status, 401);
    EXPECT_EQ(exchanges[1].method, QStringLiteral("OPTIONS"));
    EXPECT_EQ(exchanges[1].status, 200) << "a Digest response with the right password passes\n" << describe(exchanges).toStdString();
    bool announced = false;
    for (const Exchange &exchange : exchanges.mid(2)) {
        announced = announced || exchange.method == QLatin1String("ANNOUNCE");
        EXPECT_EQ(exchange.status, 401) << describe(exchanges).toStdString();
    }
    EXPECT_TRUE(announced) << describe(exchanges).toStdString();

    // The wrong password never passes.
    const QList<Exchange> refused = runSession(QStringLiteral("none"), QStringLiteral("wrong"), QStringLiteral("pa-secret"), false, 2);
    ASSERT_GE(refused.size(), 2);
    for (const Exchange &exchange : refused)
        EXPECT_EQ(exchange.status, 401) << describe(refused).toStdString();
}

namespace {

/// The session among the receiver's that streams (the sender probes on a connection of its own).
const RTPSessionOwner *streamingSession(const TestReceiver &receiver)
{
    for (const auto &session : receiver.sessions())
        if (const auto *owner = dynamic_cast<const RTPSessionOwner *>(session.owner.get());
            owner && owner->connectionsMade.load(std::memory_order_acquire))
            return owner;
    return nullptr;
}

/// Of the dropped numbers, how many came back through the control port to the player.
int recovered(const RTPSessionOwner &owner)
{
    int count = 0;
    for (uint16_t number : owner.dropped())
        count += owner.consumer->hasSequenceNumber(number);
    return count;
}

} // namespace

TEST_F(PulseAudioSender, ClockFollowsTheSenderAndLostPacketsComeBack)
{
    // Unencrypted: the sender wraps its key for the well-known receiver key, not for the test key
    // pair, so its encrypted audio cannot be read here (the RTSP tests cover its challenge).
    {
        const QString encryption = QStringLiteral("none");
        // Our own loss: every packet numbered 37 modulo 100 never reaches the audio port.
        RTPSetup rtp;
        rtp.makeOwner = [] { return std::make_unique<RTPSessionOwner>([](uint16_t number) { return number % 100 == 37; }); };
        rtp.done = [](const TestReceiver &receiver) {
            const RTPSessionOwner *owner = streamingSession(receiver);
            return owner && recovered(*owner) >= 3 && owner->clockDeltaHistory().size() >= 4;
        };
        std::shared_ptr<TestReceiver> receiver;
        rtp.kept = &receiver;
        const QList<Exchange> exchanges = runSession(encryption, {}, {}, true, 0, &rtp);
        ASSERT_TRUE(receiver);
        const RTPSessionOwner *owner = streamingSession(*receiver);
        ASSERT_TRUE(owner) << describe(exchanges).toStdString();

        // The clock: the first answered request sets it, later ones move it only a little.
        const std::vector<double> deltas = owner->clockDeltaHistory();
        ASSERT_GE(deltas.size(), 4u);
        QStringList printed;
        for (double delta : deltas)
            printed << QString::number(delta * 1000.0, 'f', 3);
        std::cout << "clock delta (ms) over " << deltas.size() << " replies: " << printed.join(QStringLiteral(" ")).toStdString() << std::endl;
        EXPECT_LT(std::abs(deltas.back() - deltas[deltas.size() - 2]), 0.005);

        // The loss: asked for in the form the sender answers, and each packet back on the control
        // port (type 0x56), through the audio path to the player as an old packet.
        const std::set<uint16_t> dropped = owner->dropped();
        ASSERT_GE(dropped.size(), 3u);
        EXPECT_GE(owner->resentPackets.load(), 3);
        int rerequests = 0;
        for (const QString &line : owner->logLines)
            rerequests += line.startsWith(QLatin1String("Rerequesting packets "));
        EXPECT_GE(rerequests, 3);
        {
            std::lock_guard guard(owner->rtpLock);
            int back = 0;
            for (uint16_t number : dropped)
                back += std::count(owner->oldNumbers.begin(), owner->oldNumbers.end(), number) > 0;
            EXPECT_GE(back, 3);
        }
        // And what was played is the tone, not silence or noise from a wrong key.
        float peak = 0;
        for (const auto &packet : owner->consumer->packetsCopy())
            for (float sample : packet.samples)
                peak = std::max(peak, std::abs(sample));
        EXPECT_GT(peak, 0.05f);
        EXPECT_LE(peak, 1.0f);
    }
}

TEST_F(PulseAudioSender, FollowsTheSenderWhenANATBindsItsSocketsAnewWithFivePercentLost)
{
    // Between the sender and the session a NAT, which after 300 audio packets binds the sender's
    // sockets anew (so the session hears its audio and control datagrams from other ports, and
    // what it sends to the old ones is lost), and 5 % of the audio lost on the way. The session
    // follows the sender to its new ports: the audio goes on, the gaps are asked for at its new
    // control port, and what it resends from there comes back to the player.
    static constexpr int kMoveAfter = 300;
    RTPSetup rtp;
    rtp.makeOwner = [] { return std::make_unique<RTPSessionOwner>([](uint16_t number) { return number % 20 == 7; }, kMoveAfter); };
    rtp.done = [](const TestReceiver &receiver) {
        const RTPSessionOwner *owner = streamingSession(receiver);
        return owner && owner->relayedAfterMove().size() >= 300;
    };
    std::shared_ptr<TestReceiver> receiver;
    rtp.kept = &receiver;
    const QList<Exchange> exchanges = runSession(QStringLiteral("none"), {}, {}, true, 0, &rtp);
    ASSERT_TRUE(receiver);
    const RTPSessionOwner *owner = streamingSession(*receiver);
    ASSERT_TRUE(owner) << describe(exchanges).toStdString();
    const std::set<uint16_t> after = owner->relayedAfterMove();
    ASSERT_GE(after.size(), 300u) << "the sender did not play on long enough";
    // Every packet relayed after the move reached the player.
    int heard = 0;
    for (uint16_t number : after)
        heard += owner->consumer->hasSequenceNumber(number);
    EXPECT_EQ(heard, int(after.size()));
    // The losses after the move were asked for at the new port and came back from there; only
    // those of the last moments before the sender stopped may be missing.
    EXPECT_GT(owner->requestsAfterMove.load(), 0);
    int lostAfter = 0, back = 0;
    for (uint16_t number : owner->dropped())
        if (uint16_t(number - *after.begin()) < 0x8000 && uint16_t(*after.rbegin() - number) > 100) {
            ++lostAfter;
            back += owner->consumer->hasSequenceNumber(number);
        }
    EXPECT_GT(lostAfter, 5);
    EXPECT_EQ(back, lostAfter);
    // The session ended only as the sender hung up.
    for (const Error &error : owner->errors)
        if (!error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed))
            ADD_FAILURE() << error.debugDescription().toStdString();
}
