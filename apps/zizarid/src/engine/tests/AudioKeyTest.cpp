/*
 * Checks the key material a CWAudioRTPPacketizer makes: the raw AES key and IV, and the base64
 * texts announced for them. Each packetizer test builds one with the defaults or with a
 * CWAudioKeyConfiguration that replaces the receiver's public key or fixes the audio key, then
 * compares the texts with the raw bytes. RSATestKeyPair plays the receiver, because reading the
 * wrapped key takes a private half.
 */
#include "EngineTestSupport.h"
#include "RSATestKeyPair.h"

#include "crypto/RSAPublicKey.h"
#include "engine/CWAudioRTPPacketizer.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

// By default Qt skips characters outside the alphabet, so a damaged text could still decode; the
// abort option turns them into a test failure.
QByteArray strictBase64(const QString &text)
{
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_TRUE(bool(result)) << text.toStdString();
    return result.decoded;
}

// The anchors make the whole text count, so a trailing "=" fails the match, and so does an empty
// text.
bool isUnpaddedBase64(const QString &text)
{
    return QRegularExpression("^[A-Za-z0-9+/]+$").match(text).hasMatch();
}

} // namespace

TEST(CWAudioKey, ShippedReceiverKeyIsA2048BitRSAPublicKey)
{
    const auto key = RSAPublicKey::keyWithPEM(CWAirPlayReceiverPublicKeyDefault());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keySizeInBits(), 2048);

    const QVariantMap defaults = CWAudioKeyRegisteredDefaults();
    EXPECT_EQ(defaults.value("airplayReceiverPublicKey").toString().toLatin1(), CWAirPlayReceiverPublicKeyDefault());
    EXPECT_EQ(defaults.value("airplayFixedAudioKey").toByteArray().toHex(), "5be1c07a93d24f6e8a1d3c5b7f29e046");
}

TEST(CWAudioKey, AnnouncedTextsHaveTheSDPFormat)
{
    auto packetizer = CWAudioRTPPacketizer::packetizer();
    ASSERT_TRUE(packetizer);
    // A 2048-bit RSA block is 256 bytes: 85 groups of three give 340 characters and the byte left
    // over gives two, 342 without padding. The IV's 16 bytes give 20 + 2 = 22 the same way.
    EXPECT_EQ(packetizer->rsaAESKey().size(), 342);
    EXPECT_TRUE(isUnpaddedBase64(packetizer->rsaAESKey()));
    EXPECT_EQ(strictBase64(packetizer->rsaAESKey()).size(), 256);
    EXPECT_EQ(packetizer->aesIV().size(), 22);
    EXPECT_TRUE(isUnpaddedBase64(packetizer->aesIV()));
    EXPECT_EQ(strictBase64(packetizer->aesIV()), packetizer->audioAESIV());
    EXPECT_EQ(packetizer->audioAESKey().size(), 16);
}

TEST(CWAudioKey, WrappedKeyUnwrapsWithThePrivateHalf)
{
    RSATestKeyPair pair;
    CWAudioKeyConfiguration configuration;
    configuration.receiverPublicKeyPEM = pair.publicKeyPEM();
    auto packetizer = CWAudioRTPPacketizer::packetizer(configuration);
    ASSERT_TRUE(packetizer);
    ASSERT_EQ(packetizer->rsaAESKey().size(), 342);
    EXPECT_EQ(pair.unwrap(strictBase64(packetizer->rsaAESKey())), packetizer->audioAESKey());

    // A key pair that is not the configured one cannot read it.
    RSATestKeyPair other;
    EXPECT_TRUE(other.unwrap(strictBase64(packetizer->rsaAESKey())).isEmpty());
}

TEST(CWAudioKey, EveryRunDrawsAFreshKeyAndIV)
{
    auto first = CWAudioRTPPacketizer::packetizer();
    auto second = CWAudioRTPPacketizer::packetizer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->audioAESKey(), second->audioAESKey());
    EXPECT_NE(first->audioAESIV(), second->audioAESIV());
    // Key and IV differ within a random run, whereas a fixed key serves as both.
    EXPECT_NE(first->audioAESKey(), first->audioAESIV());
    EXPECT_NE(first->audioAESKey(), CWAirPlayFixedAudioKeyDefault());
    EXPECT_NE(first->rsaAESKey(), second->rsaAESKey());
}

TEST(CWAudioKey, FixedKeyOnlyWhenAskedAndOfTheRightSize)
{
    CWAudioKeyConfiguration fixed;
    fixed.fixedAudioKey = CWAirPlayFixedAudioKeyDefault();
    auto packetizer = CWAudioRTPPacketizer::packetizer(fixed);
    ASSERT_TRUE(packetizer);
    EXPECT_EQ(packetizer->audioAESKey(), CWAirPlayFixedAudioKeyDefault());
    EXPECT_EQ(packetizer->audioAESIV(), CWAirPlayFixedAudioKeyDefault());
    EXPECT_EQ(packetizer->aesIV().size(), 22);

    CWAudioKeyConfiguration wrongSize;
    // One byte short of an AES-128 key. The result must not begin with these 15 bytes, which shows
    // that a key of the wrong size is dropped and not padded to 16.
    wrongSize.fixedAudioKey = QByteArray(15, 'k');
    auto random = CWAudioRTPPacketizer::packetizer(wrongSize);
    ASSERT_TRUE(random);
    EXPECT_EQ(random->audioAESKey().size(), 16);
    EXPECT_FALSE(random->audioAESKey().startsWith(QByteArray(15, 'k')));
}

TEST(CWAudioKey, UnusablePublicKeyLeavesNoWrappedKeyButAudioFlows)
{
    CWAudioKeyConfiguration configuration;
    configuration.receiverPublicKeyPEM = "not a key";
    auto packetizer = CWAudioRTPPacketizer::packetizer(configuration);
    ASSERT_TRUE(packetizer);
    EXPECT_TRUE(packetizer->rsaAESKey().isEmpty());
    EXPECT_EQ(packetizer->aesIV().size(), 22);
    CWAudioRTPPacketizer::PacketList packets;
    // 704 floats are 352 stereo frames, which fill exactly one packet. The temporary vector lives
    // until the call returns.
    packetizer->packetizeAudio(std::vector<float>(704, 0.2f).data(), 352, packets);
    ASSERT_EQ(packets.size(), size_t(1));
    EXPECT_FALSE(packets[0]->dataForPersonalityFormat(2).empty());
}
