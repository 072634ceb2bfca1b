// AirPlay 2 pairing: TLV8 records, the SRP-6a arithmetic against RFC 5054, pair-setup and
// pair-verify against a test accessory, and the errors receivers' answers turn into.
#include "AP2TestAccessory.h"

#include "crypto/CommonDigest.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWAP2PairVerify.h"
#include "engine/CWRTSPError.h"
#include "engine/CWSRP.h"
#include "engine/CWTLVRecord.h"

#include <QByteArray>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Gives the raw 64-byte digest, so that results can be joined into a proof and compared with no
// conversion.
QByteArray sha512(const QByteArray &data)
{
    QByteArray md(64, '\0');
    CC_SHA512(data.constData(), CC_LONG(data.size()), reinterpret_cast<unsigned char *>(md.data()));
    return md;
}

// One fixed seed for our side: a pair-verify that follows a pair-setup has to be given the same
// seed, or the accessory would meet a different controller from the one it stored.
const QByteArray kSeed(32, 's');

} // namespace

// Walks the encoded bytes by hand first, then decodes them, so that an encoder and a decoder
// sharing the same mistake cannot agree their way through.
TEST(CWTLVRecord, LongValuesTravelInFragmentsAndComeBackWhole)
{
    // A fragment carries at most 255 bytes behind a type byte and a length byte. A value of 300
    // becomes 5, 255, 255 bytes, then 5, 45, 45 bytes: 304 in all. An empty value still takes its
    // two header bytes.
    struct Case { int length; QList<int> fragments; };
    for (const Case &c : {Case{0, {0}}, Case{1, {1}}, Case{255, {255}}, Case{256, {255, 1}}, Case{300, {255, 45}},
                          Case{600, {255, 255, 90}}}) {
        QByteArray value(c.length, '\0');
        // The pattern counts up and wraps after 255, so a byte lost or doubled where two fragments
        // meet shifts the rest and shows.
        for (int i = 0; i < c.length; ++i)
            value[i] = char(i);
        const QByteArray wire = CWTLVRecord(5, value).encodedBytes();
        qsizetype offset = 0;
        for (int n : c.fragments) {
            // Has to stop the test rather than just record a failure, because the next lines index
            // into wire.
            ASSERT_LE(offset + 2 + n, wire.size()) << c.length;
            EXPECT_EQ(uint8_t(wire[offset]), 5) << c.length;
            EXPECT_EQ(uint8_t(wire[offset + 1]), n) << c.length;
            offset += 2 + n;
        }
        EXPECT_EQ(offset, wire.size()) << c.length;
        // The record of another type behind the value shows that joining stops where the type
        // changes and that nothing of the neighbour is swallowed.
        const auto records = CWTLVEncoder().decodeTLVRecordData(wire + CWTLVRecord(6, "\x02").encodedBytes());
        ASSERT_TRUE(records) << c.length;
        ASSERT_EQ(records->size(), 2) << c.length;
        EXPECT_EQ(records->at(0).value(), value) << c.length;
        EXPECT_EQ(records->at(1), CWTLVRecord(6, "\x02")) << c.length;
    }
    // Two records of one type are two records unless the first fragment was full.
    const auto separate = CWTLVEncoder().decodeTLVRecordData(QByteArray::fromHex("0101aa0101bb"));
    ASSERT_TRUE(separate);
    EXPECT_EQ(separate->size(), 2);
    // The text is the type in hex, the length in decimal and the value in hex; an empty value
    // leaves the last part out. Type 19 prints as 0x13.
    EXPECT_EQ(CWTLVRecord(6, QByteArray::fromHex("0aff")).description(), "0x06 2 0x0AFF");
    EXPECT_EQ(CWTLVRecord(19, QByteArray()).description(), "0x13 0");
}

