// When a playback stream plays, from the sound server's snapshots: a snapshot held up on its way
// says "later" than the truth, so the earliest of the last quarter second is the estimate.

#include "dovovuzorazkit2/LMEarliestRecent.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case
{
    const char *what;
    // Snapshots 20 ms apart: each value (ms), and the estimate expected after it (ms).
    std::vector<double> values, expected;
};

TEST(EarliestRecentTest, SnapshotsHeldUpAreLeftOutAndRealMovesFollowed)
{
    const Case cases[] = {
        {"steady", {10, 10, 10}, {10, 10, 10}},
        {"a snapshot 1.5 ms late among good ones changes nothing",
         {10, 11.5, 10, 10.9, 10},
         {10, 10, 10, 10, 10}},
        {"earlier at once: the ring skipped ahead, or a better snapshot",
         {10, 10, 6, 6},
         {10, 10, 6, 6}},
        // The window is 0.25 s: the old value drops out 13 snapshots (0.26 s) after it was seen.
        {"later for good (the stream ran dry): followed once the window has passed",
         {10, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
         {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 14, 14}},
    };
    for (const Case &c : cases) {
        LMEarliestRecent earliest(0.25);
        ASSERT_EQ(c.values.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_DOUBLE_EQ(earliest.add(double(i) * 0.02, c.values[i]), c.expected[i]) << c.what << ", snapshot " << i;
    }
}

TEST(EarliestRecentTest, ClearedItTakesTheNextValueAsItIs)
{
    LMEarliestRecent earliest(0.25);
    earliest.add(0, 10);
    earliest.clear();
    EXPECT_EQ(earliest.add(0.02, 30), 30);
    // Many more snapshots than it keeps: the oldest fall out, the window still holds.
    for (int i = 0; i < 200; ++i)
        earliest.add(0.04 + i * 0.001, 20 + (i % 7));
    EXPECT_EQ(earliest.add(0.3, 25), 20);
}

} // namespace
