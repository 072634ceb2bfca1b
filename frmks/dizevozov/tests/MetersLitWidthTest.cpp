// The meter's lit width: whole bars only, nothing near silence, everything near full scale.

#include "dizevozov/SVMetersView.h"

#include <gtest/gtest.h>

TEST(SVMetersLitWidth, LightsOnlyWholeBars)
{
    struct Case {
        float level;
        double width;
        double lit;
    };
    const Case cases[] = {
        // Near silence nothing lights; a negative level from a broken source neither.
        {0.0f, 100, 0},
        {0.01f, 100, 0},
        {0.02f, 100, 0},
        {-0.5f, 100, 0},
        // Just above the floor: 2.1 points is the first bar, lit.
        {0.021f, 100, 2},
        // w - floor(w / 5) * 5 under 1.5 rounds down to the last whole bar, else the next bar lights.
        {0.5f, 100, 50},
        {0.51f, 100, 50},
        {0.514f, 100, 50},
        {0.516f, 100, 52},
        {0.52f, 100, 52},
        {0.54f, 100, 52},
        {0.55f, 100, 55},
        {0.97f, 100, 97},
        // Near full scale the whole width lights, not the last whole bar.
        {0.98f, 100, 100},
        {1.0f, 100, 100},
        {0.98f, 83, 83},
        // Other widths follow the same bars.
        // A remainder of exactly 1.5 points lights the bar.
        {0.5f, 83, 42},
        {0.48f, 83, 37},
        {0.25f, 200, 50},
        {0.26f, 200, 52},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " width " << c.width);
        EXPECT_DOUBLE_EQ(SVMetersView::litWidth(c.level, c.width), c.lit);
    }
}
