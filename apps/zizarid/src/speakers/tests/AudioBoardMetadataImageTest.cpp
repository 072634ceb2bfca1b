// The provider's screen image: drawn with the source icon in the bottom right corner and kept
// for five seconds of the audio clock, here a clock the test moves.

#include "speakers/CWAudioBoardMetadata.h"

#include <QPixmap>

#include <gtest/gtest.h>

namespace {

// Whether an image came from the cache is told by cacheKey(): copies of one QImage share the key,
// while a newly drawn image gets another, so no pixels need comparing in the steps.
TEST(AudioBoardMetadataImageTest, TheImageIsCachedForFiveSecondsOfTheClock)
{
    double now = 1000.0;
    // The lambda holds now by reference, so assigning to now moves the provider's clock.
    CWAudioBoardMetadata provider([&] { return now; });
    QPixmap green(128, 128);
    green.fill(Qt::green);
    provider.setMetadataFromTarget({std::make_shared<int>(0), QIcon(green), QStringLiteral("App"), QString(), QString(), QString()});

    const QImage first = provider.speakerMetadataImage();
    ASSERT_EQ(first.size(), QSize(512, 512));
    // The icon fills the 128-point square of the bottom right corner, and nothing else of it.
    EXPECT_EQ(first.pixelColor(384 + 64, 384 + 64), QColor(Qt::green));
    // The square spans 512 - 128 = 384 to 511 on both axes, so this is its last pixel and (383,
    // 383) lies just outside it.
    EXPECT_EQ(first.pixelColor(511, 511), QColor(Qt::green));
    EXPECT_NE(first.pixelColor(383, 383), QColor(Qt::green));
    EXPECT_NE(first.pixelColor(64, 448), QColor(Qt::green));

    const QImage stored(16, 16, QImage::Format_ARGB32);
    // The steps share one provider and build on the cache left by the step before, so their order
    // and times belong together.
    struct Step {
        const char *what;
        double at;
        std::function<void()> before;
        enum { Same, New, Stored } expect;
    } steps[] = {
        {"at once", 1000.0, nullptr, Step::Same},
        {"just under five seconds", 1004.999, nullptr, Step::Same},
        {"five seconds on", 1005.0, nullptr, Step::New},
        {"a set image is returned", 1006.0, [&] { provider.setScreenImage(stored); }, Step::Stored},
        {"and kept from when it was set", 1010.9, nullptr, Step::Stored},
        {"then drawn anew", 1011.0, nullptr, Step::New},
        {"a null image drops the cache", 1011.5, [&] { provider.setScreenImage(QImage()); }, Step::New},
        {"a source change drops it too", 1012.0, [&] {
             // Only half a second after the redraw at 1011.5, so age can't account for the new
             // image.
             provider.setMetadataFromTarget({std::make_shared<int>(0), QIcon(green), QStringLiteral("Other"), QString(), QString(), QString()});
         }, Step::New},
    };
    qint64 last = first.cacheKey();
    for (const Step &step : steps) {
        // The clock moves before the action, so the image set at 1006.0 lasts until 1011.0. The
        // one drawn at 1005.0 would have run out at 1010.0, before the check at 1010.9.
        now = step.at;
        if (step.before)
            step.before();
        const QImage image = provider.speakerMetadataImage();
        switch (step.expect) {
        case Step::Same:
            EXPECT_EQ(image.cacheKey(), last) << step.what;
            break;
        case Step::New:
            EXPECT_NE(image.cacheKey(), last) << step.what;
            EXPECT_NE(image.cacheKey(), stored.cacheKey()) << step.what;
            EXPECT_EQ(image.size(), QSize(512, 512)) << step.what;
            break;
        case Step::Stored:
            EXPECT_EQ(image.cacheKey(), stored.cacheKey()) << step.what;
            break;
        }
        last = image.cacheKey();
    }
}

} // namespace