TEST(CWTLVRecord, AShortFragmentEndsTheItemAndTheNextOfItsTypeIsANewOne)
{
    // Fragments written by hand: type, length, then that many bytes numbered from `first`.
    struct Fragment { uint8_t type; int length; };
    struct Case { const char *name; QList<Fragment> wire; QList<std::pair<uint8_t, int>> items; };
    // A fragment continues the item before it when the types match and the previous fragment was a
    // full 255 bytes. So 255, 255, 1, 255, 2 gives 511 and then 257: the 1 closes the first item,
    // and the next 255 opens another. In the last case 254 is not full, so 255 and 1 join without
    // it.
    const QList<Case> cases = {
        {"two short records of one type stay two", {{5, 10}, {5, 10}}, {{5, 10}, {5, 10}}},
        {"full then short: one item", {{5, 255}, {5, 10}}, {{5, 265}}},
        {"full, short, then the same type again: a new item", {{5, 255}, {5, 45}, {5, 3}}, {{5, 300}, {5, 3}}},
        {"full, full, short, full, short", {{5, 255}, {5, 255}, {5, 1}, {5, 255}, {5, 2}}, {{5, 511}, {5, 257}}},
        {"an empty fragment after a full one ends the item", {{5, 255}, {5, 0}, {5, 2}}, {{5, 255}, {5, 2}}},
        {"full then another type: the item ends", {{5, 255}, {6, 1}, {5, 4}}, {{5, 255}, {6, 1}, {5, 4}}},
        {"full at the end of the input", {{6, 1}, {5, 255}}, {{6, 1}, {5, 255}}},
        {"a short first fragment is never joined", {{5, 254}, {5, 255}, {5, 1}}, {{5, 254}, {5, 256}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray wire;
        QByteArray stream; // every value byte in order, to cut the expected items from
        int counter = 0;
        for (const Fragment &f : c.wire) {
            wire += char(f.type);
            wire += char(f.length);
            for (int i = 0; i < f.length; ++i, ++counter) {
                // The counter runs on across fragments, and steps of 7 go through all 256 byte
                // values before repeating, so a value cut or joined at the wrong place does not
                // compare equal.
                wire += char(counter * 7);
                stream += char(counter * 7);
            }
        }
        const auto records = CWTLVEncoder().decodeTLVRecordData(wire);
        ASSERT_TRUE(records);
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(records->size(), c.items.size());
        qsizetype offset = 0;
        for (qsizetype i = 0; i < records->size(); ++i) {
            EXPECT_EQ(records->at(i).type(), c.items[i].first) << i;
            // The expected value is the next slice of stream, which holds no headers. Items of 300
            // and 3 bytes are therefore cut at offsets 0 and 300.
            EXPECT_EQ(records->at(i).value(), stream.mid(offset, c.items[i].second)) << i;
            offset += c.items[i].second;
        }
    }
}

TEST(CWTLVRecord, MalformedInputGivesNoRecordsAtAll)
{
    // Empty input is well formed: it gives a list with no records, unlike the missing list that
    // malformed input gives.
    EXPECT_EQ(CWTLVEncoder().decodeTLVRecordData({})->size(), 0);
    // In order: a type with no length, two bytes promised and one sent, a good record followed by
    // a lone type, 255 bytes promised and none sent, and a good record followed by one that is a
    // byte short. A good record at the front does not save the rest.
    for (const char *hex : {"06", "0602aa", "060101" "07", "05ff", "0101aa" "0203bbbb"}) {
        EXPECT_FALSE(CWTLVEncoder().decodeTLVRecordData(QByteArray::fromHex(hex))) << hex;
    }
    // A full fragment followed by a cut one of the same type.
    EXPECT_FALSE(CWTLVEncoder().decodeTLVRecordData(CWTLVRecord(5, QByteArray(255, 'a')).encodedBytes() + "\x05\x09xx"));
}

TEST(CWAP2PairSetup, ErrorRecordsBecomeTheErrorsTheUserSees)
{
    struct Case { QByteArray records; qint64 code; const char *message; };
    // Type 6 is the state, 7 the error and 8 the delay. The delay is little-endian: 2c 01 is
    // 0x012c, or 300 seconds. Without it the message names no time, and an error code with no
    // wording of its own, here 9, is reported by number. The rows that lack a state record show
    // that the error is reported without one.
    const QList<Case> cases = {
        {QByteArray::fromHex("060102070102"), -1402, "The remote speaker rejected the passcode or password."},
        {QByteArray::fromHex("070103") + QByteArray::fromHex("08022c01"), -1500,
         "The remote speaker asked us to wait 300 seconds before pairing again. (pair-setup M2)"},
        {QByteArray::fromHex("070103"), -1500, "The remote speaker asked us to wait before pairing again. (pair-setup M2)"},
        {QByteArray::fromHex("070104"), -1500, "The remote speaker has too many paired devices. (pair-setup M2)"},
        {QByteArray::fromHex("070105"), -1500, "The remote speaker has had too many failed pairing attempts. (pair-setup M2)"},
        {QByteArray::fromHex("070107"), -1500, "The remote speaker is busy and cannot pair right now. (pair-setup M2)"},
        {QByteArray::fromHex("070109"), -1500, "The remote speaker returned pairing error 9. (pair-setup M2)"},
    };
    for (const Case &c : cases) {
        CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, {}, {});
        ErrorOr error;
        // The error record has to stop M2 before any key is looked for, since these answers hold
        // neither a salt nor a public key.
        EXPECT_FALSE(setup.m3DataFromM2(c.records, error));
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->code(), c.code) << c.message;
        EXPECT_EQ(error->localizedDescription().toStdString(), c.message);
    }
    // Starts at 1 so that the zero checked below proves the call wrote to it.
    uint64_t delay = 1;
    EXPECT_EQ(CWTLVEncoder::errorCodeInRecords({{7, QByteArray()}}, &delay), 0);
    EXPECT_EQ(delay, 0u);
    // Nine bytes do not fit in 64 bits, so the delay reads as 0, while the error code beside it
    // still comes through.
    EXPECT_EQ(CWTLVEncoder::errorCodeInRecords({{7, "\x03"}, {8, QByteArray(9, '\x01')}}, &delay), 3);
    EXPECT_EQ(delay, 0u);
}

