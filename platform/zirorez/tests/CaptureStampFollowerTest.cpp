// How a line through a capture's time stamps moves: through the least delayed stamps at once,
// later only when a whole window of stamps came later than the tolerance allows, and then a
// little at a time unless the move is large.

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
    std::vector<double> excesses; // seconds, each stamp for a quarter of a second; the window is one
    Move last;
    double by;
};

/// The line's offset from stamps that come `late(t)` seconds after the moment the capture
/// itself says, for 10 ms buffers over `seconds`; `worstStep` is the largest single move.
struct LineRun
{
    double offsetAt(double t) const { return offsets[size_t(t * 100.0) - 1]; }
    std::vector<double> offsets;
    double worstStep = 0;
};

template <typename Late> LineRun follow(double seconds, Late late)
{
    CaptureStampFollower follower(1.0, 0.001);
    LineRun run;
    double line = 0;
    for (int i = 0; i < int(seconds * 100.0); ++i) {
        const double t = (i + 1) / 100.0;
        const auto decision = follower.observe(late(t) - line, 0.01);
        if (decision.move == Move::Restart || decision.move == Move::ToStamp) {
            run.worstStep = std::max(run.worstStep, std::fabs(late(t) - line));
            line = late(t);
        } else if (decision.move == Move::Later) {
            run.worstStep = std::max(run.worstStep, decision.by);
            line += decision.by;
        }
        run.offsets.push_back(line);
    }
    return run;
}

} // namespace

TEST(CaptureStampFollower, MovesThroughTheLeastDelayedStampsAndLaterOnlyPastItsTolerance)
{
    // A window's late stamps start a move of a millisecond a second: a quarter of it with the
    // quarter-second stamp that closes the window.
    const Case cases[] = {
        {"the first stamp starts the line", 0.0, {0.5}, Move::Restart, 0},
        {"a stamp over a second late starts afresh", 0.0, {0.0, 1.5}, Move::Restart, 0},
        {"over a second early too", 0.0, {0.0, -1.5}, Move::Restart, 0},
        {"a stamp that is no number starts afresh", 0.0, {0.0, NAN}, Move::Restart, 0},
        {"an earlier stamp moves the line to it", 0.0, {0.0, 0.002, -0.001}, Move::ToStamp, 0},
        {"a window of late stamps starts a move", 0.0, {0.0, 0.003, 0.002, 0.004, 0.0025}, Move::Later, 0.00025},
        {"not before the window is full", 0.0, {0.0, 0.003, 0.002, 0.004}, Move::None, 0},
        {"one stamp on time keeps it", 0.0, {0.0, 0.003, 0.0, 0.004, 0.0025}, Move::None, 0},
        {"within the tolerance it stays", 0.001, {0.0, 0.0009, 0.0008, 0.0009, 0.0009}, Move::None, 0},
        {"past the tolerance it follows", 0.001, {0.0, 0.003, 0.0015, 0.004, 0.002}, Move::Later, 0.00025},
        {"a move of its least delay below the step", 0.0, {0.0, 0.0001, 0.00012, 0.0002, 0.00015}, Move::Later, 0.0001},
        {"a few tens of milliseconds: gradually", 0.0, {0.0, 0.030, 0.025, 0.040, 0.030}, Move::Later, 0.00025},
        {"frames lost: past the step it moves at once", 0.0, {0.0, 0.30, 0.25, 0.40, 0.30}, Move::Later, 0.25},
        {"an earlier stamp does not end the window", 0.0, {0.0, 0.003, -0.001, 0.002, 0.004, 0.003}, Move::Later, 0.00025},
    };
    for (const Case &c : cases) {
        CaptureStampFollower follower(1.0, c.tolerance);
        CaptureStampFollower::Decision decision;
        for (const double excess : c.excesses)
            decision = follower.observe(excess, 0.25);
        EXPECT_EQ(decision.move, c.last) << c.what;
        EXPECT_NEAR(decision.by, c.by, 1e-12) << c.what;
    }
}

TEST(CaptureStampFollower, MovesLaterAMillisecondASecondAndNoFurtherThanTheStamps)
{
    // Deliveries that settle 5 ms later: the line gets there in about six seconds, a hundredth
    // of a millisecond a buffer, and stops there.
    const LineRun settled = follow(12.0, [](double t) { return t < 1.0 ? 0.0 : 0.005; });
    EXPECT_LE(settled.worstStep, 1e-5 + 1e-12);
    EXPECT_LT(settled.offsetAt(3.0), 0.0025);
    EXPECT_NEAR(settled.offsetAt(12.0), 0.005, 1e-9);
    for (const double offset : settled.offsets)
        EXPECT_LE(offset, 0.005 + 1e-12) << "the line went past the stamps";

    // A capture clock 0.05 % slower than the host's is followed within the tolerance and a
    // window's drift, never by a step.
    const LineRun slow = follow(30.0, [](double t) { return t * 0.0005; });
    double worst = 0;
    for (size_t i = 300; i < slow.offsets.size(); ++i)
        worst = std::max(worst, std::fabs(slow.offsets[i] - double(i + 1) / 100.0 * 0.0005));
    EXPECT_LT(worst, 0.0025);
    EXPECT_LE(slow.worstStep, 1e-5 + 1e-12);

    // Stamps that come earlier move the line at once: the audio was captured by then.
    const LineRun early = follow(3.0, [](double t) { return t < 1.5 ? 0.004 : 0.0; });
    EXPECT_NEAR(early.offsetAt(1.5), 0.0, 1e-12);
}

TEST(CaptureStampFollower, StartsAfreshAfterAReset)
{
    CaptureStampFollower follower(1.0);
    EXPECT_EQ(follower.observe(0.0, 0.25).move, Move::Restart);
    EXPECT_EQ(follower.observe(0.001, 0.25).move, Move::None);
    follower.reset();
    EXPECT_FALSE(follower.anchored());
    EXPECT_EQ(follower.observe(0.001, 0.25).move, Move::Restart);
    // The window starts afresh with the line: three more late stamps are not yet a whole window.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(follower.observe(0.002, 0.25).move, Move::None);
    EXPECT_EQ(follower.observe(0.002, 0.25).move, Move::Later);
    // A move once begun goes on with the next buffers.
    EXPECT_EQ(follower.observe(0.002, 0.25).move, Move::Later);
}
