// The sample block message's bytes: where each field lies, and what decoding refuses.

#include "Shared/KSAUSampleBlockMessage.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cmath>
#include <cstring>

// Fixes the message's byte layout and the limits on its shape. The first test encodes known
// values, reads them back by offset as little-endian numbers, then decodes the same bytes and
// varies their length. The second never encodes: it sets the fields directly and asks
// hasValidShape.
TEST(SampleBlockMessage, LayoutOfTheFields)
{
    KSAUSampleBlockMessage message;
    message.replyPort = 1;
    // Eight different bytes, so a reversed order or swapped halves would show.
    message.sampleOffset = 0x0102030405060708ull;
    message.sampleBytes = 8 * 512 * 4;
    message.channels = 8;
    message.frames = 512;
    message.slot = 3;
    message.rate = 96000;
    message.sequence = 0x1122334455667788ull;
    uint8_t bytes[KSAUSampleBlockMessageSize];
    message.encode(bytes);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes + 0), 0x80001413u);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes + 4), 136u);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes + 12), 1u);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes + 24), 1u);
    EXPECT_EQ(qFromLittleEndian<uint64_t>(bytes + 28), 0x0102030405060708ull);
    EXPECT_EQ(bytes[39], 1);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(bytes + 40), 16384u);
    EXPECT_EQ(qFromLittleEndian<int32_t>(bytes + 44), 8);
    EXPECT_EQ(qFromLittleEndian<int32_t>(bytes + 48), 512);
    double rate;
    // The rate is read as an integer first, so the byte order is settled before its bits are
    // copied into a double.
    const uint64_t rateBits = qFromLittleEndian<uint64_t>(bytes + 56);
    std::memcpy(&rate, &rateBits, sizeof rate);
    EXPECT_EQ(rate, 96000);
    EXPECT_EQ(qFromLittleEndian<uint64_t>(bytes + 64), 0x1122334455667788ull);
    // The array starts uninitialised, so these 64 zero bytes have to be written by encode.
    for (size_t i = 72; i < sizeof bytes; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    const auto decoded = KSAUSampleBlockMessage::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sequence, message.sequence);
    EXPECT_EQ(decoded->slot, 3u);
    EXPECT_TRUE(decoded->hasValidShape());
    // Too short, too long: not a message.
    EXPECT_FALSE(KSAUSampleBlockMessage::decode(std::span<const uint8_t>(bytes, 135)));
    uint8_t longer[137] = {};
    // The first 136 bytes are a good message, so only the extra byte can cause the refusal.
    std::memcpy(longer, bytes, sizeof bytes);
    EXPECT_FALSE(KSAUSampleBlockMessage::decode(longer));
}

TEST(SampleBlockMessage, ShapeLimits)
{
    struct Case { int32_t channels, frames; double rate; bool valid; };
    // 64 channels and 65536 frames are the largest accepted. -2 by -128 gives a positive product
    // and a matching size, so each sign needs its own check.
    const Case cases[] = {
        {1, 1, 8000, true}, {64, 65536, 384000, true}, {0, 128, 44100, false}, {65, 128, 44100, false},
        {2, 0, 44100, false}, {2, 65537, 44100, false}, {-2, -128, 44100, false}, {2, 128, 0, false},
        {2, 128, -1, false}, {2, 128, std::nan(""), false}, {2, 128, INFINITY, false},
    };
    for (const Case &c : cases) {
        KSAUSampleBlockMessage message;
        message.channels = c.channels;
        message.frames = c.frames;
        message.rate = c.rate;
        message.sampleBytes = uint32_t(int64_t(c.channels) * c.frames * 4);
        EXPECT_EQ(message.hasValidShape(), c.valid) << c.channels << "x" << c.frames << "@" << c.rate;
    }
    KSAUSampleBlockMessage mismatched;
    mismatched.channels = 2;
    mismatched.frames = 128;
    mismatched.rate = 44100;
    // 1028 bytes where 2 x 128 x 4 is 1024: the size must match exactly.
    mismatched.sampleBytes = 2 * 128 * 4 + 4;
    EXPECT_FALSE(mismatched.hasValidShape());
}
