// The AirPlay 2 session of the RTSP connection against the AirPlay 2 test receiver: the status
// flags choose the pairing, a lasting pairing is verified on the next connection, the receiver's
// refusals and faults end in their errors, and the audio key never reaches the logs. The shared
// listeners' ports are read until both are known, and the session names this computer by its
// hardware address, or by the fallback identifier while it has none.

#include "AP2TestReceiver.h"
#include "NetworkTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPTimingListener.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNError.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

class FixedPassword final : public CWRTSPConnectionPasswordDelegate
{
public:
    explicit FixedPassword(QString password) : m_password(std::move(password)) {}
    QString rtspConnectionNeedsPassword(CWRTSPConnection &) override { return m_password; }

private:
    QString m_password;
};

QStringList arguments(const char *flags, QStringList more = {})
{
    return QStringList{QStringLiteral("--status-flags"), QString::fromLatin1(flags), QStringLiteral("--pin"),
                       QStringLiteral("2468"), QStringLiteral("--password"), QStringLiteral("sesame")}
        + more;
}

/// One RTSP connection to the receiver, as a remote speaker would hold it.
struct Session
{
    explicit Session(quint16 port, const QString &password = {})
        : delegate(std::make_shared<FixedPassword>(password)),
          rtsp(&personality, delegate, {}, {}, {}, 0, QStringLiteral("AP2 Test"))
    {
        rtsp.setAddress(enginetest::loopbackAddress(port));
        EXPECT_FALSE(rtsp.connect());
    }
    ~Session() { rtsp.close(); }

    CWRemoteSpeakerPersonality personality;
    std::shared_ptr<FixedPassword> delegate;
    CWRTSPConnection rtsp;
};

/// The session is up: encrypted, keyed, and the receiver's stream ports are in the start state.
void expectSessionUp(CWRTSPConnection &rtsp, AP2TestReceiver &receiver)
{
    EXPECT_TRUE(rtsp.isAP2());
    EXPECT_TRUE(rtsp.ap2Cipher());
    EXPECT_EQ(rtsp.ap2SharedKey().size(), 32);
    const CWRTPStartState state = rtsp.rtpInitialState();
    EXPECT_NE(state.networkPort, 6000);
    EXPECT_NE(state.controlPort, 0);
    EXPECT_EQ(state.timingPort, 0);
    EXPECT_LT(state.timeSignature.sequence, 8192);
    EXPECT_FALSE(receiver.waitForEvent("event-connected").isEmpty());

    // What the receiver was told: our listeners' ports, RECORD from the start state's sequence,
    // the stream of this session with its key.
    const QJsonObject session = receiver.waitForEvent("session");
    EXPECT_EQ(session.value("timingPort").toInt(), CWRTSPTimingListener::sharedListener().listenPort());
    EXPECT_EQ(session.value("timingProtocol").toString(), "NTP");
    EXPECT_EQ(session.value("deviceID").toString().size(), 17);
    EXPECT_EQ(session.value("sessionUUID").toString().size(), 36);
    const QJsonObject record = receiver.waitForEvent("record");
    EXPECT_EQ(record.value("range").toString(), "npt=0-");
    EXPECT_EQ(record.value("rtpInfo").toString(), QStringLiteral("seq=%1;rtptime=0").arg(state.timeSignature.sequence));
    const QJsonObject stream = receiver.waitForEvent("stream");
    EXPECT_EQ(stream.value("controlPort").toInt(), CWRTSPControlConnection::sharedListener().listenPort());
    EXPECT_EQ(stream.value("shk").toInt(), 32);
    EXPECT_EQ(stream.value("type").toInt(), 96);
    EXPECT_EQ(stream.value("spf").toInt(), 352);
    EXPECT_EQ(stream.value("sr").toInt(), 44100);
    EXPECT_EQ(stream.value("audioFormat").toInt(), 0x40000);
    EXPECT_EQ(qulonglong(stream.value("streamConnectionID").toDouble()), rtsp.clientSessionID());
    // The poll of an AirPlay 2 session goes through the encrypted channel.
    EXPECT_FALSE(rtsp.rtspPoll());
}

