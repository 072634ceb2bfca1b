// Scratch buffers: their shape, and per-channel storage only when asked for.

#include "Shared/KSAUScratchBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(ScratchBuffer, ShapeAndChannelStorage)
{
    const auto owned = KSAUScratchBuffer::initWithFrames(16384, 2, 48000, true);
    EXPECT_EQ(owned->frames(), 16384);
    EXPECT_EQ(owned->channels(), 2);
    EXPECT_EQ(owned->rate(), 48000);
    EXPECT_TRUE(owned->ownsChannelSamples());
    ASSERT_NE(owned->deinterleavedSamples()[0], nullptr);
    ASSERT_NE(owned->deinterleavedSamples()[1], nullptr);
    // The channel blocks do not overlap each other or the interleaved block: write them all.
    std::fill_n(owned->interleavedSamples(), 16384 * 2, 1.0f);
    std::fill_n(owned->deinterleavedSamples()[0], 16384, 2.0f);
    std::fill_n(owned->deinterleavedSamples()[1], 16384, 3.0f);
    EXPECT_EQ(owned->interleavedSamples()[16384 * 2 - 1], 1.0f);
    EXPECT_EQ(owned->deinterleavedSamples()[0][16383], 2.0f);
    EXPECT_EQ(owned->deinterleavedSamples()[1][0], 3.0f);

    const auto bare = KSAUScratchBuffer::initWithFrames(4096, 8, 44100, false);
    EXPECT_FALSE(bare->ownsChannelSamples());
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(bare->deinterleavedSamples()[c], nullptr);
    float mine[4096];
    bare->deinterleavedSamples()[3] = mine; // the owner fills in its own buffers
    EXPECT_EQ(bare->deinterleavedSamples()[3], mine);
}

TEST(ScratchBufferDeathTest, EmptyShapeIsAProgrammingError)
{
    EXPECT_DEATH(KSAUScratchBuffer::initWithFrames(0, 2, 44100, true), "frames > 0");
}
