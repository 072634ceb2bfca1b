/*
 * Tests how stereo float audio becomes numbered RTP packets of 352 frames, each in three forms:
 * encrypted ALAC (format 1), plain ALAC (2) and L16 (3). Most tests use an encoder that writes
 * predictable bytes, so that sizes, headers, encryption and recycling can be checked exactly and a
 * failure can be set on a chosen packet; the last one runs the real encoder and decodes its
 * output. A packetizeAudio call replaces the contents of the list it is given, and frames short of
 * a packet wait for the next call. A separate test covers the conversion of seconds to NTP time.
 */
#include "ALACTestDecoder.h"
#include "EngineTestSupport.h"

#include "engine/CWAudioRTPPacketizer.h"
#include "zirorez/RTPFromTime.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace enginetest;

namespace {

/// Stands in for the codec: a payload of a chosen length whose bytes count up, or a failure.
class FakeEncoder : public CWALACEncoder
{
public:
    explicit FakeEncoder(uint32_t length) : payloadLength(length) {}
    int32_t encodeData(const uint8_t *, uint8_t *outputBuffer, uint32_t *numberOfBytes) override
    {
        // Failed calls are counted too, so one setting of failingCall fails a single packet and
        // the encoder then recovers.
        const int call = calls++;
        if (call == failingCall) {
            *numberOfBytes = 0;
            return -1;
        }
        // The bytes depend on their position alone, so packets of equal length have equal plain
        // payloads. The encryption tests rely on this when they compare one packet with another.
        for (uint32_t i = 0; i < payloadLength; ++i)
            outputBuffer[i] = uint8_t(i * 7 + 3);
        *numberOfBytes = payloadLength;
        return 0;
    }
    // May be changed between packets. It must fit the caller's output buffer, whose size this
    // class is not told.
    uint32_t payloadLength;
    // Counts from zero, so 1 fails the second packet; -1 matches no call.
    int failingCall = -1;
    int calls = 0;
};

/// Lets a test fail the encryption of one packet and move the numbering.
class TestPacketizer : public CWAudioRTPPacketizer
{
public:
    using CWAudioRTPPacketizer::CWAudioRTPPacketizer;
    using CWAudioRTPPacketizer::setNextPacketNumbers;
    // Number of the encryption to fail, counted from zero over the packetizer's whole life rather
    // than per packetizeAudio call; -1 fails none.
    int failingEncryption = -1;

protected:
    CCCryptorStatus encryptPayload(uint8_t *payload, size_t length) override
    {
        // The counter moves on whether or not this call fails, so the packets after the failed one
        // are encrypted normally.
        if (encryptions++ == failingEncryption) {
            // Fail half-way, as a broken cipher might: the packet must not go out like this.
            CWAudioRTPPacketizer::encryptPayload(payload, length / 2);
            return kCCUnspecifiedError;
        }
        return CWAudioRTPPacketizer::encryptPayload(payload, length);
    }

private:
    int encryptions = 0;
};

// The packetizer takes ownership of the encoder. The pointer handed out through `encoder` is for
// steering it during the test and must not be used once the packetizer is gone.
std::unique_ptr<TestPacketizer> fakePacketizer(uint32_t payloadLength, FakeEncoder **encoder = nullptr)
{
    auto fake = std::make_unique<FakeEncoder>(payloadLength);
    // The address has to be taken before the move below, which empties `fake`.
    if (encoder)
        *encoder = fake.get();
    auto packetizer = std::make_unique<TestPacketizer>(std::move(fake), CWAudioKeyConfiguration{});
    EXPECT_TRUE(packetizer->isValid());
    return packetizer;
}

std::unique_ptr<TestPacketizer> realPacketizer()
{
    auto packetizer = std::make_unique<TestPacketizer>(CWALACEncoder::encoderWithSampleRate(44100), CWAudioKeyConfiguration{});
    EXPECT_TRUE(packetizer->isValid());
    return packetizer;
}

// A view into the packet's own storage, so the packet must outlive it. The form must hold at least
// a header: the empty encrypted form left by a failed encryption must not be passed in.
std::span<const uint8_t> payloadOf(std::span<const uint8_t> packet)
{
    return packet.subspan(CWRTPHeaderSize);
}

// The RTP timestamp is bytes 4 to 7 of the header, in network byte order.
uint32_t timestampOf(std::span<const uint8_t> packet)
{
    return qFromBigEndian<uint32_t>(packet.data() + 4);
}

} // namespace