QString describe(const ErrorOr &error)
{
    return error ? error->debugDescription() : QStringLiteral("no error");
}

} // namespace

TEST(AP2Session, StatusFlagsChooseThePairing)
{
    struct Case
    {
        const char *flags;
        QStringList inject;
        bool passcode;         // whether begin ends waiting for a PIN
        const char *pairing;   // the receiver's pair-setup event: "M4" transient or lasting, "" none
    };
    const std::vector<Case> cases = {
        {"0", {}, false, "transient"},
        {"0", {QStringLiteral("--inject"), QStringLiteral("refuse-transient")}, true, ""},
        // An error record in the transient M2 also means "pair properly".
        {"0", {QStringLiteral("--inject"), QStringLiteral("setup-error")}, true, ""},
        {"0x200", {}, true, ""},
        {"0x8", {}, true, ""},
        {"0x80", {}, false, "lasting"},
        // The password wins over a PIN every time.
        {"0x88", {}, false, "lasting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("flags %1 %2").arg(QLatin1String(c.flags), c.inject.join(u' ')).toStdString());
        AP2TestReceiver receiver(arguments(c.flags, c.inject));
        Session session(receiver.port, QStringLiteral("sesame"));
        QVariantMap credentials;
        bool needsPasscode = false;
        const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_EQ(needsPasscode, c.passcode);
        // Our identity is there in every case, so that a new one survives a PIN prompt.
        EXPECT_EQ(credentials.value(kCWAP2CredentialSecretSeed).toByteArray().size(), 32);
        EXPECT_EQ(credentials.value(kCWAP2CredentialPairingID).toString().size(), 36);
        if (c.passcode) {
            EXPECT_EQ(receiver.waitForEvent("pin").value("pin").toString(), "2468");
            EXPECT_FALSE(session.rtsp.ap2Cipher());
            continue;
        }
        const QJsonObject pairing = receiver.waitForEvent("pair-setup");
        EXPECT_EQ(pairing.value("result").toString(), "M4");
        EXPECT_EQ(pairing.value("transient").toBool(), QLatin1String(c.pairing) == QLatin1String("transient"));
        EXPECT_EQ(credentials.contains(kCWAP2CredentialAccessoryLTPK), QLatin1String(c.pairing) == QLatin1String("lasting"));
        expectSessionUp(session.rtsp, receiver);
    }
}

TEST(AP2Session, APINPairingIsVerifiedOnTheNextConnectionAndForgottenWhenItNoLongerVerifies)
{
    AP2TestReceiver receiver(arguments("0x200"));
    QVariantMap credentials{{kCWAP2CredentialSecretSeed, QByteArray(16, 's')}};
    {
        Session session(receiver.port);
        bool needsPasscode = false;
        ASSERT_FALSE(session.rtsp.rtspAP2Begin(credentials, needsPasscode));
        ASSERT_TRUE(needsPasscode);
        const ErrorOr error = session.rtsp.rtspAP2ContinueWithPasscode(
            receiver.waitForEvent("pin").value("pin").toString(), credentials);
        ASSERT_FALSE(error) << describe(error).toStdString();
        expectSessionUp(session.rtsp, receiver);
    }
    // A seed of the wrong size was replaced; the receiver's identity was stored.
    const QByteArray seed = credentials.value(kCWAP2CredentialSecretSeed).toByteArray();
    EXPECT_EQ(seed.size(), 32);
    EXPECT_EQ(credentials.value(kCWAP2CredentialAccessoryID).toString(), AP2TestReceiver::kIdentifier);
    EXPECT_EQ(credentials.value(kCWAP2CredentialAccessoryLTPK).toByteArray().size(), 32);
    EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");

    // The next connection verifies the stored pairing: no PIN, no pair-setup.
    {
        const qsizetype pairSetups = receiver.eventsNamed("pair-setup").size();
        Session session(receiver.port);
        bool needsPasscode = true;
        const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_FALSE(needsPasscode);
        expectSessionUp(session.rtsp, receiver);
        EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");
        EXPECT_TRUE(receiver.eventsNamed("pin").isEmpty());
        EXPECT_EQ(receiver.eventsNamed("pair-setup").size(), pairSetups);
        EXPECT_EQ(credentials.value(kCWAP2CredentialSecretSeed).toByteArray(), seed) << "a good seed is kept";
    }

    // A receiver that asks for nothing but refuses a transient pairing: the stored pairing serves.
    {
        receiver.command("status-flags 0");
        receiver.command("inject refuse-transient");
        receiver.waitForEvent("injected");
        Session session(receiver.port);
        bool needsPasscode = true;
        const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
        ASSERT_FALSE(error) << describe(error).toStdString();
        EXPECT_FALSE(needsPasscode);
        EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");
        receiver.command("status-flags 0x200");
        receiver.waitForEvent("status-flags");
        receiver.waitForEvent("status-flags");
    }

    // With a PIN every time, the stored pairing is not even tried.
    {
        AP2TestReceiver everyTime(arguments("0x8"));
        Session session(everyTime.port);
        QVariantMap stored = credentials;
        bool needsPasscode = false;
        ASSERT_FALSE(session.rtsp.rtspAP2Begin(stored, needsPasscode));
        EXPECT_TRUE(needsPasscode);
        EXPECT_TRUE(stored.contains(kCWAP2CredentialAccessoryLTPK));
        EXPECT_TRUE(everyTime.eventsNamed("pair-verify").isEmpty());
    }

    // The receiver forgot us: the receiver's keys go, ours stay, and a PIN pairing follows.
    receiver.command("forget-pairings");
    receiver.waitForEvent("forgot-pairings");
    {
        Session session(receiver.port);
        bool needsPasscode = false;
        ASSERT_FALSE(session.rtsp.rtspAP2Begin(credentials, needsPasscode));
        EXPECT_TRUE(needsPasscode);
        EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "refused");
        EXPECT_FALSE(credentials.contains(kCWAP2CredentialAccessoryID));
        EXPECT_FALSE(credentials.contains(kCWAP2CredentialAccessoryLTPK));
        EXPECT_EQ(credentials.value(kCWAP2CredentialSecretSeed).toByteArray(), seed);
        EXPECT_TRUE(credentials.contains(kCWAP2CredentialPairingID));

        // A wrong PIN is the incorrect-passcode error.
        const ErrorOr wrong = session.rtsp.rtspAP2ContinueWithPasscode(QStringLiteral("0000"), credentials);
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->domain(), CWZizaridErrorDomain);
        EXPECT_EQ(wrong->code(), -1402);
        EXPECT_EQ(wrong->userInfo().value(FNErrorTitleKey).toString(), "Incorrect Passcode");
        EXPECT_FALSE(credentials.contains(kCWAP2CredentialAccessoryLTPK));
    }
}

