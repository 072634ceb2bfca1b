// How a line through a capture's time stamps moves: through the least delayed stamps at once,
// later only when a whole window of stamps came later than the tolerance allows.

#include "zirorez/CaptureStampFollower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Move = CaptureStampFollower::Move;

struct Case
{
    const char *what;
    double tolerance;
    std::vector<double> excesses; // seconds, each stamp 100 frames; the window is 400 frames
    Move last;
    double by;
};

} // namespace

TEST(CaptureStampFollower, MovesThroughTheLeastDelayedStampsAndLaterOnlyPastItsTolerance)
{
    const Case cases[] = {
        {"the first stamp starts the line", 0.0, {0.5}, Move::Restart, 0},
        {"a stamp over a second late starts afresh", 0.0, {0.0, 1.5}, Move::Restart, 0},
        {"over a second early too", 0.0, {0.0, -1.5}, Move::Restart, 0},
        {"an earlier stamp moves the line to it", 0.0, {0.0, 0.002, -0.001}, Move::ToStamp, 0},
        {"a window of late stamps moves it by the least delay", 0.0, {0.0, 0.003, 0.002, 0.004, 0.0025}, Move::Later, 0.002},
        {"not before the window is full", 0.0, {0.0, 0.003, 0.002, 0.004}, Move::None, 0},
        {"one stamp on time keeps it", 0.0, {0.0, 0.003, 0.0, 0.004, 0.0025}, Move::None, 0},
        {"within the tolerance it stays", 0.001, {0.0, 0.0009, 0.0008, 0.0009, 0.0009}, Move::None, 0},
        {"past the tolerance it follows", 0.001, {0.0, 0.003, 0.0015, 0.004, 0.002}, Move::Later, 0.0015},
        {"an earlier stamp does not end the window", 0.0, {0.0, 0.003, -0.001, 0.002, 0.004, 0.003}, Move::Later, 0.002},
        {"a stamp that is no number starts afresh", 0.0, {0.0, NAN}, Move::Restart, 0},
    };
    for (const Case &c : cases) {
        CaptureStampFollower follower(400, c.tolerance);
        CaptureStampFollower::Decision decision;
        for (const double excess : c.excesses)
            decision = follower.observe(excess, 100);
        EXPECT_EQ(decision.move, c.last) << c.what;
        EXPECT_NEAR(decision.by, c.by, 1e-12) << c.what;
    }
}

TEST(CaptureStampFollower, StartsAfreshAfterAReset)
{
    CaptureStampFollower follower(400);
    EXPECT_EQ(follower.observe(0.0, 100).move, Move::Restart);
    EXPECT_EQ(follower.observe(0.001, 100).move, Move::None);
    follower.reset();
    EXPECT_FALSE(follower.anchored());
    EXPECT_EQ(follower.observe(0.001, 100).move, Move::Restart);
    // The window starts afresh with the line: three more late stamps are not yet a whole window.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(follower.observe(0.002, 100).move, Move::None);
    EXPECT_EQ(follower.observe(0.002, 100).move, Move::Later);
}