// Follows the count of waiting frames over several calls: 3 x 100 frames give no packet, the
// fourth call makes 400, which is one packet of 352 and 48 frames left over.
TEST(CWAudioRTPPacketizer, BuffersUntilAWholePacket)
{
    auto packetizer = fakePacketizer(100);
    const std::vector<float> silence(400 * 2, 0.0f);
    CWAudioRTPPacketizer::PacketList packets;
    uint32_t timestamp = 0;
    // Starts at a wrong value on purpose: the check for 0 below shows that the out-parameters are
    // written even by a call that completes no packet.
    uint16_t sequence = 99;
    // The samples are interleaved stereo, so 100 frames advance the pointer by 200 floats.
    for (int i = 0; i < 3; ++i) {
        packetizer->packetizeAudio(silence.data() + i * 200, 100, packets, &timestamp, &sequence);
        EXPECT_TRUE(packets.empty());
        EXPECT_EQ(timestamp, CWAudioRTPPacketizerInitialTimestamp);
        EXPECT_EQ(sequence, 0);
    }
    packetizer->packetizeAudio(silence.data() + 600, 100, packets, &timestamp, &sequence);
    ASSERT_EQ(packets.size(), size_t(1));
    EXPECT_EQ(packetizer->pendingFrames(), 48u);
    // The out-parameters give the numbers of the next packet to come, not of the one just made,
    // which had the initial timestamp and sequence number 0.
    EXPECT_EQ(timestamp, CWAudioRTPPacketizerInitialTimestamp + 352);
    EXPECT_EQ(sequence, 1);

    // Nothing at all changes for an empty or negative count, not even the out-parameters.
    timestamp = 7;
    sequence = 7;
    // A leftover entry, to show that the list is still emptied when the frame count is zero or
    // negative.
    packets.push_back(nullptr);
    packetizer->packetizeAudio(silence.data(), 0, packets, &timestamp, &sequence);
    packetizer->packetizeAudio(silence.data(), -5, packets, &timestamp, &sequence);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(timestamp, 7u);
    EXPECT_EQ(sequence, 7);
    EXPECT_EQ(packetizer->pendingFrames(), 48u);

    // One large buffer gives every whole packet in it at once.
    packetizer->packetizeAudio(std::vector<float>(4096 * 2).data(), 4096, packets, &timestamp, &sequence);
    // With the 48 waiting frames there are 4144: 11 packets take 3872 and 272 remain.
    EXPECT_EQ(packets.size(), size_t((48 + 4096) / 352));
    EXPECT_EQ(packetizer->pendingFrames(), (48u + 4096u) % 352u);
}

