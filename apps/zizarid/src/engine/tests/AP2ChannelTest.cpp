// The AirPlay 2 encrypted control channel and audio sealing: frames, nonces, reads in pieces,
// a channel that halts on a bad frame, and sealed packets opened with the cipher directly.
#include "crypto/ChaChaPoly.h"
#include "engine/CWAP2AudioSealer.h"
#include "engine/CWAP2Encryption.h"
#include "engine/CWBytes.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

const QByteArray kWriteKey(32, 'w');
const QByteArray kReadKey(32, 'r');

QByteArray counterNonce(uint64_t counter)
{
    QByteArray nonce(12, '\0');
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = char(counter >> (8 * i));
    return nonce;
}

QByteArray pattern(int length)
{
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

/// The two ends of one channel: the sender writes with what the receiver reads with.
struct Pair
{
    Pair()
    {
        sender.setKeys(kWriteKey, kReadKey);
        receiver.setKeys(kReadKey, kWriteKey);
    }
    CWAP2Encryption sender;
    CWAP2Encryption receiver;
};

} // namespace

TEST(CWAP2Encryption, CutsDataIntoFramesWithConsecutiveCountersAndItsLengthAsAssociatedData)
{
    struct Case { int length; std::vector<int> frames; };
    for (const Case &c : std::vector<Case>{{0, {}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}}) {
        CWAP2Encryption channel;
        channel.setKeys(kWriteKey, kReadKey);
        const QByteArray data = pattern(c.length);
        const std::optional<QByteArray> framed = channel.encryptWithData(data);
        ASSERT_TRUE(framed) << c.length;
        EXPECT_EQ(channel.encryptionCounter(), c.frames.size()) << c.length;
        // Open every frame with the cipher itself: the nonce is four zeros and the frame's counter,
        // the associated data the two length bytes as sent.
        qsizetype offset = 0;
        QByteArray plaintext;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const int n = c.frames[i];
            ASSERT_GE(framed->size(), offset + n + 18);
            EXPECT_EQ(uint8_t((*framed)[offset]) | (uint8_t((*framed)[offset + 1]) << 8), n);
            QByteArray out(n, '\0');
            const QByteArray nonce = counterNonce(i);
            ASSERT_TRUE(ChaChaPoly::open(bytesOf(kWriteKey), bytesOf(nonce), bytesOf(*framed) + offset, 2, bytesOf(*framed) + offset + 2,
                                         size_t(n), bytesOf(*framed) + offset + 2 + n, bytesOf(out)))
                << c.length << " frame " << i;
            plaintext += out;
            offset += n + 18;
        }
        EXPECT_EQ(offset, framed->size());
        EXPECT_EQ(plaintext, data);
    }
    CWAP2Encryption keyless;
    EXPECT_FALSE(keyless.encryptWithData("x"));
    QByteArray out;
    EXPECT_FALSE(keyless.decryptBytes("xx", 2, out));
}

