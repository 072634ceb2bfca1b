/*
 * Checks the volume conversions and the number parser as plain functions, one table of cases per
 * test, with no receiver or session involved. Each failure prints its input, so a broken row can
 * be told from the others.
 */
#include "engine/CWRemoteSpeakerVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(CWRemoteSpeakerVolume, VolumeBecomesDecibelText)
{
    // Volume maps linearly, so 0.5 gives (0.5 - 1) * 30 = -15. At 0.005 the text drops to the
    // floor instead of -29.85. Muting forces the floor at any volume, and minus145 only chooses
    // which floor.
    const struct
    {
        float volume;
        bool muted;
        bool minus145;
        const char *text;
    } cases[] = {
        {1.0f, false, false, "0.000000"},       {1.5f, false, false, "0.000000"},
        {0.5f, false, false, "-15.000000"},     {0.01f, false, false, "-29.700001"}, // single precision
        {0.005f, false, false, "-144.000000"},
        {0.0f, false, false, "-144.000000"},    {0.005f, false, true, "-145.000000"},
        {0.5f, true, false, "-144.000000"},     {1.0f, true, true, "-145.000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CWRemoteSpeakerVolumeText(c.volume, c.muted, c.minus145), QLatin1String(c.text))
            << c.volume << " muted " << c.muted;
}

TEST(CWRemoteSpeakerVolume, DecibelsFromTheReceiverBecomeVolume)
{
    // The way back is 1 + decibels / 30, held to 0..1: -7.5 gives 0.75, 3 gives 1 and -40 gives 0.
    const struct
    {
        float decibels;
        float volume;
    } cases[] = {{-15.0f, 0.5f}, {0.0f, 1.0f}, {3.0f, 1.0f}, {-30.0f, 0.0f}, {-40.0f, 0.0f},
                 {-144.0f, 0.0f}, {-7.5f, 0.75f}};
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(CWRemoteSpeakerVolumeForDecibels(c.decibels), c.volume) << c.decibels;
}

TEST(CWRemoteSpeakerVolume, ReceiverNumbersAreParsedAndRangeChecked)
{
    // Both bounds are inclusive, and apart from surrounding spaces the whole text must be one
    // finite decimal number.
    const struct
    {
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {"-15", -15.0},
        {" -15.000000 ", -15.0},
        {"0", 0.0},
        {"-144", -144.0},
        {"-1.5e1", -15.0},
        {"-144.5", std::nullopt}, // below the range
        {"3", std::nullopt},      // above it
        {"", std::nullopt},
        {"nan", std::nullopt},
        {"-inf", std::nullopt},
        {"-15\r\nX-Injected: 1", std::nullopt},
        {"-15; volume: 0", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CWParseReceiverNumber(QString::fromUtf8(c.text), -144.0, 0.0), c.value) << c.text;
}
