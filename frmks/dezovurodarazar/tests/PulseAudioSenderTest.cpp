// PulseAudio's RAOP sink, an independent AirPlay 1 sender, against the receiver's RTSP connection
// inside the test environment: its whole request sequence gets the answers a receiver gives, its
// audio reaches the announced port, and every Apple-Response we send verifies with the public
// half of the test key (the sender itself does not check it).
#include "support/PulseTestSupport.h"
#include "RSATestKeyPair.h"
#include "TestEnv.h"
#include "TestReceiver.h"

#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using receivertest::Exchange;
using receivertest::TestReceiver;
using receivertest::describe;

namespace {

const RSATestKeyPair &testKey()
{
    static const RSATestKeyPair key;
    return key;
}

/// Checks an Apple-Response against the challenge it answers: the public-key operation gives
/// challenge, 127.0.0.1, the test MAC address and zeros.
void expectAnswerVerifies(const Exchange &exchange)
{
    const QByteArray expected = receivertest::expectedChallengeBlock(exchange.appleChallenge);
    const QByteArray signature = QByteArray::fromBase64(exchange.appleResponse.toLatin1());
    EXPECT_EQ(signature.size(), 256);
    EXPECT_EQ(testKey().recover(signature).toHex(), expected.toHex()) << exchange.method.toStdString();
}

class PulseAudioSender : public pulsetest::PulseTest
{
protected:
    /// Plays a tone into a RAOP sink pointed at the receiver until it has recorded and taken
    /// audio, then stops the player and unloads the sink.
    /// What ends the playing: the receiver taking audio, or (with a password) the sender having
    /// sent `requests` requests.
    QList<Exchange> runSession(const QString &encryption, const QString &password, const QString &receiverPassword,
                               bool expectAudio, int requests = 0)
    {
        auto receiver = TestReceiver::start(receiverPassword, SVSRSAKeyDictionaryFromPEM(testKey().privateKeyPEM()));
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

TEST_F(PulseAudioSender, EncryptedSessionUnwrapsItsKeyAndGetsVerifiableAnswers)
{
    const QList<Exchange> exchanges = runSession(QStringLiteral("RSA"), {}, {}, true);
    ASSERT_FALSE(exchanges.isEmpty());
    int challenges = 0;
    for (const Exchange &exchange : exchanges) {
        EXPECT_EQ(exchange.status, 200) << exchange.method.toStdString() << "\n" << describe(exchanges).toStdString();
        if (!exchange.appleChallenge.isEmpty()) {
            ++challenges;
            expectAnswerVerifies(exchange);
        }
    }
    EXPECT_GT(challenges, 0) << "an encrypting sender challenges the receiver";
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
