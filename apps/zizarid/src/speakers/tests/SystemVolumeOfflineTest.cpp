// The system volume monitor over offline devices: a default device without a volume control (it
// reads as its own level), and no default device at all (no volume).

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/NotificationCenter.h"
#include "speakers/CWSystemVolume.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemVolumeOfflineTest, ADeviceWithoutVolumeControlReadsAsItsOwnLevelAndNoDeviceAsNone)
{
    const auto backend = LMKFileAudioBackend::install();
    LMKFileAudioBackend::DeviceDescription speakers;
    speakers.uid = QStringLiteral("speakers");
    speakers.name = speakers.uid;
    speakers.volume = 0.8f;
    LMKFileAudioBackend::DeviceDescription fixed = speakers;
    fixed.uid = QStringLiteral("fixed");
    fixed.hasVolume = false;
    backend->addDevice(speakers);
    backend->addDevice(fixed);
    backend->setDefaultDevice(speakers.uid, false);
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    ASSERT_TRUE(testenv::waitUntil([&] { return center.defaultOutputDevice() && center.defaultOutputDevice()->deviceUID() == speakers.uid; }));

    CWSystemVolume &monitor = CWSystemVolume::sharedController();
    int notifications = 0;
    NotificationObserver observer;
    observer.observe(CWSystemEffectiveVolumeChangedNotification, monitor.notificationObject(), [&](const Notification &) { ++notifications; });
    struct Step {
        const char *what;
        std::function<void()> change;
        int posts;
        size_t outputs; // output devices once the change is seen
        bool hasVolume;
        float volume;
        bool muted;
        float effective;
    } steps[] = {
        {"at first", [] {}, 0, 2, true, 0.8f, false, 0.8f},
        {"volume", [&] { backend->updateDevice(speakers.uid, false, [](auto &d) { d.volume = 0.25f; }); }, 1, 2, true, 0.25f, false, 0.25f},
        {"mute", [&] { backend->updateDevice(speakers.uid, false, [](auto &d) { d.muted = true; }); }, 1, 2, true, 0.25f, true, 0.0f},
        // A device without a volume control plays at its own level: that is its volume.
        {"a default without volume", [&] { backend->setDefaultDevice(fixed.uid, false); }, 1, 2, false, 0.8f, false, 0.8f},
        {"back to one with volume", [&] { backend->setDefaultDevice(speakers.uid, false); }, 1, 2, true, 0.25f, true, 0.0f},
        {"a device that is not the default goes", [&] { backend->removeDevice(fixed.uid, false); }, 0, 1, true, 0.25f, true, 0.0f},
        {"no output device at all", [&] { backend->removeDevice(speakers.uid, false); }, 1, 0, false, 0.0f, false, 0.0f},
    };
    int expected = 0;
    for (const Step &step : steps) {
        step.change();
        expected += step.posts;
        // Every change is seen once the centre has it: settle on the device list, then count.
        ASSERT_TRUE(testenv::waitUntil([&] { return notifications >= expected && center.connectedOutputDevices().size() == step.outputs; }))
            << step.what;
        EXPECT_EQ(notifications, expected) << step.what;
        EXPECT_EQ(monitor.hasVolume(), step.hasVolume) << step.what;
        EXPECT_NEAR(monitor.volume(), step.volume, 1e-6) << step.what;
        EXPECT_EQ(monitor.isMuted(), step.muted) << step.what;
        EXPECT_NEAR(monitor.effectiveVolume(), step.effective, 1e-6) << step.what;
    }
    EXPECT_EQ(notifications, expected);
}

} // namespace