TEST(AP2Session, RefusalsAndFaultsEndInTheirErrors)
{
    struct Case
    {
        const char *flags;
        QStringList more;
        const char *password; // what the speaker answers for a password
        qint64 code;
        const char *text; // part of the description
        int status;       // the status in the user info, 0 when not looked at
    };
    const auto inject = [](const char *fault) { return QStringList{QStringLiteral("--inject"), QString::fromLatin1(fault)}; };
    const std::vector<Case> cases = {
        {"0", inject("info-403"), "", -1400, "Speaker Access level defined by HomeKit", 0},
        {"0", inject("info-not-plist"), "", -1500, "AirPlay 2: the /info reply is not a plist dictionary (speaker \"AP2 Test\")", 0},
        {"0", inject("wrong-proof"), "", -1402, "pairing proof did not match", 0},
        // A proof is the whole digest: half of it, or none, proves nothing.
        {"0", inject("cut-proof"), "", -1402, "pairing proof did not match", 0},
        {"0", inject("empty-proof"), "", -1402, "pairing proof did not match", 0},
        // An impostor that presents a key it cannot sign with is not paired with.
        {"0x80", inject("setup-bad-signature"), "sesame", -1500, "pairing signature could not be verified", 0},
        {"0", inject("bad-tag"), "", -1300, "failed authentication", 0},
        {"0", inject("refuse-setup"), "", -1500, "unexpected status code", 500},
        {"0", inject("stream-no-control-port"), "", -1500, "stream SETUP reply has no dataPort/controlPort", -1},
        {"0x80", {}, "", -1401, "The remote speaker requires a password.", 0},
        {"0x80", {}, "open up", -1401, "The remote speaker rejected the password.", 0},
        {"0x80", inject("info-403"), "sesame", -1400, "Speaker Access level defined by HomeKit", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("flags %1 %2 password \"%3\"")
                         .arg(QLatin1String(c.flags), c.more.join(u' '), QLatin1String(c.password))
                         .toStdString());
        AP2TestReceiver receiver(arguments(c.flags, c.more));
        Session session(receiver.port, QString::fromLatin1(c.password));
        QVariantMap credentials;
        bool needsPasscode = false;
        const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
        EXPECT_EQ(error->code(), c.code) << describe(error).toStdString();
        EXPECT_TRUE(error->localizedDescription().contains(QLatin1String(c.text))) << describe(error).toStdString();
        if (c.status) {
            EXPECT_EQ(error->userInfo().value(CWHTTPStatusCodeKey).toInt(), c.status);
        }
        if (c.code == -1400) {
            EXPECT_EQ(error->userInfo().value(FNErrorTitleKey).toString(), "HomePod Speaker Access Not Allowed");
            EXPECT_TRUE(error->userInfo().value(FNErrorSupressesDetailsDisplay).toBool());
        }
        EXPECT_FALSE(needsPasscode);
        EXPECT_FALSE(credentials.contains(kCWAP2CredentialAccessoryLTPK));
        // A stream SETUP that names no ports leaves the start state as it was.
        EXPECT_EQ(session.rtsp.rtpInitialState().networkPort, 6000);
    }
}

