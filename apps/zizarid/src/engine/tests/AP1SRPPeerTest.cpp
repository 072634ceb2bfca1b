// AirPlay 1 PIN pair-setup against an independent SRP-6a implementation (fast-srp-hap, played
// by tests/peers/srp_pin_pairing_server.js) over HTTP on loopback: the 2048-bit group with SHA-1
// and its two-halves key, with an S of full length and with one that begins with a zero byte
// (about one exchange in 256). The peer is told our A in advance and draws its b until S is of
// the kind asked for.
#include "AP2HAPPeer.h"

#include "crypto/CommonDigest.h"
#include "engine/CWSRP.h"
#include "engine/raop_Pair_Setup.h"
#include "foundation/PropertyListSerialization.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

constexpr const char *kPIN = "7391";
constexpr const char *kUser = "0A:1B:2C:3D:4E:5F";
constexpr const char *kPlistType = "application/x-apple-binary-plist";

SRPContext group2048()
{
    SRPContext srp;
    srp_init(&srp, int(sizeof kSRPDefaultGenerator2048), kSRPDefaultGenerator2048, int(sizeof kSRPDefaultPrime2048),
             kSRPDefaultPrime2048, 1);
    return srp;
}

/// The peer, told our A (from `a`) and whether S is to begin with a zero byte.
struct SRPPeer : NodePeer
{
    SRPPeer(const QByteArray &a, bool shortS)
        : NodePeer(QStringLiteral("srp_pin_pairing_server.js"),
                   {QString::fromLatin1(kPIN), QString::fromLatin1(srp_A(group2048(), a).toHex()),
                    shortS ? QStringLiteral("short") : QStringLiteral("full")})
    {
    }
};

QByteArray sha1(const QByteArray &data)
{
    QByteArray md(CC_SHA1_DIGEST_LENGTH, '\0');
    CC_SHA1(data.constData(), CC_LONG(data.size()), reinterpret_cast<unsigned char *>(md.data()));
    return md;
}

QVariantMap dictionary(const QByteArray &plist)
{
    return PropertyListSerialization::propertyListWithData(plist).toMap();
}

std::pair<int, QByteArray> post(PeerConnection &connection, const QByteArray &body)
{
    return connection.request("POST", "/pair-setup-pin", body, {}, kPlistType);
}

} // namespace

TEST(AP1SRPPeer, PairsWithThePINWhetherSIsFullLengthOrBeginsWithAZeroByte)
{
    for (const bool shortS : {false, true}) {
        SCOPED_TRACE(shortS ? "S begins with a zero byte" : "S of full length");
        const QByteArray a = randomSeed().repeated(8); // 256 bytes
        SRPPeer peer(a, shortS);
        ASSERT_NE(peer.port, 0);
        PeerConnection connection(peer.port);
        ASSERT_TRUE(connection.connected());

        raop_Pair_Setup setup(QString::fromLatin1(kUser), QString::fromLatin1(kPIN), randomSeed());
        setup.setClientPrivateKeyForTesting(a);
        const auto [status1, reply1] = post(connection, setup.stage1Data());
        ASSERT_EQ(status1, 200);
        const QByteArray body2 = setup.stage2Data(reply1);
        ASSERT_FALSE(body2.isEmpty());
        const auto [status2, reply2] = post(connection, body2);
        const QJsonObject proof = peer.nextReport();
        EXPECT_TRUE(proof.value("accepted").toBool());
        if (shortS) {
            EXPECT_LT(proof.value("premasterLength").toInt(), 256);
        } else {
            EXPECT_EQ(proof.value("premasterLength").toInt(), 256);
        }
        ASSERT_EQ(status2, 200);

        const QByteArray body3 = setup.stage3Data(reply2);
        ASSERT_FALSE(body3.isEmpty()) << "the peer's proof was not taken";
        const auto [status3, reply3] = post(connection, body3);
        ASSERT_EQ(status3, 200);
        const QJsonObject sealed = peer.nextReport();
        EXPECT_TRUE(sealed.value("opened").toBool());
        EXPECT_EQ(QByteArray::fromHex(sealed.value("key").toString().toLatin1()), setup.publicKey());
        EXPECT_EQ(setup.stage4Key(reply3), QByteArray::fromHex(peer.hello.value("ltpk").toString().toLatin1()));
    }
}

TEST(AP1SRPPeer, TheKeyIsMadeFromSPaddedToTheModulusNotFromItsShortForm)
{
    // The proof M1 built by hand from each form of S: where S has a leading zero byte only the
    // padded form is the peer's key; at full length the two forms are one.
    const SRPContext srp = group2048();
    struct Case { bool shortS, padded, accepted; };
    for (const Case &c : {Case{false, true, true}, Case{false, false, true}, Case{true, true, true},
                          Case{true, false, false}}) {
        SCOPED_TRACE(std::string(c.shortS ? "short S, " : "full S, ") + (c.padded ? "padded" : "without its zeros"));
        const QByteArray a = randomSeed().repeated(8);
        SRPPeer peer(a, c.shortS);
        ASSERT_NE(peer.port, 0);
        PeerConnection connection(peer.port);
        ASSERT_TRUE(connection.connected());
        raop_Pair_Setup setup(QString::fromLatin1(kUser), QString::fromLatin1(kPIN), randomSeed());
        const auto [status1, reply1] = post(connection, setup.stage1Data());
        ASSERT_EQ(status1, 200);
        const QVariantMap challenge = dictionary(reply1);
        const QByteArray B = challenge.value("pk").toByteArray();
        const QByteArray salt = challenge.value("salt").toByteArray();
        const QByteArray A = srp_A(srp, a);
        QByteArray S = srp_client_S_with_password(srp, salt, kUser, kPIN, a, A, B);
        ASSERT_FALSE(S.isEmpty());
        while (!S.isEmpty() && S[0] == 0)
            S.remove(0, 1);
        ASSERT_EQ(S.size() < 256, c.shortS);
        const QByteArray hashed = c.padded ? S.rightJustified(256, '\0') : S;
        const QByteArray K = sha1(hashed + QByteArray(4, '\0')) + sha1(hashed + QByteArray::fromHex("00000001"));
        const QByteArray M1 = srp_client_proof(srp, kUser, salt, A, B, K);
        const QByteArray body = PropertyListSerialization::dataWithPropertyList(
            QVariantMap{{QStringLiteral("pk"), A}, {QStringLiteral("proof"), M1}}, PropertyListFormat::Binary);
        const auto [status2, reply2] = post(connection, body);
        EXPECT_EQ(status2, c.accepted ? 200 : 500);
        EXPECT_EQ(peer.nextReport().value("accepted").toBool(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(dictionary(reply2).value("proof").toByteArray(), srp_server_proof(srp, A, M1, K));
        }
    }
}
