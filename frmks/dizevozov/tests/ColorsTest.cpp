// The named colours: every value, every alias following its colour, and their registration.

#include "dizevozov/SVColors.h"

#include "dadodez/DadodezInfo.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Holds the function rather than its result, so the tests can call it for the value and also
// compare which function is listed.
struct Expected {
    const char *name;
    QColor (*color)();
    int red, green, blue;
};

// All three tests read this table, and its length must match SVNamedColors(), so a new colour
// needs a row here as well. Colours that share a value still spell out their numbers, as
// SVColorMetersActive and SVColorAccentDarkMode do with 55, 191, 231; a change to either one then
// fails under its own name.
const Expected kColors[] = {
    {"SVColorAccentLightMode", SVColorAccentLightMode, 5, 113, 163},
    {"SVColorAccentDarkMode", SVColorAccentDarkMode, 55, 191, 231},
    {"SVColorEffects", SVColorEffects, 217, 246, 255},
    {"SVColorEffectsBackground", SVColorEffectsBackground, 205, 231, 239},
    {"SVColorMetersBackground", SVColorMetersBackground, 5, 113, 163},
    {"SVColorMetersActive", SVColorMetersActive, 55, 191, 231},
    {"SVColorMetersIdle", SVColorMetersIdle, 132, 146, 152},
    {"SVColorPressedText", SVColorPressedText, 229, 229, 229},
    {"SVColorSpeakerBackground", SVColorSpeakerBackground, 217, 246, 255},
    {"SVColorSpeakerDivider", SVColorSpeakerDivider, 175, 196, 203},
    {"SVColorSpeakerHeaderBackground", SVColorSpeakerHeaderBackground, 217, 246, 255},
    {"SVColorSpeakerHeaderTitle", SVColorSpeakerHeaderTitle, 5, 113, 163},
    {"SVColorWindowBackground", SVColorWindowBackground, 5, 113, 163},
    {"SVSColorWindowBackground", SVSColorWindowBackground, 34, 57, 64},
    {"SVSColorArtworkBackground", SVSColorArtworkBackground, 17, 35, 41},
    {"SVSColorWindowDivider", SVSColorWindowDivider, 54, 76, 82},
    {"SVSColorWindowTopLine", SVSColorWindowTopLine, 132, 146, 152},
    {"SVSColorMetersBackground", SVSColorMetersBackground, 34, 57, 64},
    {"SVSColorReceiveButtonTitleDisabled", SVSColorReceiveButtonTitleDisabled, 132, 146, 152},
    {"SVSColorRemoteSpeakerBackground", SVSColorRemoteSpeakerBackground, 16, 35, 41},
    {"SVSColorSpeakerDivider", SVSColorSpeakerDivider, 34, 57, 64},
    {"SVSColorSpeakerHeaderBackground", SVSColorSpeakerHeaderBackground, 16, 35, 41},
    {"SVSColorSpeakerHeaderTitle", SVSColorSpeakerHeaderTitle, 132, 146, 152},
    {"SVSColorIdleText", SVSColorIdleText, 132, 146, 152},
};

} // namespace

TEST(SVColors, EachNamedColourIsItsOpaqueSRGBValue)
{
    for (const Expected &expected : kColors) {
        SCOPED_TRACE(expected.name);
        const QColor color = expected.color();
        // Equal only to its own RGB form in the same colour model: not an extended or other model.
        EXPECT_EQ(color, color.toRgb());
        EXPECT_EQ(color.red(), expected.red);
        EXPECT_EQ(color.green(), expected.green);
        EXPECT_EQ(color.blue(), expected.blue);
        EXPECT_EQ(color.alpha(), 255);
    }
}

TEST(SVColors, TheListHoldsEveryColourOnceUnderItsOwnName)
{
    std::set<std::string> listed;
    // insert() reports false for a name already in the set, so a duplicate fails here by name.
    for (const SVNamedColor &named : SVNamedColors())
        EXPECT_TRUE(listed.insert(named.name).second) << named.name;
    // Equal sizes, together with each expected name being found below, mean the two lists hold the
    // same names, with none missing and none extra.
    ASSERT_EQ(listed.size(), std::size(kColors));
    for (const Expected &expected : kColors) {
        SCOPED_TRACE(expected.name);
        ASSERT_TRUE(listed.count(expected.name));
        // Compares the functions, not their colours: two entries with the same value, such as the
        // meter and window backgrounds, would otherwise pass when swapped.
        for (const SVNamedColor &named : SVNamedColors())
            if (std::string(named.name) == expected.name)
                EXPECT_EQ(named.color, expected.color);
    }
}

TEST(SVColors, LoadInfoColorsRegistersEachColourAsTheStyleOfItsName)
{
    // Has to come before loadInfoColors(), in a process where nothing has registered the colours
    // yet; it shows that the lookups below succeed because of that call.
    EXPECT_FALSE(DadodezInfo::colorForStyle(QStringLiteral("SVColorWindowBackground")).isValid());
    loadInfoColors();
    for (const Expected &expected : kColors) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(DadodezInfo::colorForStyle(QString::fromLatin1(expected.name)),
                  QColor::fromRgb(expected.red, expected.green, expected.blue));
    }
    // An unknown name still gives an invalid colour after loading, not some default.
    EXPECT_FALSE(DadodezInfo::colorForStyle(QStringLiteral("SVColorNoSuchColour")).isValid());
}