TEST(AP2Session, TheAudioKeyNeverReachesTheLogs)
{
    AP2TestReceiver receiver(arguments("0"));
    Session session(receiver.port);
    FNDebugCenter &center = FNDebugCenter::sharedCenter();
    const bool wasActive = center.isDebuggerActive(QStringLiteral("Network Activity"));
    center.setDebuggerActive(QStringLiteral("Network Activity"), true);
    testing::internal::CaptureStderr();
    QVariantMap credentials;
    bool needsPasscode = false;
    const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
    const QByteArray log = QByteArray::fromStdString(testing::internal::GetCapturedStderr());
    center.setDebuggerActive(QStringLiteral("Network Activity"), wasActive);
    ASSERT_FALSE(error) << describe(error).toStdString();

    const QByteArray key = session.rtsp.ap2SharedKey();
    ASSERT_EQ(key.size(), 32);
    EXPECT_TRUE(log.contains("AP2: SETUP (stream) -> ")) << log.toStdString();
    // Both the SETUP line and the dump of the bytes sent show the key as its length.
    EXPECT_EQ(log.count("\"shk\":\"<32 bytes>\""), 2) << log.toStdString();
    EXPECT_TRUE(log.contains("AP2: session up."));
    // The shared listeners report their ports at the first reading.
    EXPECT_FALSE(log.contains("UDP listeners took")) << log.toStdString();
    for (const QByteArray &form : {key, key.toHex(), key.toHex().toUpper(), key.toBase64(),
                                   key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)})
        EXPECT_FALSE(log.contains(form)) << "the key appears in the log as " << form.toHex().toStdString();
    // The same as Latin-1 text, the form a dump of unprintable bytes takes.
    EXPECT_FALSE(log.contains(QString::fromLatin1(key).toUtf8()));
}

