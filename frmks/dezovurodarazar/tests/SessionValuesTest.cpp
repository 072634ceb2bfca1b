// What a session makes of what its sender says: the name shown for a sender, the playback volume
// a "volume" parameter gives (only finite numbers count), and the decibels answered for it.
#include "dezovurodarazar/SVSConnection.h"

#include <gtest/gtest.h>

#include <cmath>

// Checks three static conversions of SVSConnection without a connection: client strings to a shown
// name, a volume parameter to a playback volume, and that volume back to decibels. Each test runs
// a table of inputs and expected results.
TEST(SVSConnectionValues, SenderNames)
{
    struct Case { const char *appleClientName; const char *userAgent; const char *name; };
    const Case cases[] = {
        {"Apple TV", "AirPlay/380.4", "Apple TV"},
        {"apple tv", "", "Apple TV"},
        {"", "", "AirPlay Sender"},
        {"Living room", "", "AirPlay Sender"},
        {"", "iTunes/12.9 (Macintosh; OS X 10.15)", "iTunes"},
        {"", "ITUNES/4.6", "iTunes"},
        {"", "zizarid/1.0", "Zizarid"},
        {"", "Radium/2.1", "Radium"},
        {"", "Radium Pro 3", "Radium"},
        {"", "RADIUM something/1", "Radium"},
        {"", "Radiumx/1", "Radiumx"},
        {"", "PulseAudio RAOP", "PulseAudio RAOP"},
        {"", "AirPlay/380.4", "AirPlay"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userAgent);
        EXPECT_EQ(SVSConnection::senderNameForClient(QString::fromUtf8(c.appleClientName), QString::fromUtf8(c.userAgent)),
                  QString::fromUtf8(c.name));
    }
}

TEST(SVSConnectionValues, VolumeParameterTakesOnlyFiniteNumbers)
{
    struct Case { const char *value; std::optional<float> volume; };
    // From -30 to 0 the result is 1 + value / 30, so -7.5 gives 0.75; values outside are clamped,
    // so -144 gives 0 and 3 gives 1. The whole text must be a number: -15dB is refused.
    const Case cases[] = {
        {"-144", 0.0f}, {"-144.000000", 0.0f}, {"-30", 0.0f}, {"-15", 0.5f}, {"-15.000000", 0.5f}, {"-7.5", 0.75f},
        {"0", 1.0f}, {"3", 1.0f}, {"-0", 1.0f},
        {"nan", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt}, {"-inf", std::nullopt},
        {"1e999", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {"-15dB", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<float> volume = SVSConnection::playbackVolumeForParameterValue(QString::fromUtf8(c.value));
        // Asserted first, so that both optionals hold a value when they are dereferenced below.
        ASSERT_EQ(volume.has_value(), c.volume.has_value());
        if (volume) {
            EXPECT_FLOAT_EQ(*volume, *c.volume);
        }
    }
}

TEST(SVSConnectionValues, VolumeAnsweredInDecibels)
{
    struct Case { float volume; double decibels; };
    // The way back is (volume - 1) * 30, so 0.01 gives -29.7. Volumes above 1 answer 0, and 0.009
    // already answers -144, as do zero and negative ones.
    const Case cases[] = {{1.5f, 0.0}, {1.0f, 0.0}, {0.5f, -15.0}, {0.01f, -29.7}, {0.009f, -144.0}, {0.0f, -144.0}, {-1.0f, -144.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_NEAR(SVSConnection::parameterValueForPlaybackVolume(c.volume), c.decibels, 1e-4);
    }
}
