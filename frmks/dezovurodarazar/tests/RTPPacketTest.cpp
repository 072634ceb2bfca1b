// The receiver's RTP bookkeeping and payload handling on their own: timestamps extended across the
// 32-bit wrap, which lost packets are asked for when, NTP times, and an audio packet's payload
// decrypted and decoded into never more than one packet of frames.
#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSRTPResendManager.h"
#include "dezovurodarazar/SVSRTPTimestampFixer.h"
#include "zirorez/RTPFromTime.h"

#include "RTPTestPackets.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

using namespace receivertest;

namespace {

// The cast comes before the shift because 1 << 32 in a 32-bit int is undefined. The result is also
// the distance between two eras of the extended timestamp.
constexpr uint64_t kTwoTo32 = uint64_t(1) << 32;

TEST(SVSRTPTimestampFixer, ExtendsAcrossRolloverAndPlacesLatePackets)
{
    struct Case
    {
        const char *name;
        std::vector<uint32_t> in;
        std::vector<uint64_t> out;
    };
    // Each input is placed in the era that puts it nearest to what came before. In the first case
    // 200 follows 4294967000, so it becomes 2^32 + 200, and 4294967100 then goes back below 2^32
    // instead of 2^32 further on. The steps in "two rollovers" stay just under 2^31, the most that
    // can still be told from a step backwards. In the last case 0xFFFFFF00 after 100 would belong
    // to an era before zero, which does not exist, so it comes back unchanged.
    const Case cases[] = {
        {"rollover, then late from before it", {uint32_t(kTwoTo32 - 296), 200, uint32_t(kTwoTo32 - 196)},
         {kTwoTo32 - 296, kTwoTo32 + 200, kTwoTo32 - 196}},
        {"first is returned as it is", {123456}, {123456}},
        {"steady and a late one in the same era", {1000, 1352, 1704, 1352, 2056}, {1000, 1352, 1704, 1352, 2056}},
        {"two rollovers", {uint32_t(kTwoTo32 - 352), 0, 0x7FFFFFFF, 0xFFFFFF00, 0x100},
         {kTwoTo32 - 352, kTwoTo32, kTwoTo32 + 0x7FFFFFFF, kTwoTo32 + 0xFFFFFF00, 2 * kTwoTo32 + 0x100}},
        {"late before any rollover stays in the first era", {100, 0xFFFFFF00}, {100, 0xFFFFFF00}},
    };
    for (const Case &c : cases) {
        // A fresh fixer for each case, since the result depends on the timestamps it was given
        // earlier.
        SVSRTPTimestampFixer fixer;
        std::vector<uint64_t> out;
        for (uint32_t t : c.in)
            out.push_back(fixer.fullTimestampForTimestamp(t));
        EXPECT_EQ(out, c.out) << c.name;
    }
}

using Ranges = std::vector<std::pair<uint16_t, uint32_t>>;

// Makes one request and returns its ranges as pairs of first number and length, which gtest can
// compare and print. The call is not a plain query: the manager remembers what was asked for, so a
// second call straight away leaves those numbers out.
Ranges resend(SVSRTPResendManager &manager)
{
    std::array<SVSRTPSequenceRange, SVSRTPResendManager::kMaxRanges> ranges;
    const size_t count = manager.sequencesToResend(ranges);
    Ranges out;
    // Only the first count entries were filled in by the manager; the rest of the array means
    // nothing.
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(ranges[i].location, ranges[i].length);
    return out;
}

TEST(SVSRTPResendManager, AsksForMissingRangesAcrossTheWrapInAscendingOrder)
{
    struct Case
    {
        const char *name;
        int latency;
        uint16_t current;
        std::vector<SVSRTPSequenceRange> missing;
        Ranges asked;
        // Counts single sequence numbers, not ranges, and is read after the request: asking for a
        // number does not take it off the list.
        size_t listedAfter;
        std::vector<uint16_t> received = {}; // arrived after they were listed
    };
    // In the first case 65534 with length 4 covers 65534, 65535, 0 and 1. Ranges come out by
    // numeric value and do not join across the wrap, so {0, 2} precedes {65534, 2} although its
    // packets are the later ones. With latency 10 and current 100, 80 to 84 are more than 10
    // behind and go, while 95 and 96 stay. With latency 0, 50 and 51 stay listed even though they
    // are behind the current number. The overlapping ranges 200 to 209 and 205 to 214 make 15
    // numbers, not 20.
    const Case cases[] = {
        {"run across 65535 to 0 gives two ranges, lowest first", 10, 2, {{65534, 4}}, {{0, 2}, {65534, 2}}, 4},
        {"latency 0: numbers from 32768 on are before the cut-off", 0, 100, {{32768, 3}, {50, 2}}, {{50, 2}}, 2},
        {"before the cut-off is dropped", 10, 100, {{80, 5}, {95, 2}}, {{95, 2}}, 2},
        {"after the current number is dropped silently", 100, 100, {{101, 3}, {90, 1}}, {{90, 1}}, 1},
        {"overlapping ranges list a number once", 100, 300, {{200, 10}, {205, 10}}, {{200, 15}}, 15},
        {"a number received between two missing ones ends a range", 100, 300, {{200, 3}}, {{200, 1}, {202, 1}}, 2, {201}},
        {"a whole block of numbers received ends one too", 1000, 300, {{63, 66}}, {{63, 1}, {128, 1}}, 2,
         [] {
             // Receives 64 to 127 out of the missing 63 to 128, an aligned run of 64 numbers, so
             // that just the two ends are left as separate ranges.
             std::vector<uint16_t> between;
             for (uint16_t n = 64; n < 128; ++n)
                 between.push_back(n);
             return between;
         }()},
    };
    for (const Case &c : cases) {
        SVSRTPResendManager manager;
        // Latency and current number come first, because together they decide which of the numbers
        // added below are still worth asking for.
        manager.setSequenceNumberLatency(c.latency);
        manager.setCurrentSequenceNumber(c.current);
        for (const auto &range : c.missing)
            manager.addMissingSequenceRange(range);
        for (uint16_t number : c.received)
            manager.markSequenceNumberReceived(number);
        EXPECT_EQ(resend(manager), c.asked) << c.name;
        EXPECT_EQ(manager.count(), c.listedAfter) << c.name;
    }
}

TEST(SVSRTPResendManager, NumbersPastTheRangesOneRequestHoldsAreAskedForNextTime)
{
    SVSRTPResendManager manager;
    manager.setSequenceNumberLatency(1000);
    manager.setCurrentSequenceNumber(900);
    // Every other number missing: as many single-number ranges as a request holds, and three more.
    const size_t extra = 3;
    // The gap of one between the numbers keeps them from merging into longer ranges. The highest,
    // 100 + 2 * (kMaxRanges + 2), has to stay below the current number 900, so this setup holds
    // for a kMaxRanges of up to 397.
    for (size_t i = 0; i < SVSRTPResendManager::kMaxRanges + extra; ++i)
        manager.addMissingSequenceRange({uint16_t(100 + 2 * i), 1});
    const Ranges first = resend(manager);
    ASSERT_EQ(first.size(), SVSRTPResendManager::kMaxRanges);
    // Ranges are handed out lowest first, so the three left over for the next request are the
    // highest ones.
    EXPECT_EQ(first.front(), std::make_pair(uint16_t(100), uint32_t(1)));
    // Those that did not fit were not asked for, so they are not yet due for asking again.
    const Ranges second = resend(manager);
    Ranges rest;
    for (size_t i = SVSRTPResendManager::kMaxRanges; i < SVSRTPResendManager::kMaxRanges + extra; ++i)
        rest.emplace_back(uint16_t(100 + 2 * i), 1);
    EXPECT_EQ(second, rest);
    // The current number has not moved, so no packets have passed since either request and nothing
    // is due again.
    EXPECT_TRUE(resend(manager).empty()) << "and now they were";
}

TEST(SVSRTPResendManager, AsksAgainOnlyOnceThreeQuartersOfItsAgeHavePassed)
{
    SVSRTPResendManager manager;
    manager.setSequenceNumberLatency(1000);
    manager.setCurrentSequenceNumber(65530);
    manager.addMissingSequenceRange({65526, 1});
    EXPECT_EQ(resend(manager), (Ranges{{65526, 1}})); // age 4: asked at once
    // Asked again once three quarters of its age fall below the packets since the last request:
    // at 7 (age 17, 13 since), 59 (age 69, 52 since) and 267 (age 277, 208 since), one packet
    // later than the first number where three quarters equal the packets since.
    std::vector<uint16_t> askedAt;
    // The loop ends on != because current wraps from 65535 to 0; with < 400 it would not run at
    // all. One step before the first repeat, at 6, the age is 16 and 12 packets have passed. Three
    // quarters of 16 is exactly 12, not below it, so nothing is asked for until 7.
    for (uint16_t current = 65531; current != 400; ++current) {
        manager.setCurrentSequenceNumber(current);
        const Ranges asked = resend(manager);
        if (!asked.empty()) {
            EXPECT_EQ(asked, (Ranges{{65526, 1}})) << current;
            askedAt.push_back(current);
        }
    }
    EXPECT_EQ(askedAt, (std::vector<uint16_t>{7, 59, 267}));
    // Once it arrives it is never asked for again.
    manager.markSequenceNumberReceived(65526);
    manager.setCurrentSequenceNumber(1000);
    EXPECT_TRUE(resend(manager).empty());
    EXPECT_EQ(manager.count(), 0u);
}

TEST(TimeFromRTP, ReadsPacketNTPTimesAndInvertsRTPFromTime)
{
    struct Case
    {
        const char *bytes;
        double seconds;
    };
    // The upper 32 bits are seconds since 1900 and the lower 32 a binary fraction. 0x83aa7e80 is
    // 2208988800, the seconds from 1900 to 1970, so the first case is Unix time 0 plus 0x80000000
    // / 2^32 = 0.5. All zeros is 1900 itself, hence the negative result.
    const Case cases[] = {
        {"83aa7e8080000000", 0.5},
        {"e8fe6f8040000000", 1700000000.25},
        {"0000000000000000", -2208988800.0},
    };
    for (const Case &c : cases) {
        uint64_t wire = 0;
        // The bytes are copied in the order they have in the packet, so wire is still big-endian
        // and TimeFromRTP has to do the byte swap.
        std::memcpy(&wire, QByteArray::fromHex(c.bytes).constData(), 8);
        EXPECT_DOUBLE_EQ(TimeFromRTP(wire), c.seconds) << c.bytes;
    }
    // A double near 1.77e9 has steps of about 2.4e-7, so the round trip is compared to within a
    // microsecond, not exactly.
    for (double t : {1765600000.0, 1765600000.123456, 1765600000.999999})
        EXPECT_NEAR(TimeFromRTP(RTPFromTime(t)), t, 1e-6) << t;
}

TEST(SVSRTPAudioPacket, TakesTheHeaderAsTwelveBytes)
{
    // The bytes within each field differ, so a field read in the wrong byte order or at the wrong
    // offset shows. A bare header makes a packet with an empty payload, while one byte less gives
    // no packet.
    const std::vector<uint8_t> header = rtpPacket(0x60, 0xBEEF, 0x01020304, {});
    const auto packet = SVSRTPAudioPacket::packetWithData(header, nullptr);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sequenceNumber(), 0xBEEF);
    EXPECT_EQ(packet->timestamp(), 0x01020304u);
    EXPECT_EQ(packet->payloadType(), 96);
    EXPECT_TRUE(packet->payload().empty());
    EXPECT_FALSE(SVSRTPAudioPacket::packetWithData(std::span(header).first(11), nullptr));
}