// The conversion scales by 32768, cuts the fraction off towards zero and clips to the 16-bit
// range. It is read back from the L16 form, since the fake encoder ignores its input.
TEST(CWAudioRTPPacketizer, ConvertsClipsAndZeroesNaN)
{
    struct Case
    {
        float in;
        int16_t out;
    };
    // The values near full scale pin down truncation against rounding: 0.99996 x 32768 is about
    // 32766.7 and gives 32766, while 0.99997 gives just over 32767. On the negative side -0.99999
    // is about -32767.7 and gives -32767, and -1/40000 is about -0.8 and gives 0.
    const Case cases[] = {
        {1.0f, 32767},       {-1.0f, -32768},       {0.99996f, 32766},
        {-1.5f, -32768},     {1.5f, 32767},         {0.9999694f, 32766},
        {0.99997f, 32767},   {0.5f, 16384},         {-0.5f, -16384},
        {1.0f / 32768, 1},   {-1.0f / 40000, 0},    {-0.99999f, -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    // Exactly one packet of stereo samples. Those beyond the cases keep 0.25, which converts to
    // 8192 and is checked at the very end of the packet.
    std::vector<float> input(352 * 2, 0.25f);
    for (size_t i = 0; i < std::size(cases); ++i)
        input[i] = cases[i].in;
    auto packetizer = fakePacketizer(64);
    CWAudioRTPPacketizer::PacketList packets;
    packetizer->packetizeAudio(input.data(), 352, packets);
    ASSERT_EQ(packets.size(), size_t(1));
    const std::vector<int16_t> samples = samplesOfL16Payload(payloadOf(packets[0]->dataForPersonalityFormat(3)));
    ASSERT_EQ(samples.size(), size_t(704));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(samples[i], cases[i].out) << "input " << cases[i].in;
    EXPECT_EQ(samples[703], 8192);
}

TEST(CWAudioRTPPacketizer, HeadersNumberPacketsAndWrap)
{
    auto packetizer = fakePacketizer(100);
    CWAudioRTPPacketizer::PacketList packets;
    const std::vector<float> silence(352 * 2 * 3, 0.0f);
    packetizer->packetizeAudio(silence.data(), 352 * 3, packets);
    ASSERT_EQ(packets.size(), size_t(3));
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i]->sequenceNumber(), i);
        for (int32_t format : {1, 2, 3}) {
            const auto bytes = packets[i]->dataForPersonalityFormat(format);
            ASSERT_GE(bytes.size(), size_t(12));
            EXPECT_EQ(bytes[0], 0x80);
            // Payload type 10 is the standard RTP number for 44.1 kHz stereo L16; both ALAC forms
            // use the dynamic type 96.
            EXPECT_EQ(bytes[1], format == 3 ? 10 : 96);
            EXPECT_EQ(qFromBigEndian<uint16_t>(bytes.data() + 2), i);
            EXPECT_EQ(timestampOf(bytes), 0x10000000u + 352u * i);
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(bytes.data() + 8), 4), QByteArray("\x62\x74\x05\xB9", 4));
        }
        // 12 header bytes and 352 frames of two 16-bit samples: 12 + 1408 = 1420. The ALAC form is
        // 12 plus the fake's 100.
        EXPECT_EQ(packets[i]->dataForPersonalityFormat(3).size(), size_t(1420));
        EXPECT_EQ(packets[i]->dataForPersonalityFormat(2).size(), size_t(112));
    }

    // Both counters wrap: 16 bits for the sequence, 32 bits for the timestamp.
    packetizer->setNextPacketNumbers(0xFFFFFFFFu - 351u, 65535);
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    packetizer->packetizeAudio(silence.data(), 352 * 3, packets, &timestamp, &sequence);
    ASSERT_EQ(packets.size(), size_t(3));
    EXPECT_EQ(packets[0]->sequenceNumber(), 65535);
    EXPECT_EQ(packets[1]->sequenceNumber(), 0);
    EXPECT_EQ(packets[2]->sequenceNumber(), 1);
    EXPECT_EQ(timestampOf(packets[0]->dataForPersonalityFormat(2)), 0xFFFFFFFFu - 351u);
    EXPECT_EQ(timestampOf(packets[1]->dataForPersonalityFormat(2)), 0u);
    EXPECT_EQ(timestampOf(packets[2]->dataForPersonalityFormat(2)), 352u);
    EXPECT_EQ(timestamp, 704u);
    EXPECT_EQ(sequence, 2);
}

TEST(CWAudioRTPPacketizer, SelectsTheFormForEachAudioFormat)
{
    auto packetizer = fakePacketizer(40);
    CWAudioRTPPacketizer::PacketList packets;
    packetizer->packetizeAudio(std::vector<float>(704, 0.1f).data(), 352, packets);
    ASSERT_EQ(packets.size(), size_t(1));
    const CWRTPPacket &packet = *packets[0];
    const auto plain = packet.dataForPersonalityFormat(2);
    const auto encrypted = packet.dataForPersonalityFormat(1);
    const auto l16 = packet.dataForPersonalityFormat(3);
    EXPECT_EQ(plain.size(), size_t(52));
    EXPECT_EQ(encrypted.size(), size_t(52));
    EXPECT_EQ(l16.size(), size_t(1420));
    // Sizes cannot tell the two ALAC forms apart, so the storage addresses are compared: each form
    // must have its own bytes.
    EXPECT_NE(encrypted.data(), plain.data());
    EXPECT_NE(l16.data(), plain.data());
    // An unknown format number falls back to the plain ALAC form, even to the same storage.
    for (int32_t other : {0, 4, -1, 255})
        EXPECT_EQ(packet.dataForPersonalityFormat(other).data(), plain.data()) << other;
}

