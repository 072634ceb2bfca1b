// The map from the packetized stream's RTP times to the times their audio was captured.

#include "speakers/CWCaptureTimeline.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(CaptureTimeline, FollowsTheLeastDelayedStampsForAsLongAsAStreamRuns)
{
    // Fourteen hours of 1024-frame buffers whose capture stamps come 3 ms late but for every
    // eighth, from an RTP time that passes 2^32 early on: past 2^31 frames from where the map
    // began, the map must still say when each buffer was captured, not start afresh from a late
    // stamp.
    CWCaptureTimeline timeline;
    constexpr uint32_t kFrames = 1024;
    constexpr double kStart = 1000.0;
    constexpr uint32_t kFirstRTP = 0xFFFF0000u;
    const uint64_t buffers = uint64_t(14 * 3600 * CWCaptureTimeline::kRate) / kFrames;
    double worst = 0;
    uint64_t worstAt = 0;
    for (uint64_t i = 0; i < buffers; ++i) {
        const uint32_t rtp = kFirstRTP + uint32_t(i * kFrames);
        const double captured = kStart + double(i * kFrames) / CWCaptureTimeline::kRate;
        timeline.observe(rtp, captured + (i % 8 == 3 ? 0.0 : 0.003), kFrames);
        if (i < 8)
            continue; // until the first stamp on time
        const double off = std::fabs(timeline.timeOf(rtp) - captured);
        if (off > worst) {
            worst = off;
            worstAt = i;
        }
    }
    EXPECT_LT(worst, 1e-6) << "seconds off the capture times, at " << double(worstAt * kFrames) / CWCaptureTimeline::kRate / 3600
                           << " h";
}