TEST(SVSRTPAudioPacket, L16IsReadBigEndianAndBoundedToOnePacket)
{
    struct Case
    {
        const char *name;
        size_t payloadBytes;
        int frames;
    };
    // A stereo frame of 16-bit samples takes 4 bytes. The second payload has 43: ten frames, one
    // left sample without its right one, and a single byte.
    const Case cases[] = {
        {"one packet", 352 * 4, 352},
        {"a trailing odd byte and lone sample are left out", 10 * 4 + 3, 10},
        {"ten packets' worth gives one packet", 3520 * 4, 352},
        {"empty", 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> payload(c.payloadBytes);
        // Sample n is n * 97 mod 65536 - 32768, so the first is -32768, which must decode to
        // exactly -1.0. The i + 1 bound keeps the last two-byte write inside a payload of odd
        // length.
        for (size_t i = 0; i + 1 < payload.size(); i += 2)
            qToBigEndian(int16_t(int(i / 2 * 97 % 65536) - 32768), payload.data() + i);
        const std::vector<uint8_t> data = rtpPacket(10, 1, 0, payload);
        const auto packet = SVSRTPAudioPacket::packetWithData(data, nullptr);
        ASSERT_TRUE(packet);
        // The packet's room, and a guard behind it that must stay untouched.
        std::array<float, 704 + 16> samples;
        // 7.0 lies outside the -1 to 1 range of decoded samples, so any write into the guard is
        // noticed.
        samples.fill(7.0f);
        ASSERT_EQ(packet->decodeWithKey(nullptr, std::span(samples).first(704)), c.frames) << c.name;
        for (int i = 0; i < c.frames * 2; ++i)
            ASSERT_EQ(samples[size_t(i)], float(qFromBigEndian<int16_t>(payload.data() + 2 * i)) / 32768.0f) << c.name << " " << i;
        for (size_t i = 704; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], 7.0f) << c.name;
    }
}