TEST(CWAudioRTPPacketizer, EncryptsWholeBlocksOnlyFromTheSameIVEveryPacket)
{
    // The lengths cover the three cases of a 16-byte block cipher: 1000 encrypts 992 bytes and
    // leaves 8 clear, 15 has no whole block and stays entirely clear, and 32 leaves no remainder.
    for (uint32_t length : {1000u, 15u, 32u}) {
        SCOPED_TRACE(length);
        auto packetizer = fakePacketizer(length);
        CWAudioRTPPacketizer::PacketList packets;
        packetizer->packetizeAudio(std::vector<float>(704 * 2, 0.0f).data(), 704, packets);
        ASSERT_EQ(packets.size(), size_t(2));
        const size_t whole = length - length % 16;
        for (const auto &packet : packets) {
            const auto plain = packet->dataForPersonalityFormat(2);
            const auto encrypted = packet->dataForPersonalityFormat(1);
            ASSERT_EQ(encrypted.size(), plain.size());
            // The header stays readable in the encrypted form, as a receiver needs its numbers
            // before it decrypts anything.
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, encrypted.begin()));
            const QByteArray plainPayload(reinterpret_cast<const char *>(plain.data() + 12), qsizetype(length));
            const QByteArray encryptedPayload(reinterpret_cast<const char *>(encrypted.data() + 12), qsizetype(length));
            // Every packet starts a fresh chain from the announced IV.
            EXPECT_EQ(encryptedPayload.left(qsizetype(whole)),
                      encryptBlocks(packetizer->audioAESKey(), packetizer->audioAESIV(), plainPayload.left(qsizetype(whole))));
            EXPECT_EQ(encryptedPayload.mid(qsizetype(whole)), plainPayload.mid(qsizetype(whole)));
            if (whole > 0) {
                EXPECT_NE(encryptedPayload.left(16), plainPayload.left(16));
            }
        }
    }
}

// When the encoder fails, the packet is not dropped: it carries its samples in an uncompressed
// ALAC frame, so that the numbering and the receiver's timeline have no gap.
TEST(CWAudioRTPPacketizer, EncoderFailureKeepsTheTimelineWithAnUncompressedFrame)
{
    FakeEncoder *encoder = nullptr;
    auto packetizer = fakePacketizer(200, &encoder);
    encoder->failingCall = 1;
    const std::vector<float> signal = musicLikeSignal(352 * 3);
    CWAudioRTPPacketizer::PacketList packets;
    packetizer->packetizeAudio(signal.data(), 352 * 3, packets);
    ASSERT_EQ(packets.size(), size_t(3));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i]->sequenceNumber(), i);
        EXPECT_EQ(timestampOf(packets[i]->dataForPersonalityFormat(1)), 0x10000000u + 352u * i);
    }

    // Only this packet can be decoded, because the fake's payloads in packets 0 and 2 are not real
    // ALAC. Its L16 form holds the same converted samples and serves as the reference.
    const auto plain = packets[1]->dataForPersonalityFormat(2);
    EXPECT_EQ(plain.size(), size_t(12 + CWALACEncoderVerbatimFrameBytes));
    const std::vector<int16_t> expected = samplesOfL16Payload(payloadOf(packets[1]->dataForPersonalityFormat(3)));
    auto decoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    ASSERT_TRUE(decoder);
    std::vector<int16_t> decoded;
    ASSERT_TRUE(decoder->decode(payloadOf(plain), decoded));
    EXPECT_EQ(decoded, expected);

    const QByteArray decrypted = decryptPayload(packetizer->audioAESKey(), packetizer->audioAESIV(),
                                                payloadOf(packets[1]->dataForPersonalityFormat(1)));
    // The decoder appends to the vector, so the samples of the plain form must go first.
    decoded.clear();
    ASSERT_TRUE(decoder->decode(std::span(reinterpret_cast<const uint8_t *>(decrypted.constData()), size_t(decrypted.size())),
                                decoded));
    EXPECT_EQ(decoded, expected);
}

// A packet that could not be encrypted keeps its number and its other two forms, while its
// encrypted form is empty, so that a half-encrypted payload cannot be sent. The neighbouring
// packets are unaffected.
TEST(CWAudioRTPPacketizer, EncryptionFailureLeavesNoEncryptedForm)
{
    auto packetizer = fakePacketizer(300);
    packetizer->failingEncryption = 1;
    CWAudioRTPPacketizer::PacketList packets;
    packetizer->packetizeAudio(std::vector<float>(352 * 2 * 3, 0.3f).data(), 352 * 3, packets);
    ASSERT_EQ(packets.size(), size_t(3));
    EXPECT_TRUE(packets[1]->dataForPersonalityFormat(1).empty());
    EXPECT_EQ(packets[1]->dataForPersonalityFormat(2).size(), size_t(312));
    EXPECT_EQ(packets[1]->dataForPersonalityFormat(3).size(), size_t(1420));
    EXPECT_EQ(packets[1]->sequenceNumber(), 1);
    EXPECT_EQ(packets[0]->dataForPersonalityFormat(1).size(), size_t(312));
    EXPECT_EQ(packets[2]->dataForPersonalityFormat(1).size(), size_t(312));
    // The packet after a failure is encrypted from the IV as usual.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(packets[2]->dataForPersonalityFormat(1).data() + 12), 288),
              QByteArray(reinterpret_cast<const char *>(packets[0]->dataForPersonalityFormat(1).data() + 12), 288));
}

