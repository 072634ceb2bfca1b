// How much of a playback stream's ring a request of the sound server drops as excess.

#include "dovovuzorazkit2/LMKPulseStreams.h"

#include <gtest/gtest.h>

namespace {

TEST(PulseRingExcess, OnlyWhatLiesBeyondTheLargerOfTheLastTwoRequestsIsDropped)
{
    constexpr uint32_t cycle = 512, capacity = 22050;
    struct Case
    {
        const char *name;
        uint32_t previous, wanted, readable;
        int64_t extra;
        uint32_t excess;
    } const cases[] = {
        // As the server starts a stream (seen in every session): its whole buffer, then a usual request.
        {"a usual request after the server's whole buffer", 4394, 882, 5026, 0, 0},
        {"a usual request after a large one, at the ceiling", 4394, 882, 4394 + 8 * cycle, 0, 0},
        {"a usual request after a large one, beyond the ceiling", 4394, 882, 4394 + 8 * cycle + 10, 0, 4394 + 8 * cycle + 10 - (4394 + cycle)},
        {"requests alike, at the ceiling", 882, 882, 882 + 8 * cycle, 0, 0},
        {"requests alike, a ring grown beyond it", 882, 882, 882 + 8 * cycle + 1, 0, 8 * cycle + 1 - cycle},
        {"a large request after a usual one", 882, 4394, 4394 + 8 * cycle + 1, 0, 8 * cycle + 1 - cycle},
        {"what lines the output up is kept", 882, 882, 882 + 8 * cycle + 3000, 3000, 0},
        {"and only over it is there excess", 882, 882, 882 + 9 * cycle + 3000, 3000, 8 * cycle},
        {"a negative alignment counts as none", 882, 882, 882 + 8 * cycle + 1, -3000, 8 * cycle + 1 - cycle},
        {"a ring full to its capacity after a request larger than it", 30000, 882, capacity, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LMKPulseOutputStream::excessFrames(c.previous, c.wanted, c.readable, cycle, c.extra, capacity), c.excess)
            << c.name;
}

} // namespace