TEST(SRP, ReachesTheNumbersOfRFC5054)
{
    // RFC 5054 Appendix B: the 1024-bit group, SHA-1, "alice" and "password123".
    static const QByteArray N = QByteArray::fromHex(
        "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98B"
        "E48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA"
        "9AFD5138FE8376435B9FC61D2FC0EB06E3");
    static const uint8_t g[] = {2};
    SRPContext srp;
    // The last argument picks the hash: 1 is SHA-1 here, and 512 is SHA-512 in the tests with the
    // 3072-bit group.
    srp_init(&srp, 1, g, int(N.size()), reinterpret_cast<const uint8_t *>(N.constData()), 1);
    const QByteArray salt = QByteArray::fromHex("BEB25379D1A8581EB5A727673A2441EE");
    const QByteArray a = QByteArray::fromHex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
    const QByteArray b = QByteArray::fromHex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");

    // Every result goes on into the later steps, so when several checks fail the first one is the
    // place to look.
    const QByteArray k = srp_k(srp);
    EXPECT_EQ(k.toHex().toUpper(), "7556AA045AEF2CDD07ABAF0F665C3E818913186F");
    const QByteArray x = srp_x(srp, salt, "alice", "password123");
    EXPECT_EQ(x.toHex().toUpper(), "94B7555AABE9127CC58CCF4993DB6CF84D16C124");
    const QByteArray v = srp_v(srp, x);
    EXPECT_EQ(v.toHex().toUpper(),
              "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59F105B478"
              "7E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04E058AD51CC72BFC903"
              "3B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB");
    const QByteArray A = srp_A(srp, a);
    EXPECT_EQ(A.toHex().toUpper(),
              "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F92"
              "1530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF5858F0"
              "EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B");
    const QByteArray B = srp_B(srp, b, k, v);
    EXPECT_EQ(B.toHex().toUpper(),
              "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF878"
              "37EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840910440"
              "B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58");
    const QByteArray u = srp_u(srp, A, B);
    EXPECT_EQ(u.toHex().toUpper(), "CE38B9593487DA98554ED47D70A7AE5F462EF019");
    const char *premaster =
        "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D01380"
        "0D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0"
        "A3212DC346D7E474B29EDE8A469FFECA686E5A";
    // The client gets S from B, its own a and the password's x; the server gets it from A, its own
    // b and the verifier v. Both must reach the same number without seeing the other's secret.
    EXPECT_EQ(srp_client_S(srp, B, k, v, a, u, x).toHex().toUpper(), premaster);
    EXPECT_EQ(srp_server_S(srp, A, v, u, b).toHex().toUpper(), premaster);

    // With SHA-1 the key is 40 bytes; B ≡ 0 and u = 0 are refused.
    EXPECT_EQ(srp_K(srp, QByteArray::fromHex(premaster)).size(), 40);
    // N stands in for B here because it is zero modulo N without being a zero byte string, so the
    // check must reduce before it compares. An empty result is the refusal.
    EXPECT_TRUE(srp_client_S(srp, N, k, v, a, u, x).isEmpty());
    EXPECT_TRUE(srp_client_S(srp, B, k, v, a, QByteArray(20, '\0'), x).isEmpty());
    // An A of zero would make S zero whatever the password, so the server side has to refuse it as
    // well.
    EXPECT_TRUE(srp_server_S(srp, QByteArray(1, '\0'), v, u, b).isEmpty());
}