TEST(SVSRTPAudioKey, DecryptsWholeBlocksFromTheIVAndPassesTheTail)
{
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray iv = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
    const auto audioKey = SVSRTPAudioKey::keyWithKey(key, iv);
    ASSERT_TRUE(audioKey);
    // Only whole 16-byte blocks are encrypted. 20 is a block and a tail of 4, 15 is all tail, 1400
    // leaves 8 bytes over and 1411 leaves 3.
    for (size_t length : {size_t(20), size_t(16), size_t(15), size_t(0), size_t(1400), size_t(1411)}) {
        std::vector<uint8_t> plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = uint8_t(i * 31 + 7);
        const std::vector<uint8_t> cipher = encrypt(key, iv, plain);
        // Checks the encrypt helper itself: if it returned its input, the decryption checks below
        // would prove nothing.
        if (length == 20) {
            EXPECT_NE(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 16), std::vector<uint8_t>(plain.begin(), plain.begin() + 16));
            EXPECT_EQ(std::vector<uint8_t>(cipher.begin() + 16, cipher.end()), std::vector<uint8_t>(plain.begin() + 16, plain.end()));
        }
        // Twice: every packet starts again from the IV.
        for (int pass = 0; pass < 2; ++pass) {
            // Filled with a fixed byte so that a tail that is not copied across shows up in the
            // comparison.
            std::vector<uint8_t> out(length, 0xAA);
            ASSERT_TRUE(audioKey->_decryptData(cipher, out)) << length;
            EXPECT_EQ(out, plain) << length << " pass " << pass;
        }
        // In place as well.
        std::vector<uint8_t> inPlace = cipher;
        ASSERT_TRUE(audioKey->_decryptData(inPlace, inPlace));
        EXPECT_EQ(inPlace, plain) << length;
    }
    // Both key and IV are required, and a key of 15 bytes is refused as well; each gives a null
    // pointer.
    EXPECT_FALSE(SVSRTPAudioKey::keyWithKey(key, QByteArray()));
    EXPECT_FALSE(SVSRTPAudioKey::keyWithKey(QByteArray(), iv));
    EXPECT_FALSE(SVSRTPAudioKey::keyWithKey(key.left(15), iv));
}

