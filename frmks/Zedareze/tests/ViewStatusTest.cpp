// The effect container's status line (which text, when shown), when the spinner may start, when
// the generic view stands in, the font size the line fits at and where spinner and line go.

#include "Views/KSAUViewStatus.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

/// Ten points of width and 1.2 of height per point of size, plus `extra` width.
KSAUViewStatus::TextMeasure linear(double extra = 0)
{
    return [extra](double size) { return QSizeF(10 * size + extra, 1.2 * size); };
}

} // namespace

TEST(ViewStatusTest, WhichLineShowsWhen)
{
    struct Row
    {
        bool validOnDisk, enabled, inProcess, invalidated, viewShown;
        const QString &text;
        bool visible;
    };
    const Row rows[] = {
        // Missing wins over disabled, and shows whatever else holds.
        {false, false, true, false, true, KSAUViewStatus::missingText, true},
        {false, true, false, true, false, KSAUViewStatus::missingText, true},
        {true, false, true, false, true, KSAUViewStatus::disabledText, true},
        {true, false, false, false, false, KSAUViewStatus::disabledText, true},
        // A usable unit: the line shows only for a lost host service with nothing shown.
        {true, true, false, true, false, KSAUViewStatus::restartingText, true},
        {true, true, false, true, true, KSAUViewStatus::restartingText, false},
        {true, true, false, false, false, KSAUViewStatus::restartingText, false},
        {true, true, true, true, false, KSAUViewStatus::restartingText, false},
        {true, true, true, false, true, KSAUViewStatus::restartingText, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.validOnDisk << row.enabled << row.inProcess << row.invalidated << row.viewShown);
        EXPECT_EQ(KSAUViewStatus::statusText(row.validOnDisk, row.enabled), row.text);
        EXPECT_EQ(KSAUViewStatus::statusVisible(row.validOnDisk, row.enabled, row.inProcess, row.invalidated, row.viewShown),
                  row.visible);
    }
    EXPECT_EQ(KSAUViewStatus::missingText, QStringLiteral("⚠️ Audio Component Missing"));
    EXPECT_EQ(KSAUViewStatus::disabledText, QStringLiteral("⚠️ Audio Component Disabled"));
    EXPECT_EQ(KSAUViewStatus::restartingText, QStringLiteral("Hosting Service Restarting ..."));
}

TEST(ViewStatusTest, SpinnerAndGenericViewDecisions)
{
    for (int bits = 0; bits < 8; ++bits) {
        const bool valid = bits & 1, enabled = bits & 2, error = bits & 4;
        EXPECT_EQ(KSAUViewStatus::spinnerMayStart(valid, enabled, error), valid && enabled && !error) << bits;
    }
    struct Row
    {
        bool hasCustomView, preferGeneric, loadingFailed, preferForVoiceOver, voiceOver;
        bool generic;
    };
    const Row rows[] = {
        {true, false, false, true, false, false},  // the unit's own view
        {false, false, false, false, false, true}, // it has none
        {true, true, false, false, false, true},
        {true, false, true, false, false, true},
        {true, false, false, true, true, true},     // VoiceOver on, and generic preferred for it
        {true, false, false, false, true, false},   // VoiceOver on, no such preference
    };
    for (const Row &row : rows)
        EXPECT_EQ(KSAUViewStatus::_displayGeneric(row.hasCustomView, row.preferGeneric, row.loadingFailed,
                                                  row.preferForVoiceOver, row.voiceOver),
                  row.generic)
            << row.hasCustomView << row.preferGeneric << row.loadingFailed << row.preferForVoiceOver << row.voiceOver;
}

TEST(ViewStatusTest, TheLineShrinksByHalfPointsToFitButNotBelowEleven)
{
    struct Row
    {
        double boundsWidth;
        bool spinner;
        double extraWidth;
        double fontSize, statusWidth;
    };
    const Row rows[] = {
        {232, false, 0, 18, 180},     // 200 available: fits at once
        {200, false, 0, 16.5, 165},   // 168 available
        {232, true, 0, 17.5, 175},    // 200 less a 16-point spinner and the 8-point gap
        {212, false, 0.2, 17.5, 175.2}, // 180.2 at 18 rounds up to 181 > 180; the width to 176
        {100, false, 0, 11, 68},      // never fits: 11, cut to the 68 available
        {20, false, 0, 11, 0},        // nothing available at all
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.boundsWidth << (row.spinner ? " with spinner" : ""));
        const KSAUViewStatus::Layout layout = KSAUViewStatus::layout(QRectF(0, 0, row.boundsWidth, 300), row.spinner,
                                                                     QSizeF(16, 16), true, false, linear(row.extraWidth));
        EXPECT_EQ(layout.fontSize, row.fontSize);
        EXPECT_EQ(layout.statusFrame.width(), std::ceil(row.statusWidth));
    }
}

TEST(ViewStatusTest, SpinnerAndLineAreCentredInTheirRectangles)
{
    struct Row
    {
        const char *name;
        double width;
        bool spinner, status, generic;
        QRectF spinnerFrame, statusFrame;
    };
    // 400 x 300: the overlay and status rectangles run from 18 to 282 (middle 150); over a generic
    // view with its line showing the overlay runs from 84 (middle 183). The line at 18 points is
    // 180 x 22 (21.6 rounded up).
    const Row rows[] = {
        {"both in one row", 400, true, true, false, QRectF(98, 142, 16, 16), QRectF(122, 139, 180, 22)},
        {"spinner alone", 400, true, false, false, QRectF(192, 142, 16, 16), QRectF()},
        {"line alone", 400, false, true, false, QRectF(), QRectF(110, 139, 180, 22)},
        {"both over a generic view", 400, true, true, true, QRectF(98, 175, 16, 16), QRectF(122, 172, 180, 22)},
        {"line alone over a generic view keeps the status rectangle", 400, false, true, true, QRectF(),
         QRectF(110, 139, 180, 22)},
        {"spinner alone over a generic view: no line, no deeper overlay", 400, true, false, true, QRectF(192, 142, 16, 16),
         QRectF()},
        {"origins rounded to whole points", 401, true, false, false, QRectF(193, 142, 16, 16), QRectF()},
        {"nothing shown", 400, false, false, false, QRectF(), QRectF()},
    };
    for (const Row &row : rows) {
        const KSAUViewStatus::Layout layout =
            KSAUViewStatus::layout(QRectF(0, 0, row.width, 300), row.spinner, QSizeF(16, 16), row.status, row.generic, linear());
        EXPECT_EQ(layout.spinnerFrame, row.spinnerFrame) << row.name;
        EXPECT_EQ(layout.statusFrame, row.statusFrame) << row.name;
    }
}

TEST(ViewStatusTest, TheSystemFontShrinksToTheLargestSizeThatFits)
{
    const KSAUViewStatus::TextMeasure measure = KSAUViewStatus::systemBoldMeasure(KSAUViewStatus::missingText);
    const double full = std::ceil(measure(18).width());
    ASSERT_GT(full, 0);
    EXPECT_GT(measure(18).width(), measure(11).width());

    const double available = std::floor(full * 0.8);
    const double size = KSAUViewStatus::fittingFontSize(available, measure);
    EXPECT_LT(size, 18);
    EXPECT_GE(size, 11);
    EXPECT_EQ(std::fmod(size, 0.5), 0);
    EXPECT_LE(std::ceil(measure(size).width()), available);
    EXPECT_GT(std::ceil(measure(size + 0.5).width()), available);
    EXPECT_EQ(KSAUViewStatus::fittingFontSize(full, measure), 18);
}
