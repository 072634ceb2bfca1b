// A playback stream's ring between the sound server's requests and the render thread: how deep
// the render thread keeps it, and what the backstop against a ring grown too deep leaves out. The
// two rules together must never drop audio the server is about to ask for.

#include "dovovuzorazkit2/LMKPulseStreams.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kCycle = 512;
constexpr uint32_t kCapacity = 32768;

// A ring's depth between the stream's bookkeeping on its main-loop thread and its render thread,
// one step at a time; the server takes all that is offered.
struct Ring
{
    LMKPlaybackRingPlan plan;
    uint32_t readable = 0;
    int64_t extraDepth = 0;
    uint64_t dropped = 0;
    uint32_t handedOver = 0;

    // The server asks for `wanted` frames (or, `request` false, the refill of what it still lacks).
    void ask(uint32_t wanted, bool request = true)
    {
        const uint32_t excess = LMKPlaybackRingExcess(readable, wanted, extraDepth, kCycle, kCapacity);
        dropped += excess;
        readable -= excess;
        handedOver = plan.answer(wanted, request, readable);
        readable -= handedOver;
    }
    // The render thread, woken by the request, renders whole cycles up to the target.
    void render()
    {
        const uint32_t target = plan.target(extraDepth, kCycle, kCapacity);
        while (readable < target)
            readable += kCycle;
    }
};

TEST(PlaybackRingTest, NothingTheServerWillAskForIsDroppedAndAGrownRingIsTrimmed)
{
    struct Step
    {
        uint32_t wanted;
        bool request;
    };
    const struct
    {
        const char *what;
        uint32_t minimumRequest;
        uint32_t startDepth;
        int64_t extraDepth;
        std::vector<Step> steps;
        uint64_t dropped;
    } cases[] = {
        {"steady requests", 882, 1394, 0, {{882, true}, {884, true}, {882, true}, {886, true}}, 0},
        // The ring the graph filled while the server was kept waiting answers its catch-up whole:
        // rendering once more for a request that large would leave the ring too deep for the
        // next usual one, and the backstop would drop what it holds, audio and all.
        {"a catch-up answered whole, then usual requests", 882, 4640, 0,
         {{4190, true}, {882, true}, {884, true}, {882, true}},
         0},
        {"the same at a stream's start, the server's whole buffer first", 882, 0, 0,
         {{4190, true}, {4190, false}, {882, true}, {882, true}},
         0},
        {"a catch-up larger than the ring holds, refilled in parts", 882, 1394, 0,
         {{4190, true}, {2796, false}, {882, true}, {886, true}, {882, true}},
         0},
        {"two large requests in a row are the server's new usual", 882, 1394, 0,
         {{1764, true}, {1764, true}, {1764, true}, {882, true}, {882, true}},
         0},
        {"requests smaller than a cycle", 220, 1024, 0, {{221, true}, {440, true}, {221, true}, {222, true}}, 0},
        // A server whose minimum request is 40 ms, asking less for a while: its minimum stays
        // ready, or its next usual request finds the ring short.
        {"requests below the server's minimum, then the minimum", 1764, 2276, 0,
         {{441, true}, {441, true}, {441, true}, {1764, true}, {1764, true}},
         0},
        // A receiver's stream: 300 ms asked for in requests of 50 ms, of which the server keeps
        // 200 ms in the stream's buffer and asks for all of it first (the ring of half a second
        // at 44.1 kHz holds 32768 frames).
        {"a deep buffer's requests of a sixth of it, its whole buffer first", 2205, 0, 0,
         {{8820, true}, {8820, false}, {2205, true}, {2205, true}, {2205, true}},
         0},
        {"what the output node added to line the stream up stays", 882, 1394 + 3000, 3000,
         {{882, true}, {882, true}, {882, true}},
         0},
        // A graph paced by another clock ran ahead: the excess goes, down to a cycle beyond the
        // request.
        {"a ring grown beyond eight cycles is trimmed", 882, 882 + 8 * kCycle + 100, 0, {{882, true}},
         8 * kCycle + 100 - kCycle},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Ring ring;
        ring.plan.setMinimumRequest(c.minimumRequest);
        ring.readable = c.startDepth;
        ring.extraDepth = c.extraDepth;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            ring.ask(c.steps[i].wanted, c.steps[i].request);
            // After the first step, the render thread has kept up: every request is answered whole.
            if (i > 0 || c.startDepth >= c.steps[i].wanted) {
                EXPECT_EQ(ring.handedOver, c.steps[i].wanted) << "step " << i;
            }
            ring.render();
        }
        EXPECT_EQ(ring.dropped, c.dropped);
    }
}

TEST(PlaybackRingTest, TheTargetIsBoundedByHalfTheRingAndACycle)
{
    LMKPlaybackRingPlan plan;
    plan.setMinimumRequest(882);
    plan.answer(882, true, 882);
    plan.answer(40000, true, 0);
    EXPECT_EQ(plan.target(0, kCycle, kCapacity), kCapacity / 2);
    // The server took less than was offered: what it still wants counts.
    plan.answer(882, true, 882);
    plan.stillWanted(300);
    EXPECT_EQ(plan.target(0, kCycle, kCapacity), 300 + 882 + kCycle);
    // An output node that took frames back never makes the target less than a cycle.
    EXPECT_EQ(plan.target(-5000, kCycle, kCapacity), kCycle);
}

} // namespace
