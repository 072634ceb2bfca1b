// The local playback device chosen from the sound server's devices. These tests change the
// server's default sink, so they take turns with the other audio tests (PulseTest's lock).

#include "shell/CWAudioDeviceCatalog.h"
#include "shell/CWPreferences.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "foundation/UserDefaults.h"
#include "support/PulseTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace pulsetest;

namespace {

int gSuite = 0;

class AudioDeviceCatalogTest : public PulseTest
{
protected:
    QString suite = QStringLiteral("com.rizudoza.zizarid.catalog-test-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(++gSuite);
    UserDefaults defaults{suite};

    void TearDown() override
    {
        defaults.removePersistentDomainForName(suite);
        PulseTest::TearDown();
    }

    LMKAudioDeviceCenter &center() { return LMKAudioDeviceCenter::sharedCenter(); }

    std::shared_ptr<LMKAudioDevice> waitForDevice(const QString &uid)
    {
        std::shared_ptr<LMKAudioDevice> device;
        testenv::waitUntil([&] { return (device = center().deviceWithUID(uid, false)) != nullptr; });
        return device;
    }

    /// Makes `uid` the server's default and waits until the centre has heard of it.
    bool makeDefault(const QString &uid)
    {
        if (!pactl({QStringLiteral("set-default-sink"), uid}))
            return false;
        return testenv::waitUntil([&] {
            const auto device = center().defaultOutputDevice();
            return device && device->deviceUID() == uid;
        });
    }

    /// Preferences over this test's own domain, choosing from the server's devices.
    std::unique_ptr<CWPreferences> preferences()
    {
        auto prefs = std::make_unique<CWPreferences>(defaults);
        prefs->setOutputDeviceCatalog(std::make_shared<CWAudioDeviceCatalog>());
        return prefs;
    }

    /// A null sink of this test's own with the given properties; answers its module.
    int loadSink(const QString &name, const QString &properties)
    {
        return load(QStringLiteral("module-null-sink"),
                    {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("sink_properties='%1'").arg(properties)});
    }

    QVariant stored() const
    {
        return UserDefaults(suite).persistentDomainForName(suite).value(QStringLiteral("localPlaybackDeviceArchive"));
    }
};

TEST_F(AudioDeviceCatalogTest, TheDefaultSinkIsChosenAndStored)
{
    auto main = waitForDevice(mainSink);
    ASSERT_TRUE(main) << "the centre does not see the test sink";
    ASSERT_TRUE(makeDefault(mainSink));

    const auto record = CWAudioDeviceCatalog().defaultOutputDevice();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->uniqueID, mainSink);
    EXPECT_FALSE(record->isBluetooth);
    EXPECT_FALSE(record->isAirPlay);
    EXPECT_TRUE(record->isConnected);

    auto prefs = preferences();
    const QVariant archive = prefs->localPlaybackDeviceArchive();
    ASSERT_TRUE(archive.isValid());
    EXPECT_EQ(center().deviceWithArchive(archive), main);
    EXPECT_EQ(stored(), archive) << "the choice is stored";

    // Stored once, it stays when the default moves.
    ASSERT_TRUE(makeDefault(auxSink));
    EXPECT_EQ(prefs->localPlaybackDeviceArchive(), archive);
}

TEST_F(AudioDeviceCatalogTest, TheSharedPreferencesChooseFromTheServersDevices)
{
    ASSERT_TRUE(waitForDevice(mainSink));
    ASSERT_TRUE(makeDefault(mainSink));
    CWPreferences &shared = CWPreferences::sharedPrefs();
    const QVariant before = shared.defaults().objectForKey(QStringLiteral("localPlaybackDeviceArchive"));
    shared.setLocalPlaybackDeviceArchive(QVariant());
    const QVariant archive = shared.localPlaybackDeviceArchive();
    const auto device = center().deviceWithArchive(archive);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceUID(), mainSink);
    shared.setLocalPlaybackDeviceArchive(before);
}

// When the default is a wireless device, the first connected hardware device that is neither
// Bluetooth nor AirPlay is taken; the test's software sinks do not count as built in.
TEST_F(AudioDeviceCatalogTest, AWirelessDefaultGivesWayToABuiltInDevice)
{
    struct Case
    {
        const char *name;
        const char *base;
        const char *properties;
        bool builtInPresent;
    };
    const Case cases[] = {
        {"Bluetooth default", "fake_bt", "device.bus=bluetooth device.description=FakeBT device.class=sound", true},
        {"AirPlay default", "raop_output.fake", "device.description=FakeAirPlay", true},
        {"Bluetooth default, no built-in device", "fake_bt_alone", "device.bus=bluetooth device.description=FakeBT", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> modules;
        const QString wireless = QStringLiteral("%1_%2").arg(QLatin1String(c.base)).arg(QCoreApplication::applicationPid());
        modules.push_back(loadSink(wireless, QString::fromLatin1(c.properties)));
        QString builtIn;
        if (c.builtInPresent) {
            builtIn = QStringLiteral("fake_speakers_%1").arg(QCoreApplication::applicationPid());
            modules.push_back(loadSink(builtIn, QStringLiteral("device.class=sound device.description=FakeSpeakers")));
        }
        ASSERT_TRUE(waitForDevice(wireless));
        if (!builtIn.isEmpty()) {
            ASSERT_TRUE(waitForDevice(builtIn));
        }
        ASSERT_TRUE(makeDefault(wireless));

        const auto record = CWAudioDeviceCatalog().defaultOutputDevice();
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->isBluetooth || record->isAirPlay);
        EXPECT_FALSE(record->isBuiltIn);

        auto prefs = preferences();
        const QVariant archive = prefs->localPlaybackDeviceArchive();
        if (builtIn.isEmpty()) {
            EXPECT_FALSE(archive.isValid()) << "only software sinks and a wireless one are left";
            EXPECT_FALSE(stored().isValid()) << "nothing is stored";
        } else {
            const auto chosen = center().deviceWithArchive(archive);
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->deviceUID(), builtIn);
            EXPECT_EQ(stored(), archive);
        }

        // Put the server back for the next case (the fixture does it after the last one too).
        ASSERT_TRUE(makeDefault(mainSink));
        for (int module : modules)
            unload(module);
        ASSERT_FALSE(defaults.removeObjectForKey(QStringLiteral("localPlaybackDeviceArchive")));
    }
}

} // namespace