TEST(SRP, TheSessionKeyHashesSPaddedToTheModulus)
{
    SRPContext srp;
    srp_init(&srp, 1, kSRPDefaultGenerator3072, 384, kSRPDefaultPrime3072, 512);
    // An S one byte short (as about one exchange in 256 gives) is hashed with its leading zero.
    const QByteArray shortS = QByteArray(383, '\x5a');
    EXPECT_EQ(srp_K(srp, shortS), sha512(QByteArray(1, '\0') + shortS));
    // An S that already has its full 384 bytes must not be padded again, so both forms give one
    // key.
    EXPECT_EQ(srp_K(srp, QByteArray(1, '\0') + shortS), sha512(QByteArray(1, '\0') + shortS));
    EXPECT_EQ(srp_K(srp, shortS).size(), 64);
}

// Runs the whole exchange in one process, each message going straight from one side's call into
// the other's. The order is fixed, since each step relies on what the step before it left in both
// objects.
TEST(CWAP2PairSetup, PairsWithAnAccessoryAndExchangesLongTermIdentities)
{
    AP2TestAccessory accessory(QStringLiteral("1234"));
    CWAP2PairSetup setup(QStringLiteral("1234"), false, QStringLiteral("SENDER-ID"), kSeed);
    // Two records: type 0 with value 0, then type 6, the state, with value 1.
    EXPECT_EQ(setup.m1Data(), QByteArray::fromHex("000100060101"));
    ErrorOr error;
    const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
    ASSERT_TRUE(m3) << error->debugDescription().toStdString();
    ASSERT_TRUE(setup.verifyM4(accessory.pairSetupM4(*m3), error)) << error->debugDescription().toStdString();
    // Equal keys are needed before M5, whose contents are protected with keys drawn from this
    // exchange.
    EXPECT_EQ(setup.sessionKey(), accessory.sessionKey());
    const auto m5 = setup.m5Data();
    ASSERT_TRUE(m5);
    ASSERT_TRUE(setup.processM6(accessory.pairSetupM6(*m5), error)) << error->debugDescription().toStdString();
    EXPECT_EQ(accessory.controllerIdentifier(), "SENDER-ID");
    EXPECT_EQ(setup.accessoryIdentifier(), accessory.identifier());
    EXPECT_EQ(setup.accessoryLTPK(), accessory.publicKey());

    // Then pair-verify with what was stored: both sides hold the same secret.
    CWAP2PairVerify verify(QStringLiteral("SENDER-ID"), kSeed, setup.accessoryIdentifier(), setup.accessoryLTPK());
    const auto m1 = verify.m1Data();
    ASSERT_TRUE(m1);
    const auto verifyM3 = verify.m3DataFromM2(accessory.pairVerifyM2(*m1), error);
    ASSERT_TRUE(verifyM3) << error->debugDescription().toStdString();
    // Building M3 is not enough: the secret is withheld until M4 has been accepted, so a caller
    // cannot key a channel too early.
    EXPECT_FALSE(verify.sharedSecret());
    ASSERT_TRUE(verify.verifyM4(accessory.pairVerifyM4(*verifyM3), error));
    EXPECT_TRUE(accessory.controllerVerified());
    EXPECT_EQ(verify.sharedSecret(), accessory.verifySharedSecret());
}