TEST(CWAP2Encryption, OpensFramesHoweverTheReadsCutThem)
{
    Pair pair;
    const QByteArray first = pair.sender.encryptWithData(pattern(40)).value();
    // Byte by byte, in three pieces (1 byte, up to the tag, the rest), and two frames in one read.
    QByteArray out;
    ASSERT_TRUE(pair.receiver.decryptBytes(first.constData(), 1, out));
    ASSERT_TRUE(pair.receiver.decryptBytes(first.constData() + 1, 2 + 40 - 1, out));
    EXPECT_TRUE(out.isEmpty());
    ASSERT_TRUE(pair.receiver.decryptBytes(first.constData() + 42, 16, out));
    EXPECT_EQ(out, pattern(40));

    const QByteArray two = pair.sender.encryptWithData(pattern(1030)).value();
    out.clear();
    ASSERT_TRUE(pair.receiver.decryptBytes(two.constData(), two.size(), out));
    EXPECT_EQ(out, pattern(1030));
    EXPECT_EQ(pair.receiver.decryptionCounter(), 3u);

    const QByteArray third = pair.sender.encryptWithData("RTSP/1.0 200 OK\r\n\r\n").value();
    out.clear();
    for (char byte : third)
        ASSERT_TRUE(pair.receiver.decryptBytes(&byte, 1, out));
    EXPECT_EQ(out, "RTSP/1.0 200 OK\r\n\r\n");

    // A frame of no plaintext is accepted and spends a counter value.
    QByteArray empty(18, '\0');
    const QByteArray nonce = counterNonce(4);
    ASSERT_TRUE(ChaChaPoly::seal(bytesOf(kWriteKey), bytesOf(nonce), bytesOf(empty), 2, nullptr, 0, nullptr, bytesOf(empty) + 2));
    out.clear();
    ASSERT_TRUE(pair.receiver.decryptBytes(empty.constData(), empty.size(), out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(pair.receiver.decryptionCounter(), 5u);
}

TEST(CWAP2Encryption, AFrameThatDoesNotOpenHaltsTheChannelForGood)
{
    struct Case { const char *name; int offset; uint8_t mask; };
    // Offsets into a frame of 10 plaintext bytes: length, cipher text, tag.
    for (const Case &c : {Case{"cipher text", 5, 0x01}, Case{"tag", 2 + 10 + 3, 0x80}, Case{"length", 0, 0x01}}) {
        Pair pair;
        QByteArray frame = pair.sender.encryptWithData(pattern(10)).value();
        const QByteArray next = pair.sender.encryptWithData(pattern(20)).value();
        frame[c.offset] = char(frame[c.offset] ^ c.mask);
        QByteArray out;
        if (c.offset == 0) {
            // A length raised by one waits for one more byte, then the frame fails.
            EXPECT_TRUE(pair.receiver.decryptBytes(frame.constData(), frame.size(), out)) << c.name;
            EXPECT_TRUE(out.isEmpty());
        } else {
            EXPECT_FALSE(pair.receiver.decryptBytes(frame.constData(), frame.size(), out)) << c.name;
        }
        // Good frames behind it are never opened.
        EXPECT_FALSE(pair.receiver.decryptBytes(next.constData(), next.size(), out)) << c.name;
        EXPECT_FALSE(pair.receiver.decryptBytes(nullptr, 0, out)) << c.name;
        EXPECT_TRUE(out.isEmpty()) << c.name;
        EXPECT_EQ(pair.receiver.decryptionCounter(), 0u) << c.name;
    }
    // A frame from the wrong direction (our own write key) does not open either.
    Pair pair;
    const QByteArray ours = pair.sender.encryptWithData("hello").value();
    QByteArray out;
    EXPECT_FALSE(pair.sender.decryptBytes(ours.constData(), ours.size(), out));
}

TEST(CWAP2Encryption, SealsAndOpensSingleMessagesWithTheirOwnNonce)
{
    const QByteArray nonce = QByteArray(4, '\0') + "PV-Msg02";
    const QByteArray sealed = CWAP2Encryption::sealPlaintext("inner", kWriteKey, nonce).value();
    EXPECT_EQ(sealed.size(), 5 + 16);
    EXPECT_EQ(CWAP2Encryption::openCiphertext(sealed, kWriteKey, nonce), QByteArray("inner"));
    EXPECT_FALSE(CWAP2Encryption::openCiphertext(sealed, kReadKey, nonce));
    EXPECT_FALSE(CWAP2Encryption::openCiphertext(sealed, kWriteKey, QByteArray(4, '\0') + "PV-Msg03"));
    EXPECT_FALSE(CWAP2Encryption::openCiphertext(sealed.left(15), kWriteKey, nonce));
    EXPECT_FALSE(CWAP2Encryption::sealPlaintext("inner", kWriteKey, nonce.left(11)));
    EXPECT_FALSE(CWAP2Encryption::sealPlaintext("inner", kWriteKey.left(16), nonce));
    // With associated data, only the same data opens it.
    const QByteArray withAAD = CWAP2Encryption::sealPlaintext("inner", kWriteKey, nonce, "aad").value();
    EXPECT_EQ(CWAP2Encryption::openCiphertext(withAAD, kWriteKey, nonce, "aad"), QByteArray("inner"));
    EXPECT_FALSE(CWAP2Encryption::openCiphertext(withAAD, kWriteKey, nonce));
}

TEST(CWAP2AudioSealer, SealsAPacketBehindItsClearHeaderWithTagAndCounter)
{
    const QByteArray audioKey = pattern(32);
    CWAP2AudioSealer sealer(std::span(bytesOf(audioKey), 32));
    EXPECT_EQ(CWAP2AudioSealer::overhead(), 24);

    uint8_t out[4096];
    QByteArray bare = pattern(12);
    EXPECT_EQ(sealer.sealPacket(bytesOf(bare), 12, out, sizeof out), -1);

    for (const int length : {13, 12 + 1408}) {
        const QByteArray packet = pattern(length);
        // One byte short of room fails and spends no counter value; exactly enough succeeds.
        const uint64_t before = sealer.counter();
        EXPECT_EQ(sealer.sealPacket(bytesOf(packet), length, out, length + 23), -1);
        EXPECT_EQ(sealer.counter(), before);
        ASSERT_EQ(sealer.sealPacket(bytesOf(packet), length, out, length + 24), length + 24);

        const QByteArray sealed(reinterpret_cast<const char *>(out), length + 24);
        EXPECT_EQ(sealed.left(12), packet.left(12));
        const QByteArray nonceBytes = sealed.right(8);
        EXPECT_EQ(nonceBytes, counterNonce(before).mid(4));
        QByteArray payload(length - 12, '\0');
        const QByteArray nonce = QByteArray(4, '\0') + nonceBytes;
        ASSERT_TRUE(ChaChaPoly::open(bytesOf(audioKey), bytesOf(nonce), bytesOf(packet) + 4, 8, bytesOf(sealed) + 12, size_t(length - 12),
                                     bytesOf(sealed) + length, bytesOf(payload)));
        EXPECT_EQ(payload, packet.mid(12));
    }

    // In place gives the same bytes as into another buffer, with the next counter.
    CWAP2AudioSealer a(std::span(bytesOf(audioKey), 32)), b(std::span(bytesOf(audioKey), 32));
    QByteArray inPlace = pattern(100);
    inPlace.resize(100 + 24);
    const QByteArray plain = pattern(100);
    ASSERT_EQ(a.sealPacket(bytesOf(plain), 100, out, sizeof out), 124);
    ASSERT_EQ(b.sealPacket(bytesOf(inPlace), 100, bytesOf(inPlace), inPlace.size()), 124);
    EXPECT_EQ(inPlace, QByteArray(reinterpret_cast<const char *>(out), 124));
    ASSERT_EQ(a.sealPacket(bytesOf(plain), 100, out, sizeof out), 124);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out) + 116, 8), counterNonce(1).mid(4));

    const QByteArray shortKey(16, 'k');
    CWAP2AudioSealer keyless(std::span(bytesOf(shortKey), 16));
    EXPECT_EQ(keyless.sealPacket(bytesOf(plain), 100, out, sizeof out), -1);
}