TEST(SVSAudioDecoder, DecodesOnePacketAndNeverWritesMoreThan352Frames)
{
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(352);
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(SVSAudioDecoder::decoderWithPacketFrameCount(4096));
    // The index counts interleaved samples, two to a frame. From i = 403 the value passes 32767
    // and wraps to negative, so both ends of the range get covered.
    const auto sample = [](int i) { return int16_t(i * 131 - 20000); };
    struct Case
    {
        const char *name;
        int frames;
        // The frame count written into the ALAC frame; 0 leaves it out, and the decoder then goes
        // by its packet size of 352.
        uint32_t claimed;
        bool decodes;
        bool endTag = true;
    };
    const Case cases[] = {
        {"one verbatim packet", 352, 0, true},
        {"says 352 and holds them", 352, 352, true},
        {"says 100 frames: the rest of the packet is silent", 100, 100, true},
        {"says 4096 frames and holds them", 4096, 4096, false},
        {"says 4096 frames, holds 352", 352, 4096, false},
        {"no end element, as some senders end their frames", 352, 352, true, false},
        {"no end element and no frame count", 352, 0, true, false},
        {"no end element, says 4096 frames", 4096, 4096, false, false},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> payload = verbatimALAC(c.frames, c.claimed, sample, c.endTag);
        const std::vector<uint8_t> data = rtpPacket(0x60, 5, 0, payload);
        const auto packet = SVSRTPAudioPacket::packetWithData(data, decoder.get());
        ASSERT_TRUE(packet);
        std::array<float, 704 + 64> samples;
        samples.fill(7.0f);
        const int frames = packet->decodeWithKey(nullptr, std::span(samples).first(704));
        // Checked before the split on decodes, so refused packets must leave the guard alone too.
        for (size_t i = 704; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], 7.0f) << c.name;
        // For an oversized claim only the limit matters: an error or any count up to 352 will do,
        // and the samples are not looked at.
        if (!c.decodes) {
            EXPECT_LE(frames, 352) << c.name;
            continue;
        }
        ASSERT_EQ(frames, 352) << c.name;
        // All 704 samples must be written. When the packet says 100 frames, samples 0 to 199 carry
        // the signal and 200 to 703 are exactly 0, not the 7.0 put there before.
        for (int i = 0; i < 704; ++i)
            ASSERT_EQ(samples[size_t(i)], i < c.frames * 2 ? float(sample(i)) / 32768.0f : 0.0f) << c.name << " " << i;
    }
}