TEST(CWAP2PairSetup, AWrongPasswordOrProofIsAnIncorrectPasscodeAndLeavesNoKey)
{
    struct Case { const char *name; QString receiverPassword, ourPassword; bool transient, corruptProof; const char *message; };
    // In the first row the passwords differ and the accessory turns M3 down. In the second they
    // match, but the proof that comes back is spoiled, so it is our side that refuses. Code and
    // title are the same for both, and the message tells them apart.
    const QList<Case> cases = {
        {"receiver refuses our password", "1234", "4321", false, false,
         "The remote speaker rejected the passcode or password."},
        {"receiver's proof is wrong", kCWAP2TransientPairingCode, kCWAP2TransientPairingCode, true, true,
         "The remote speaker's pairing proof did not match."},
    };
    for (const Case &c : cases) {
        AP2TestAccessory accessory(c.receiverPassword);
        accessory.corruptProof = c.corruptProof;
        CWAP2PairSetup setup(c.ourPassword, c.transient, QStringLiteral("SENDER-ID"), kSeed);
        // A transient setup adds a third record, type 0x13 with value 0x10, to the two of a normal
        // M1.
        EXPECT_EQ(setup.m1Data(), QByteArray::fromHex(c.transient ? "000100060101130110" : "000100060101")) << c.name;
        ErrorOr error;
        const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
        // M3 can be built even with the wrong password, because nothing in M2 shows whether it is
        // right; the mismatch comes out at M4.
        ASSERT_TRUE(m3) << c.name;
        EXPECT_FALSE(setup.verifyM4(accessory.pairSetupM4(*m3), error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), -1402) << c.name;
        EXPECT_EQ(error->title(), "Incorrect Passcode") << c.name;
        EXPECT_EQ(error->localizedDescription().toStdString(), c.message) << c.name;
        EXPECT_TRUE(setup.sessionKey().isEmpty()) << c.name;
        EXPECT_FALSE(setup.m5Data()) << c.name;
    }
    // A bare state record for M4 before any M3 is a mistake in the order of calls, and has its own
    // code, -1200, so it is not mistaken for a wrong passcode.
    CWAP2PairSetup early(kCWAP2TransientPairingCode, true, {}, {});
    ErrorOr error;
    EXPECT_FALSE(early.verifyM4(QByteArray::fromHex("060104"), error));
    EXPECT_EQ(error->code(), -1200);
}

TEST(CWAP2PairSetup, OnlyTheReceiversWholeProofIsTakenAndAnyOtherLeavesNoKey)
{
    // A proof compared only over the bytes the receiver sent would let an empty or cut one in.
    using Alter = std::function<std::optional<QByteArray>(const QByteArray &)>;
    struct Case { const char *name; Alter alter; };
    // The proof is 64 bytes long, so left(63) drops the last byte, the added zero makes 65, and
    // index 63 is the last byte, where the XOR flips one bit.
    const QList<Case> cases = {
        {"empty", [](const QByteArray &) { return QByteArray(); }},
        {"first byte only", [](const QByteArray &p) { return p.left(1); }},
        {"first half", [](const QByteArray &p) { return p.left(32); }},
        {"one byte short", [](const QByteArray &p) { return p.left(63); }},
        {"one byte more", [](const QByteArray &p) { return p + '\0'; }},
        {"last byte changed", [](const QByteArray &p) { QByteArray q = p; q[63] = char(q[63] ^ 0x80); return q; }},
        {"no proof record", [](const QByteArray &) { return std::optional<QByteArray>(); }},
    };
    // Both modes have to pass the same check, since in a transient setup M4 is the last message
    // and nothing after it would catch a bad proof.
    for (const bool transient : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transient ? " (transient)" : " (normal)"));
            const QString password = transient ? kCWAP2TransientPairingCode : QStringLiteral("1234");
            AP2TestAccessory accessory(password);
            accessory.alterProof = c.alter;
            CWAP2PairSetup setup(password, transient, QStringLiteral("SENDER-ID"), kSeed);
            ErrorOr error;
            const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
            ASSERT_TRUE(m3);
            EXPECT_FALSE(setup.verifyM4(accessory.pairSetupM4(*m3), error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), -1402);
            EXPECT_EQ(error->localizedDescription().toStdString(), "The remote speaker's pairing proof did not match.");
            EXPECT_TRUE(setup.sessionKey().isEmpty());
            EXPECT_FALSE(setup.m5Data());
        }
    }
}