TEST(CWAudioRTPPacketizer, RecyclesOnlyPacketsNoOneHolds)
{
    // The packetizer reuses the storage of packets everyone has let go of. A packet still held
    // (by the resend list, a transmitter queue) must never change under its holder, whatever
    // its form sizes and wherever it sits in the recycling order.
    FakeEncoder *encoder = nullptr;
    auto packetizer = fakePacketizer(200, &encoder);
    // The sixth packet of the first round. Only indexes 0, 4 and 8 are held in a round, so this
    // one is let go and its storage becomes free for reuse.
    packetizer->failingEncryption = 5;
    const std::vector<float> signal(4096 * 2, 0.25f);
    using Form = std::vector<uint8_t>;
    // A reference that keeps the packet from being recycled, next to a copy of its three forms as
    // they were when it was taken.
    struct Held
    {
        CWRTPPacketRef packet;
        Form forms[3];
    };
    std::vector<Held> held;
    CWAudioRTPPacketizer::PacketList packets;
    // 4096 frames are 11 packets and 224 frames, so a round makes 11 or 12 packets and three of
    // them are held. Every third round lets five of the nine newly added go, which leaves 40 held
    // at the end.
    for (int round = 0; round < 30; ++round) {
        // Sizes change as the music does, above the usual room too.
        encoder->payloadLength = round % 7 == 3 ? 3000 : 100 + uint32_t(round) * 40;
        // Refilling the list drops its references to the previous round's packets, so those not in
        // `held` can be reused here.
        packetizer->packetizeAudio(signal.data(), 4096, packets);
        for (size_t i = 0; i < packets.size(); i += 4) {
            Held h{packets[i], {}};
            for (int f = 0; f < 3; ++f) {
                const auto bytes = packets[i]->dataForPersonalityFormat(f + 1);
                h.forms[f].assign(bytes.begin(), bytes.end());
            }
            held.push_back(std::move(h));
        }
        // Let the oldest go now and then, out of order with the rest.
        if (round % 3 == 2)
            held.erase(held.begin(), held.begin() + 5);
    }
    // Payload bytes largely repeat between packets, but the sequence number and timestamp in each
    // header do not, so storage reused too early shows up as a difference here.
    for (const Held &h : held)
        for (int f = 0; f < 3; ++f) {
            const auto bytes = h.packet->dataForPersonalityFormat(f + 1);
            EXPECT_EQ(Form(bytes.begin(), bytes.end()), h.forms[f]) << "packet " << h.packet->sequenceNumber();
        }

    // A packet whose encryption failed is reused with its encrypted form back.
    packets.clear();
    // Both containers must let go, or the packets in them could not be recycled in the rounds
    // below. The failing encryption is long past, so each packet must now have a full encrypted
    // form of 12 + 200 bytes.
    held.clear();
    encoder->payloadLength = 200;
    for (int round = 0; round < 3; ++round) {
        packetizer->packetizeAudio(signal.data(), 4096, packets);
        for (const CWRTPPacketRef &packet : packets)
            EXPECT_EQ(packet->dataForPersonalityFormat(1).size(), size_t(212));
    }
}

TEST(RTPFromTime, WritesNTPTimeBigEndian)
{
    struct Case
    {
        double seconds;
        const char *bytes;
    };
    // The upper 32 bits are seconds since 1900, where 83aa7e80 is the start of 1970, and the lower
    // 32 the fraction, where 80000000 is a half. So -0.5 becomes one second earlier plus a half.
    // Times that are not finite give zero.
    const Case cases[] = {
        {0.5, "83aa7e8080000000"},
        {0.0, "83aa7e8000000000"},
        {1700000000.25, "e8fe6f8040000000"},
        {-0.5, "83aa7e7f80000000"},
        {2085978496.75, "00000000c0000000"}, // the 2036 era wrap
        {std::numeric_limits<double>::quiet_NaN(), "0000000000000000"},
        {std::numeric_limits<double>::infinity(), "0000000000000000"},
    };
    for (const Case &c : cases) {
        const uint64_t value = RTPFromTime(c.seconds);
        // The returned integer already has its bytes in network order, so the test compares them
        // as they lie in memory and not the integer's numeric value.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(&value), 8).toHex(), c.bytes) << c.seconds;
    }
}