TEST(SVSAudioDecoder, AnUncompressedFrameShorterThanItsSamplesIsDroppedNotFilledFromAnEarlierPacket)
{
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(352);
    ASSERT_TRUE(decoder);
    // Loud samples decode to 30000 / 32768, about 0.92, and quiet ones stay below 0.0002, so a
    // single sample from the earlier packet stands out.
    const auto loud = [](int) { return int16_t(30000); };
    const auto quiet = [](int i) { return int16_t(i % 7); };
    std::array<float, 704> samples;
    const auto decode = [&](const std::vector<uint8_t> &payload) {
        // Held in a named vector so that the packet's bytes outlive the decoding.
        const std::vector<uint8_t> data = rtpPacket(0x60, 5, 0, payload);
        return SVSRTPAudioPacket::packetWithData(data, decoder.get())->decodeWithKey(nullptr, samples);
    };
    struct Case
    {
        const char *name;
        uint32_t claimed; // 0: no frame count, one packet's worth
        bool endTag;
    };
    // Each short packet has 100 * 4 = 400 bytes of samples where 352 frames need 1408, with the
    // count either stated or implied. An end element does not make up for the missing samples.
    const Case cases[] = {
        {"says 352 frames, holds 100, no end element", 352, false},
        {"no frame count, holds 100, no end element", 0, false},
        {"says 352 frames, holds 100 and an end element", 352, true},
    };
    for (const Case &c : cases) {
        // A whole packet first, so that the decoder's buffer holds its bytes behind the next one.
        ASSERT_EQ(decode(verbatimALAC(352, 352, loud)), 352) << c.name;
        samples.fill(7.0f);
        EXPECT_LT(decode(verbatimALAC(100, c.claimed, quiet, c.endTag)), 0) << c.name;
        // The whole output is searched although decoding failed, since an error return alone does
        // not show that nothing old was written.
        for (float value : samples)
            ASSERT_NE(value, 30000.0f / 32768.0f) << c.name << ": the earlier packet's audio came out";
    }
}

TEST(SVSAudioDecoder, DecryptsWithTheSessionKeyOnlyWhenThereIsOne)
{
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(352);
    ASSERT_TRUE(decoder);
    const QByteArray key = QByteArray::fromHex("8899aabbccddeeff0011223344556677");
    const QByteArray iv = QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10");
    const auto audioKey = SVSRTPAudioKey::keyWithKey(key, iv);
    const auto sample = [](int i) { return int16_t((i * 7919) % 30000); };
    const std::vector<uint8_t> plain = verbatimALAC(352, 0, sample);
    const std::vector<uint8_t> encrypted = encrypt(key, iv, plain);
    std::array<float, 704> samples{};
    // Plain with no key, encrypted with the key: the same audio.
    for (const auto &[payload, k] : {std::pair{plain, (const SVSRTPAudioKey *)nullptr}, std::pair{encrypted, (const SVSRTPAudioKey *)audioKey.get()}}) {
        const std::vector<uint8_t> data = rtpPacket(0x60, 1, 0, payload);
        ASSERT_EQ(SVSRTPAudioPacket::packetWithData(data, decoder.get())->decodeWithKey(k, samples), 352);
        for (int i = 0; i < 704; ++i)
            ASSERT_EQ(samples[size_t(i)], float(sample(i)) / 32768.0f) << i;
    }
    // Encrypted audio read as plain does not give the audio.
    const std::vector<uint8_t> data = rtpPacket(0x60, 1, 0, encrypted);
    const int frames = SVSRTPAudioPacket::packetWithData(data, decoder.get())->decodeWithKey(nullptr, samples);
    // Wrongly read data may be refused or may decode to noise, so either outcome passes. After a
    // refusal samples can still hold the audio from the loop above, which is why the frame count
    // is tested first.
    EXPECT_TRUE(frames < 0 || samples[100] != float(sample(100)) / 32768.0f);
}

} // namespace