// The accessory's signature is checked at the last step, after the password has been proved, so
// the session key is good in both cases and the signature alone decides.
TEST(CWAP2PairSetup, AnM6SignatureThatDoesNotVerifyLeavesNoAccessoryIdentity)
{
    struct Case { const char *name; bool corruptSignature, presentOtherKey; };
    // The first case keeps the right key and spoils the signature; the second keeps a sound
    // signature but presents a key that did not make it.
    for (const Case &c : {Case{"signature with one bit changed", true, false},
                          Case{"an impostor's key, signed with another", false, true}}) {
        SCOPED_TRACE(c.name);
        AP2TestAccessory accessory(QStringLiteral("1234"));
        accessory.corruptSignature = c.corruptSignature;
        accessory.presentOtherKey = c.presentOtherKey;
        CWAP2PairSetup setup(QStringLiteral("1234"), false, QStringLiteral("SENDER-ID"), kSeed);
        ErrorOr error;
        const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
        ASSERT_TRUE(m3 && setup.verifyM4(accessory.pairSetupM4(*m3), error));
        const QByteArray m6 = accessory.pairSetupM6(setup.m5Data().value());
        // The controller half went through: only the accessory's signature is wrong.
        ASSERT_EQ(accessory.controllerIdentifier(), "SENDER-ID");
        EXPECT_FALSE(setup.processM6(m6, error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -1500);
        EXPECT_EQ(error->localizedDescription().toStdString(),
                  "The remote speaker's pairing signature could not be verified.");
        // The identifier and key must not be stored before the signature has been checked, or a
        // caller could save an identity that was never proved.
        EXPECT_TRUE(setup.accessoryIdentifier().isEmpty());
        EXPECT_TRUE(setup.accessoryLTPK().isEmpty());
    }
}

TEST(CWAP2PairSetup, LeadingZeroBytesInBAndInSAreHashedAsTheReceiverHashesThem)
{
    // B as sent keeps its leading zero in M1; S is padded before K = H(S). The expected proof is
    // worked out here from the bytes on the wire, as a receiver does.
    struct Case { const char *name; bool zeroInB; };
    for (const Case &c : {Case{"B", true}, Case{"S", false}}) {
        AP2TestAccessory accessory(kCWAP2TransientPairingCode);
        CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, {}, {});
        if (c.zeroInB) {
            // Tries server secrets until B starts with a zero byte, which takes about 256 tries on
            // average. It must come before pairSetupM2(), which sends B.
            accessory.chooseServerSecret([](const QByteArray &B) { return B[0] == 0; });
        } else {
            // Fix a so that A is known, then choose b until S begins with a zero byte.
            QByteArray a(384, '\x11');
            SRPContext srp;
            srp_init(&srp, 1, kSRPDefaultGenerator3072, 384, kSRPDefaultPrime3072, 512);
            // A is padded to the 384 bytes of the modulus, because u is a hash over A and B and
            // would change with a missing leading zero.
            const QByteArray A = srp_A(srp, a).rightJustified(384, '\0');
            const QByteArray x = srp_x(srp, accessory.salt(), "Pair-Setup", kCWAP2TransientPairingCode.toUtf8());
            const QByteArray v = srp_v(srp, x);
            const QByteArray k = srp_k(srp);
            // Must come before m3DataFromM2(), so that the setup uses the same a the search below
            // relies on; with another a, S would no longer be short.
            setup.setClientPrivateKeyForTesting(a);
            // The accessory's b is its own: find a B whose S, worked out the client's way, is short.
            accessory.chooseServerSecret(
                [&](const QByteArray &B) { return srp_client_S(srp, B, k, v, a, srp_u(srp, A, B), x).size() < 384; });
        }
        ErrorOr error;
        const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
        ASSERT_TRUE(m3) << c.name;
        const auto records = CWTLVEncoder().decodeTLVRecordData(*m3).value();
        const QByteArray A = CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, records).value();
        const QByteArray M1 = CWTLVEncoder::valueOfType(kCWTLVTypeProof, records).value();
        ASSERT_TRUE(setup.verifyM4(accessory.pairSetupM4(*m3), error)) << c.name;
        // Confirms that the exchange really had the short value asked for; otherwise the case
        // could pass without testing anything.
        if (c.zeroInB)
            EXPECT_EQ(accessory.sentB()[0], 0) << c.name;
        else
            EXPECT_LT(accessory.premasterSecret().size(), 384) << c.name;

        const QByteArray N = QByteArray::fromRawData(reinterpret_cast<const char *>(kSRPDefaultPrime3072), 384);
        QByteArray hNg = sha512(N);
        // The generator, 5, is hashed as a single byte and not padded to the length of the
        // modulus.
        const QByteArray hg = sha512(QByteArray(1, '\x05'));
        for (int i = 0; i < 64; ++i)
            hNg[i] = char(hNg[i] ^ hg[i]);
        const QByteArray K = sha512(accessory.premasterSecret().rightJustified(384, '\0'));
        EXPECT_EQ(setup.sessionKey(), K) << c.name;
        // The proof hashes, in this order, H(N) XOR H(g), the hash of the user name, the salt, A
        // and B as sent, and K. Dropping a leading zero from B or from S changes the digest.
        EXPECT_EQ(M1, sha512(hNg + sha512("Pair-Setup") + accessory.salt() + A + accessory.sentB() + K)) << c.name;
    }
}

