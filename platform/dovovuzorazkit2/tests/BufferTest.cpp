/*
 * Checks the audio buffer, its pool and the frame ring on small values that can be worked out by
 * hand. The buffer tests cover channel layout, conversion and the shared interleaved copy, the
 * pool test follows one pointer through release and reuse, and the ring test counts frames past
 * the end of the storage. Each test builds its own objects, so their order does not matter.
 */
#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "dovovuzorazkit2/LMAudioBufferPool.h"
#include "dovovuzorazkit2/LMSpscRing.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LMAudioBuffer, WrapsOwnedMemoryAndInterleaves)
{
    float **memory = LMAudioBuffer::allocateMemoryForChannels(2, 4);
    ASSERT_NE(memory, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(memory[0][i], 0.0f);
        memory[0][i] = float(i);
        memory[1][i] = float(10 + i);
    }
    // With true the buffer owns the memory, so the test does not free it.
    auto buffer = LMAudioBuffer::bufferWithDeinterleavedFloats(memory, 2, 4, 48000.0, true);
    EXPECT_EQ(buffer->frames(), 4u);
    EXPECT_EQ(buffer->channels(), 2u);
    EXPECT_EQ(buffer->rate(), 48000.0);
    EXPECT_EQ(buffer->deinterleavedFrames()[1][2], 12.0f);
    const float *interleaved = buffer->interleavedFrames();
    const float expected[] = {0, 10, 1, 11, 2, 12, 3, 13};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(interleaved[i], expected[i]) << i;
}

TEST(LMAudioBuffer, ConvertsChannelCounts)
{
    struct Case {
        uint32_t from, to;
        std::vector<std::vector<float>> in;
        std::vector<std::vector<float>> out;
    };
    // Mono is copied to both sides and stereo is averaged, (1 + 0) / 2 = 0.5. Four channels fold
    // by parity: 0 and 2 give (1 + 3) / 2 = 2, 1 and 3 give (2 + 4) / 2 = 3.
    const Case cases[] = {
        {1, 2, {{1, -1}}, {{1, -1}, {1, -1}}},
        {2, 1, {{1, 0}, {0, 1}}, {{0.5f, 0.5f}}},
        {4, 2, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {{2, 2}, {3, 3}}},
        {2, 2, {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
    };
    for (const Case &c : cases) {
        LMAudioBuffer buffer(c.from, 2, 44100);
        buffer.reset(c.from, 2, 44100);
        for (uint32_t ch = 0; ch < c.from; ++ch)
            for (int i = 0; i < 2; ++i)
                buffer.channel(ch)[i] = c.in[ch][i];
        ASSERT_TRUE(buffer.convertToChannels(c.to));
        ASSERT_EQ(buffer.channels(), c.to);
        for (uint32_t ch = 0; ch < c.to; ++ch)
            for (int i = 0; i < 2; ++i)
                EXPECT_FLOAT_EQ(buffer.channel(ch)[i], c.out[ch][i]) << c.from << "->" << c.to;
    }
}

TEST(LMAudioBuffer, WrappedMonoGrowsToStereoWithoutTouchingTheCallersMemory)
{
    float samples[3] = {0.25f, 0.5f, 0.75f};
    float *channels[1] = {samples};
    // The samples live on the stack, so false keeps ownership with the caller.
    auto buffer = LMAudioBuffer::bufferWithDeinterleavedFloats(channels, 1, 3, 44100, false);
    ASSERT_TRUE(buffer->convertToChannels(2));
    EXPECT_EQ(buffer->channel(1)[2], 0.75f);
    EXPECT_EQ(buffer->channel(0)[0], 0.25f);
    EXPECT_FALSE(buffer->convertToChannels(9));
}

TEST(LMAudioBuffer, InterleavedCopyIsMadeOnceForConcurrentReaders)
{
    LMAudioBuffer buffer(2, 4096, 44100);
    buffer.reset(2, 4096, 44100);
    for (uint32_t i = 0; i < 4096; ++i) {
        buffer.channel(0)[i] = float(i);
        buffer.channel(1)[i] = -float(i);
    }
    const float *seen[4] = {};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] { seen[t] = buffer.interleavedFrames(); });
    for (auto &r : readers)
        r.join();
    // Equal pointers show that the four threads got one copy.
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    // Frame f of channel c lies at 2 * f + c.
    EXPECT_EQ(seen[0][2 * 4095 + 1], -4095.0f);
}

TEST(LMAudioBufferPool, ReusesReleasedBuffersAndGrowsOnlyWhenAllAreHeld)
{
    LMAudioBufferPool pool;
    pool.prepare(2, 512, 44100, 2);
    auto a = pool.obtain(2, 512, 44100, 0);
    auto b = pool.obtain(2, 512, 44100, 512);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.size(), 2u);
    // A raw pointer, since a second shared one would keep the buffer held after the reset.
    LMAudioBuffer *first = a.get();
    a.reset();
    auto c = pool.obtain(2, 512, 44100, 1024);
    EXPECT_EQ(c.get(), first);
    EXPECT_EQ(c->sampleTime(), 1024);
    auto d = pool.obtain(1, 100, 44100, 0); // b and c held: a third one is made
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(d->channels(), 1u);
    EXPECT_EQ(d->frames(), 100u);
}

TEST(LMSpscRing, WrapsAroundAndSkipsOnTheReaderSide)
{
    LMSpscRing ring(2, 8);
    std::vector<float> in(12);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i);
    // Counts are in frames: 12 floats make 6 stereo frames, frame f holding 2f and 2f + 1.
    EXPECT_EQ(ring.write(in.data(), 6), 6u);
    EXPECT_EQ(ring.write(in.data(), 6), 2u); // only 8 frames fit
    float out[16];
    EXPECT_EQ(ring.read(out, 3), 3u);
    EXPECT_EQ(out[5], 5.0f);
    EXPECT_EQ(ring.skip(2), 2u);
    // 8 - 3 - 2 = 3 frames remain: the last of the first write and both of the second.
    EXPECT_EQ(ring.readable(), 3u);
    EXPECT_EQ(ring.write(in.data(), 4), 4u); // wraps
    float left[8], right[8];
    float *planar[2] = {left, right};
    // Room for 8 is offered, but only 3 + 4 = 7 are there.
    EXPECT_EQ(ring.readPlanar(planar, 2, 8), 7u);
    EXPECT_EQ(left[0], 10.0f);  // frame 5 of the first write
    EXPECT_EQ(right[3], 1.0f);  // frame 0 of the wrapped write
    EXPECT_EQ(ring.readable(), 0u);
}
