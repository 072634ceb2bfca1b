// The system volume monitor against the test environment's sound server: each change made with
// the server's own tool gives one notification with the right effective volume.

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "foundation/NotificationCenter.h"
#include "speakers/CWSystemVolume.h"
#include "support/PulseTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pulsetest;

namespace {

class SystemVolumeTest : public PulseTest
{
};

TEST_F(SystemVolumeTest, VolumeMuteAndDefaultSinkChangesEachGiveOneNotification)
{
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    const QString a = privateSink(QStringLiteral("zz_sysvol_a"));
    const QString b = privateSink(QStringLiteral("zz_sysvol_b"));
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), b, QStringLiteral("30%")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), a, QStringLiteral("100%")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-mute"), a, QStringLiteral("0")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), a}));
    const auto near = [](float x, float y) { return std::fabs(x - y) < 0.01f; };
    // The default change was the last thing done: once it is seen, so is everything before it.
    ASSERT_TRUE(testenv::waitUntil([&] {
        const auto da = center.deviceWithUID(a, false), db = center.deviceWithUID(b, false);
        return da && db && center.defaultOutputDevice() == da && near(da->volume(), 1.0f) && near(db->volume(), 0.3f);
    }, std::chrono::seconds(20)));

    CWSystemVolume &monitor = CWSystemVolume::sharedController();
    ASSERT_TRUE(monitor.hasVolume());
    EXPECT_NEAR(monitor.effectiveVolume(), 1.0f, 0.01f);
    std::vector<float> effective;
    NotificationObserver observer;
    observer.observe(CWSystemEffectiveVolumeChangedNotification, monitor.notificationObject(),
                     [&](const Notification &) { effective.push_back(monitor.effectiveVolume()); });
    const auto waitForCount = [&](size_t n) { return testenv::waitUntil([&] { return effective.size() >= n; }, std::chrono::seconds(20)); };

    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), a, QStringLiteral("50%")}));
    ASSERT_TRUE(waitForCount(1));
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-mute"), a, QStringLiteral("1")}));
    ASSERT_TRUE(waitForCount(2));
    EXPECT_TRUE(monitor.isMuted());
    EXPECT_NEAR(monitor.volume(), 0.5f, 0.01f);
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), b}));
    ASSERT_TRUE(waitForCount(3));
    // A sink that is no longer the default says nothing; the new default does.
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), a, QStringLiteral("70%")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), b, QStringLiteral("40%")}));
    ASSERT_TRUE(waitForCount(4));
    // Everything before the last change has been delivered by now: exactly one each.
    const std::vector<float> expected{0.5f, 0.0f, 0.3f, 0.4f};
    ASSERT_EQ(effective.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(effective[i], expected[i], 0.01f) << "notification " << i;
    EXPECT_FALSE(monitor.isMuted());
}

} // namespace