TEST(CWAP2PairVerify, RefusesAReceiverThatIsNotTheOnePairedWith)
{
    // Pairs for real first, so that the verifications below start from a stored identity that is
    // correct and fail just because of what the accessory then does.
    AP2TestAccessory accessory(QStringLiteral("1234"));
    CWAP2PairSetup setup(QStringLiteral("1234"), false, QStringLiteral("SENDER-ID"), kSeed);
    ErrorOr error;
    const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
    ASSERT_TRUE(m3 && setup.verifyM4(accessory.pairSetupM4(*m3), error));
    ASSERT_TRUE(setup.processM6(accessory.pairSetupM6(setup.m5Data().value()), error));

    struct Case { const char *name; bool otherName; bool badSignature; const char *message; };
    // The first row also spoils the signature, yet expects the message about the identifier: the
    // name is compared before the signature is checked.
    for (const Case &c : {Case{"other identifier", true, true,
                               "The remote speaker identified itself as a different device than the one we paired with."},
                          Case{"bad signature", false, true,
                               "The remote speaker's signature could not be verified; the stored pairing is no longer valid."}}) {
        // Both switches are set on each turn because the two cases share one accessory, and the
        // first would otherwise leave its name change on for the second.
        accessory.signAsOtherIdentifier = c.otherName;
        accessory.corruptSignature = c.badSignature;
        CWAP2PairVerify verify(QStringLiteral("SENDER-ID"), kSeed, setup.accessoryIdentifier(), setup.accessoryLTPK());
        const QByteArray m2 = accessory.pairVerifyM2(verify.m1Data().value());
        EXPECT_FALSE(verify.m3DataFromM2(m2, error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code(), -1500);
        EXPECT_EQ(error->localizedDescription().toStdString(), c.message);
        // Nothing of the failed M2 is left to verify: a bare M4 is early.
        EXPECT_FALSE(verify.verifyM4(QByteArray::fromHex("060104"), error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->localizedDescription().toStdString(), "pair-verify M4 arrived before M3 was built.");
        EXPECT_FALSE(verify.sharedSecret());
    }
    // With no stored identifier or key there is nothing to check a receiver against, so even M1 is
    // refused.
    CWAP2PairVerify incomplete(QStringLiteral("SENDER-ID"), kSeed, {}, {});
    EXPECT_FALSE(incomplete.m1Data());
    // The identity is filled in here, so the refusal comes from the order of calls alone: M2
    // arrives although m1Data() was never called.
    CWAP2PairVerify early(QStringLiteral("SENDER-ID"), kSeed, QStringLiteral("X"), QByteArray(32, 'k'));
    EXPECT_FALSE(early.m3DataFromM2(QByteArray::fromHex("060102"), error));
    EXPECT_EQ(error->localizedDescription().toStdString(), "pair-verify M2 arrived before M1 was built.");
}