TEST(AP2Session, ListenerPortsAreReadUntilBothAreKnownAndSlowOnesAreLogged)
{
    struct Case
    {
        int knownAt;     // the reading at which both ports are there (0: never)
        bool found;
        int readings;    // how many readings were made
        const char *line; // the line logged, or nullptr for none
    };
    const std::vector<Case> cases = {
        {1, true, 1, nullptr},
        {3, true, 3, "AP2: UDP listeners took 3 attempts to report their ports"},
        {20, true, 20, "AP2: UDP listeners took 20 attempts to report their ports"},
        {0, false, 20, nullptr},
    };
    FNDebugCenter &center = FNDebugCenter::sharedCenter();
    const bool wasActive = center.isDebuggerActive(QStringLiteral("Network Activity"));
    center.setDebuggerActive(QStringLiteral("Network Activity"), true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knownAt);
        int readings = 0;
        // The control port comes one reading before the timing port: both are needed.
        const auto read = [&] {
            ++readings;
            const bool known = c.knownAt > 0 && readings >= c.knownAt;
            return std::pair<uint16_t, uint16_t>(c.knownAt > 0 && readings + 1 >= c.knownAt ? 6001 : 0, known ? 6002 : 0);
        };
        uint16_t control = 0;
        uint16_t timing = 0;
        QElapsedTimer elapsed;
        elapsed.start();
        testing::internal::CaptureStderr();
        const bool found = CWRTSPConnection::_ap2ReadListenerPorts(read, control, timing);
        const QByteArray log = QByteArray::fromStdString(testing::internal::GetCapturedStderr());
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(readings, c.readings);
        if (c.found) {
            EXPECT_EQ(control, 6001);
            EXPECT_EQ(timing, 6002);
        }
        // 50 ms between readings, none after the last.
        EXPECT_GE(elapsed.elapsed(), (readings - 1) * 50);
        EXPECT_EQ(log.count("UDP listeners took"), c.line ? 1 : 0) << log.toStdString();
        if (c.line)
            EXPECT_TRUE(log.contains(c.line)) << log.toStdString();
    }
    center.setDebuggerActive(QStringLiteral("Network Activity"), wasActive);
}

TEST(AP2Session, TheDeviceIDIsThePrimaryHardwareAddressOrTheFallbackWithoutOne)
{
    // This network namespace has loopback alone: no hardware address to read until the test
    // adds an interface with one.
    const auto sessionDeviceID = [] {
        AP2TestReceiver receiver(arguments("0"));
        Session session(receiver.port);
        QVariantMap credentials;
        bool needsPasscode = false;
        const ErrorOr error = session.rtsp.rtspAP2Begin(credentials, needsPasscode);
        EXPECT_FALSE(error) << describe(error).toStdString();
        return receiver.waitForEvent("session").value("deviceID").toString().toStdString();
    };
    const auto ip = [](const QStringList &arguments) {
        const testenv::ProcessResult result = testenv::run("ip", arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    };
    EXPECT_EQ(sessionDeviceID(), "DE:AD:BE:EE:EE:EF");
    EXPECT_EQ(CWRTSPConnection::deviceIdentifier().toStdString(), "DE:AD:BE:EE:EE:EF");

    ip({"link", "add", "zzap2v0", "address", "00:16:3e:00:0a:02", "type", "veth", "peer", "name", "zzap2v1",
        "address", "02:00:00:00:0a:03"});
    EXPECT_EQ(sessionDeviceID(), "00:16:3E:00:0A:02");
    EXPECT_EQ(CWRTSPConnection::deviceIdentifier().toStdString(), "00:16:3E:00:0A:02");
    ip({"link", "del", "zzap2v0"});
    EXPECT_EQ(sessionDeviceID(), "DE:AD:BE:EE:EE:EF");
}