// Follows whole signals through the real encoder and both ALAC forms and compares each decoded
// stream, sample by sample, with the L16 form, which is itself compared with the input.
TEST(CWAudioRTPPacketizer, RealEncoderPacketsDecodeBitExactPlainAndDecrypted)
{
    struct Signal
    {
        const char *name;
        std::vector<float> frames;
    };
    const Signal signals[] = {
        {"music-like", musicLikeSignal(44100 * 3)},
        {"full-scale noise", fullScaleNoise(44100)},
    };
    for (const Signal &signal : signals) {
        SCOPED_TRACE(signal.name);
        // A new packetizer for each signal, so that frames still waiting from the previous one
        // cannot get into this one.
        auto packetizer = realPacketizer();
        auto plainDecoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
        auto encryptedDecoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
        ASSERT_TRUE(plainDecoder && encryptedDecoder);
        // The key and IV as a receiver learns them: from the announced texts.
        const QByteArray iv = QByteArray::fromBase64(packetizer->aesIV().toLatin1());
        ASSERT_EQ(iv, packetizer->audioAESIV());

        std::vector<int16_t> l16, plain, decrypted;
        size_t uncompressed = 0, packetCount = 0;
        CWAudioRTPPacketizer::PacketList packets;
        const size_t frames = signal.frames.size() / 2;
        // Uneven capture buffers, as a real source delivers them.
        for (size_t at = 0, step = 0; at < frames; at += step) {
            // Steps run from 300 to 1199 frames, starting with 300, 342 and 391, so packet
            // boundaries fall at changing places and a call may complete no packet or several. The
            // minimum keeps the last step within the signal.
            step = std::min(frames - at, size_t(300 + (at / 7) % 900));
            packetizer->packetizeAudio(signal.frames.data() + at * 2, int64_t(step), packets);
            // The packets must be used up here, because the next call replaces the list.
            for (const auto &packet : packets) {
                ++packetCount;
                const auto l16Payload = samplesOfL16Payload(payloadOf(packet->dataForPersonalityFormat(3)));
                l16.insert(l16.end(), l16Payload.begin(), l16Payload.end());
                const auto alac = payloadOf(packet->dataForPersonalityFormat(2));
                ASSERT_LE(alac.size(), size_t(CWALACEncoderMaximumOutputBytes));
                if (alac.size() == CWALACEncoderVerbatimFrameBytes)
                    ++uncompressed;
                ASSERT_TRUE(plainDecoder->decode(alac, plain));
                const QByteArray clear = decryptPayload(packetizer->audioAESKey(), iv,
                                                        payloadOf(packet->dataForPersonalityFormat(1)));
                ASSERT_TRUE(encryptedDecoder->decode(
                    std::span(reinterpret_cast<const uint8_t *>(clear.constData()), size_t(clear.size())), decrypted));
            }
        }
        // Rounds down: the last frames, if short of a packet, stay in the packetizer and are never
        // sent, so `l16` can be shorter than the input.
        EXPECT_EQ(packetCount, frames / 352);
        ASSERT_EQ(l16.size(), packetCount * 704);
        EXPECT_TRUE(plain == l16);
        EXPECT_TRUE(decrypted == l16);
        // The L16 form is the input as converted.
        size_t mismatches = 0;
        for (size_t i = 0; i < l16.size(); ++i) {
            const float v = signal.frames[i];
            // 0.9999694f is the last float below 32767/32768, so any larger value gives 32767 and
            // the cast never sees 32768, which would not fit.
            const int16_t expected = v > 0.9999694f ? 32767 : v < -1.0f ? -32768 : int16_t(v * 32768.0f);
            // Differences are counted, so a broken conversion gives one failure with a total
            // instead of one for each sample.
            mismatches += l16[i] != expected;
        }
        EXPECT_EQ(mismatches, size_t(0));
        // Packets carry uncompressed frames, whatever the signal: compressing cost more than
        // everything else the sender does.
        EXPECT_EQ(uncompressed, packetCount);
    }
}
