// Our pairing and encrypted channel against an independent implementation: a HAP accessory
// server (hap-nodejs) on loopback. It speaks HTTP where receivers speak RTSP; the pairing
// messages, the keys and the channel frames are the same.
#include "AP2HAPPeer.h"

#include "engine/CWAP2PairVerify.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

TEST(AP2PairingPeer, PairsWithAPINVerifiesAndTalksThroughTheEncryptedLayerBothWays)
{
    HAPPeer peer;
    ASSERT_NE(peer.port, 0);
    const QByteArray seed = randomSeed();
    const QString identifier = QStringLiteral("0F4B5B9E-6C1E-4C7A-9D2B-2A4E5F6A7B8C");

    QString accessoryIdentifier;
    QByteArray accessoryLTPK;
    {
        PeerConnection connection(peer.port);
        ASSERT_TRUE(connection.connected());
        const ErrorOr error = pairSetup(connection, QString::fromLatin1(kHAPPeerPIN), identifier, seed, &accessoryIdentifier,
                                        &accessoryLTPK);
        ASSERT_FALSE(error) << error->debugDescription().toStdString();
    }
    EXPECT_EQ(accessoryIdentifier, peer.identifier);
    EXPECT_EQ(accessoryLTPK, peer.ltpk);

    PeerConnection connection(peer.port);
    ASSERT_TRUE(connection.connected());
    CWAP2PairVerify verify(identifier, seed, accessoryIdentifier, accessoryLTPK);
    const auto m1 = verify.m1Data();
    ASSERT_TRUE(m1);
    const auto [status2, m2] = connection.request("POST", "/pair-verify", *m1);
    ASSERT_EQ(status2, 200);
    ErrorOr error;
    const auto m3 = verify.m3DataFromM2(m2, error);
    ASSERT_TRUE(m3) << error->debugDescription().toStdString();
    const auto [status4, m4] = connection.request("POST", "/pair-verify", *m3);
    ASSERT_TRUE(verify.verifyM4(m4, error)) << error->debugDescription().toStdString();
    ASSERT_TRUE(verify.sharedSecret());

    // From here the peer reads only its own encrypted layer: a request of several frames goes in,
    // a reply of several frames comes back, and each side opened the other's.
    connection.installChannel(*verify.sharedSecret());
    const QByteArray echo(2500, 'e');
    const auto [status, body] = connection.request("GET", "/accessories", {}, "X-Echo: " + echo + "\r\n");
    ASSERT_EQ(status, 200);
    const QJsonObject accessory = QJsonDocument::fromJson(body).object().value("accessories").toArray().first().toObject();
    EXPECT_EQ(accessory.value("echo").toString().toLatin1(), echo);
    EXPECT_EQ(accessory.value("filler").toString().size(), 16 * 180);
    EXPECT_GE(connection.channel()->encryptionCounter(), 3u);
    EXPECT_GE(connection.channel()->decryptionCounter(), 3u);

    // A second request on the same channel keeps both counters in step with the peer's.
    const auto [again, body2] = connection.request("GET", "/accessories", {}, "X-Echo: x\r\n");
    EXPECT_EQ(again, 200);
    EXPECT_TRUE(body2.contains("\"echo\":\"x\""));
}

TEST(AP2PairingPeer, AWrongPINIsAnIncorrectPasscode)
{
    HAPPeer peer;
    ASSERT_NE(peer.port, 0);
    PeerConnection connection(peer.port);
    ASSERT_TRUE(connection.connected());
    const ErrorOr error = pairSetup(connection, QStringLiteral("031-45-155"), QStringLiteral("SENDER"), randomSeed());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1402);
    EXPECT_EQ(error->title(), "Incorrect Passcode");
}

TEST(AP2PairingPeer, AnAccessoryPresentingAKeyItDoesNotSignWithIsNotPairedWith)
{
    HAPPeer impostor(true);
    ASSERT_NE(impostor.port, 0);
    PeerConnection connection(impostor.port);
    ASSERT_TRUE(connection.connected());
    QString accessoryIdentifier;
    QByteArray accessoryLTPK;
    const ErrorOr error = pairSetup(connection, QString::fromLatin1(kHAPPeerPIN), QStringLiteral("SENDER"), randomSeed(),
                                    &accessoryIdentifier, &accessoryLTPK);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1500);
    EXPECT_EQ(error->localizedDescription().toStdString(), "The remote speaker's pairing signature could not be verified.");
    EXPECT_TRUE(accessoryIdentifier.isEmpty());
    EXPECT_TRUE(accessoryLTPK.isEmpty());
}
