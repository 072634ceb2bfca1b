// The effects patch: its stored forms old and new, the one-time move of older equaliser presets,
// the window's readouts and key paths, and what the chain does to sound.

#include "AudioTestFixture.h"
#include "EffectsTestSupport.h"

#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"

#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"

#include <QCoreApplication>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace {

using Bands = std::array<float, 10>;

// A count other than ten builds a list of the wrong length on purpose: nine drops the last band,
// eleven adds a 1.0. The i < 10 test keeps the read inside the array.
QVariantList bandList(const Bands &bands, int count = 10)
{
    QVariantList list;
    for (int i = 0; i < count; ++i)
        list.append(double(i < 10 ? bands[i] : 1.0f));
    return list;
}

// Returns an array so that all ten bands compare in one exact ==.
Bands bandsOf(const LMEqualizer10Node &equalizer)
{
    Bands bands{};
    for (int i = 0; i < 10; ++i)
        bands[i] = equalizer.gainForBand(i);
    return bands;
}

const Bands kFlat{};
// Every band has its own value, so a shifted or reversed list would show. kDown is the negative of
// this one, which tells the two sources apart when both are given.
const Bands kRamp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const Bands kDown{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10};

/// Warnings written while it lives.
class WarningCapture
{
public:
    // Qt takes a plain function as its handler, so the lambda captures nothing and reaches the
    // list through a static pointer. That allows one capture at a time. Messages are not passed on
    // to the previous handler while it lives.
    WarningCapture()
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg && s_lines)
                s_lines->append(text);
        });
    }
    ~WarningCapture()
    {
        // The previous handler goes back first and the pointer is cleared after, so no message
        // finds this handler with a list that is gone.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    const QStringList &lines() const { return m_lines; }

private:
    static inline QStringList *s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

class EffectsPatchTest : public ::testing::Test
{
protected:
    // Each call makes a new patch over the same preferences and presets list, so what one patch
    // moves or clears is seen by the next, as after a restart.
    std::unique_ptr<CWAudioEffectsPatch> patch(const QVariant &plist)
    {
        return std::make_unique<CWAudioEffectsPatch>(plist, preferences, *presets);
    }

    std::shared_ptr<GEPresetsGroup> equalizerGroup() { return presets->presetsGroupForKey(LMEqualizer10NodePresets::kGroupName); }

    EffectsSettings settings;
    // A reference into settings, which therefore has to be declared above it.
    CWPreferences &preferences = settings.preferences;
    std::shared_ptr<GEPresetsList> &presets = settings.presets;
};

TEST_F(EffectsPatchTest, ReadsStoredFormsOldAndNew)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        QVariant plist;
        float balance;
        float gain;
        Bands bands;
    };
    // The older balance runs from 0 to 1 and is read from the last parameter: {0.1, 0.75} gives
    // 0.75 * 2 - 1 = 0.5, where the first would give -0.8. Likewise 0.505 gives 0.01, which snaps
    // to the centre, and 4.0 gives 7, which is clamped to 1. A band list of the wrong length is
    // dropped whole, not cut or padded.
    const Case cases[] = {
        {"nothing", QVariant(), 0.0f, 1.0f, kFlat},
        {"not a dictionary", QVariantList{1, 2}, 0.0f, 1.0f, kFlat},
        {"balance near centre is centre", QVariantMap{{"balance", 0.015}}, 0.0f, 1.0f, kFlat},
        {"balance just off centre stays", QVariantMap{{"balance", -0.03}}, -0.03f, 1.0f, kFlat},
        {"balance above range", QVariantMap{{"balance", 3.0}}, 1.0f, 1.0f, kFlat},
        {"balance below range", QVariantMap{{"balance", -7.5}}, -1.0f, 1.0f, kFlat},
        {"balance as text is not a balance", QVariantMap{{"balance", "0.5"}}, 0.0f, 1.0f, kFlat},
        {"balance NaN", QVariantMap{{"balance", nan}}, 0.0f, 1.0f, kFlat},
        {"older balance 0..1", QVariantMap{{"balanceEffect", QVariantMap{{"parameters", QVariantList{0.1, 0.75}}}}}, 0.5f, 1.0f, kFlat},
        {"older balance near centre", QVariantMap{{"balanceEffect", QVariantMap{{"parameters", QVariantList{0.505}}}}}, 0.0f, 1.0f, kFlat},
        {"older balance beyond its range", QVariantMap{{"balanceEffect", QVariantMap{{"parameters", QVariantList{4.0}}}}}, 1.0f, 1.0f, kFlat},
        {"balance wins over the older one",
         QVariantMap{{"balance", -0.5}, {"balanceEffect", QVariantMap{{"parameters", QVariantList{0.75}}}}}, -0.5f, 1.0f, kFlat},
        {"empty older balance", QVariantMap{{"balanceEffect", QVariantMap{{"parameters", QVariantList{}}}}}, 0.0f, 1.0f, kFlat},
        {"volume near full is full", QVariantMap{{"volume", 1.01}}, 0.0f, 1.0f, kFlat},
        {"volume just under stays", QVariantMap{{"volume", 0.97}}, 0.0f, 0.97f, kFlat},
        {"volume above range", QVariantMap{{"volume", 1.5}}, 0.0f, 1.0f, kFlat},
        {"volume below range", QVariantMap{{"volume", -0.2}}, 0.0f, 0.0f, kFlat},
        {"volume infinite", QVariantMap{{"volume", std::numeric_limits<double>::infinity()}}, 0.0f, 1.0f, kFlat},
        {"integer volume", QVariantMap{{"volume", qint64(0)}}, 0.0f, 0.0f, kFlat},
        {"older input gain", QVariantMap{{"passThruEffect", QVariantMap{{"inputGain", 0.25}}}}, 0.0f, 0.25f, kFlat},
        {"volume wins over input gain", QVariantMap{{"volume", 0.5}, {"passThruEffect", QVariantMap{{"inputGain", 0.25}}}}, 0.0f, 0.5f, kFlat},
        {"eq of ten", QVariantMap{{"eq", bandList(kRamp)}}, 0.0f, 1.0f, kRamp},
        {"eq of nine", QVariantMap{{"eq", bandList(kRamp, 9)}}, 0.0f, 1.0f, kFlat},
        {"eq of eleven", QVariantMap{{"eq", bandList(kRamp, 11)}}, 0.0f, 1.0f, kFlat},
        {"eqEffect of ten", QVariantMap{{"eqEffect", QVariantMap{{"parameters", bandList(kDown)}}}}, 0.0f, 1.0f, kDown},
        {"eq wins over eqEffect",
         QVariantMap{{"eq", bandList(kRamp)}, {"eqEffect", QVariantMap{{"parameters", bandList(kDown)}}}}, 0.0f, 1.0f, kRamp},
        {"equalizer overrides eq",
         QVariantMap{{"eq", bandList(kRamp)}, {"equalizer", QVariantMap{{"bands", bandList(kDown)}}}}, 0.0f, 1.0f, kDown},
        {"malformed equalizer leaves eq", QVariantMap{{"eq", bandList(kRamp)}, {"equalizer", "loud"}}, 0.0f, 1.0f, kRamp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = patch(c.plist);
        // Stored doubles such as 0.97 become floats on the way in, so balance and gain are
        // compared with float tolerance. The bands are whole numbers and compare exactly.
        EXPECT_FLOAT_EQ(p->balanceNode()->balance(), c.balance);
        EXPECT_FLOAT_EQ(p->gainNode()->gain(), c.gain);
        EXPECT_EQ(bandsOf(*p->equalizerNode()), c.bands);
        EXPECT_TRUE(p->balanceNode()->parameterSmoothing());
    }
}

TEST_F(EffectsPatchTest, StoredFormRoundTrips)
{
    auto original = patch(QVariant());
    // These values, and the bands from -4 to 5 below, are exact in binary, so the round trip can
    // be checked with plain equality.
    original->balanceNode()->setBalance(-0.25f);
    original->gainNode()->setGain(0.75f);
    for (int band = 0; band < 10; ++band)
        original->equalizerNode()->setGain(kRamp[band] - 5.0f, band);

    const QVariantMap stored = original->plistRepresentation();
    // The map keeps its keys sorted, so the order is fixed. Only the newer keys are written; none
    // of the older forms such as "eq" or "balanceEffect" comes back.
    EXPECT_EQ(stored.keys(), (QStringList{"balance", "equalizer", "overdrive", "volume"}));
    const auto restored = patch(stored);
    EXPECT_EQ(restored->balanceNode()->balance(), -0.25f);
    EXPECT_EQ(restored->gainNode()->gain(), 0.75f);
    EXPECT_EQ(bandsOf(*restored->equalizerNode()), bandsOf(*original->equalizerNode()));
    // Saving the restored patch must give the same map, so values do not drift from one save to
    // the next.
    EXPECT_EQ(restored->plistRepresentation(), stored);
}

// The boost is the overdrive beside the gain: a level set beyond full scale comes back as it was
// left, whichever way the window set it; a stored boost that makes no sense is no boost.
TEST_F(EffectsPatchTest, BoostComesBackFromTheStoredForm)
{
    struct Case {
        const char *what;
        int boost;     // the window's pop-up
        // A negative volume means the slider is not touched after the boost is chosen.
        double volume; // then its volume slider
        float gain;
        float overdrive;
    };
    const Case cases[] = {
        {"no boost", 1, 1.0, 1.0f, 1.0f},
        {"2x at full volume", 2, 1.0, 1.0f, 2.0f},
        {"3x at full volume", 3, 1.0, 1.0f, 3.0f},
        {"2x at half volume", 2, 0.5, 0.5f, 2.0f},
        {"3x, volume left where the boost put it", 3, -1.0, 1.0f / 3.0f, 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto original = patch(QVariant());
        // The boost comes first because it moves the gain too: from full volume, 3x leaves the
        // gain at 1/3 to keep the total at 1. The slider then overrides that gain, so 3x at full
        // volume ends at a total of 3.
        original->setValueForKeyPath(true, QStringLiteral("gainNode.overdrive_x_%1").arg(c.boost));
        if (c.volume >= 0)
            original->setValueForKeyPath(c.volume, "gainNode.gain");
        const auto restored = patch(original->plistRepresentation());
        EXPECT_FLOAT_EQ(restored->gainNode()->overdrive(), c.overdrive);
        EXPECT_FLOAT_EQ(restored->gainNode()->gain(), c.gain);
        EXPECT_FLOAT_EQ(restored->valueForKeyPath("gainNode.totalGain").toFloat(), c.gain * c.overdrive);
        // The pop-up has to show the same factor again, which it reads from the restored
        // overdrive.
        EXPECT_EQ(restored->valueForKeyPath(QStringLiteral("gainNode.overdrive_x_%1").arg(c.boost)), QVariant(true));
        EXPECT_EQ(restored->volumeSliderStyles(), original->volumeSliderStyles());
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Text is refused even where it would parse as a number. The volume beside the bad value must
    // still load, so one unusable key does not spoil the rest.
    const std::pair<const char *, QVariant> unusable[] = {
        {"below 1", 0.5}, {"negative", -2.0}, {"NaN", nan}, {"text", "2"}, {"a list", QVariantList{2}}};
    for (const auto &[what, overdrive] : unusable) {
        SCOPED_TRACE(what);
        const auto p = patch(QVariantMap{{"volume", 0.5}, {"overdrive", overdrive}});
        EXPECT_EQ(p->gainNode()->overdrive(), 1.0f);
        EXPECT_EQ(p->gainNode()->gain(), 0.5f);
    }
    // Beyond what the node takes, the node's most.
    EXPECT_EQ(patch(QVariantMap{{"overdrive", 1e300}})->gainNode()->overdrive(), LMGainEffectsNode2::kMaximumOverdrive);
}

TEST_F(EffectsPatchTest, OlderEqualizerPresetsMoveIntoThePresetsListOnce)
{
    // Four presets are stored but three arrive: the one without a name is left out, and the second
    // "Kitchen" is renamed.
    preferences.setCustomEQPresets(QVariantList{
        QVariantMap{{"name", "Kitchen"}, {"parameters", bandList(kRamp)}},
        QVariantMap{{"name", ""}, {"parameters", bandList(kDown)}},
        QVariantMap{{"name", "Cellar"}, {"parameters", bandList(kDown)}},
        QVariantMap{{"name", "Kitchen"}, {"parameters", bandList(kDown)}},
    });
    // The selection is a custom preset whose bands differ from the "eq" passed below, so the
    // result shows which of the two was used.
    preferences.setSelectedEQPreset(QVariantMap{{"name", "Cellar"}, {"isCustom", true}});

    // The older "eq" is not read while presets move: the selected preset decides the bands.
    const auto p = patch(QVariantMap{{"eq", bandList(kRamp)}});
    EXPECT_EQ(bandsOf(*p->equalizerNode()), kDown);

    const auto group = equalizerGroup();
    // Stops the test here if the count is off, since the presets are read by index below.
    ASSERT_EQ(group->userPresets().size(), 3u);
    // Builds the expected settings as a preset keeps them: one key path for each band, with the
    // gain as a double.
    const auto valuesFor = [](const Bands &bands) {
        QVariantMap values;
        for (int band = 0; band < 10; ++band)
            values.insert(QStringLiteral("equalizerNode.band%1").arg(band), double(bands[band]));
        return values;
    };
    // Sorted by name. A repeated name gets a name of its own; loading by name finds the first
    // preset of that name, so it holds the first one's settings.
    const auto presetsNow = group->userPresets();
    EXPECT_EQ(presetsNow[0]->name(), "Cellar");
    EXPECT_EQ(presetsNow[1]->name(), "Kitchen");
    EXPECT_EQ(presetsNow[2]->name(), "Kitchen 2");
    EXPECT_EQ(presetsNow[0]->values(), valuesFor(kDown));
    EXPECT_EQ(presetsNow[1]->values(), valuesFor(kRamp));
    EXPECT_EQ(presetsNow[2]->values(), valuesFor(kRamp));

    // Both older preferences are emptied by the move, and that is what keeps the next patch from
    // moving them again.
    EXPECT_EQ(preferences.customEQPresets(), QVariantList());
    EXPECT_EQ(preferences.selectedEQPreset(), std::nullopt);

    // Nothing left to move: the next patch reads its stored bands and adds no presets.
    const auto next = patch(QVariantMap{{"eq", bandList(kRamp)}});
    EXPECT_EQ(bandsOf(*next->equalizerNode()), kRamp);
    EXPECT_EQ(group->userPresets().size(), 3u);
}

TEST_F(EffectsPatchTest, SelectedBuiltInPresetIsLoadedWhenPresetsMove)
{
    // A selection alone, without custom presets, is enough to start the move. Built-in presets are
    // not copied, so the group stays empty.
    preferences.setSelectedEQPreset(QVariantMap{{"name", "Bass Boost"}, {"isCustom", false}});
    const auto p = patch(QVariant());
    LMEqualizer10Node bassBoost;
    // The expected bands come from a fresh node that loads the same preset. If that load failed,
    // flat would be compared with flat and prove nothing, so it is asserted.
    ASSERT_TRUE(bassBoost.loadPresetNamed("Bass Boost"));
    EXPECT_EQ(bandsOf(*p->equalizerNode()), bandsOf(bassBoost));
    EXPECT_TRUE(equalizerGroup()->userPresets().empty());
    EXPECT_EQ(preferences.selectedEQPreset(), std::nullopt);
}

TEST_F(EffectsPatchTest, OlderPresetsThatCannotLoadAreLoggedAndChangeNothing)
{
    struct Case {
        const char *what;
        std::optional<QVariantList> custom;
        QString name;
        bool isCustom;
        // An unknown built-in name is ignored without a warning, unlike an unknown custom one.
        QString warning; // empty: loads without one
        Bands bands;
    };
    const QVariantList custom{
        QVariantMap{{"name", "Short"}, {"parameters", bandList(kDown, 9)}},
        QVariantMap{{"name", "Good"}, {"parameters", bandList(kDown)}},
    };
    const Case cases[] = {
        {"no custom presets", std::nullopt, "Good", true, "No custom EQ presets defined!", kRamp},
        {"wrong band count", custom, "Short", true, "Invalid parameters: ", kRamp},
        {"unknown name", custom, "Missing", true, "Preset 'Missing' not found in ", kRamp},
        {"unknown built-in", custom, "Missing", false, "", kRamp},
        {"good custom", custom, "Good", true, "", kDown},
        {"good built-in", std::nullopt, "Flat", false, "", kFlat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No selected preset is stored in this test, so making the patch moves nothing: the custom
        // presets stay in the preferences for loadEQPreset to find, and "eq" gives the kRamp bands
        // that a failed load must leave alone.
        preferences.setCustomEQPresets(c.custom);
        const auto p = patch(QVariantMap{{"eq", bandList(kRamp)}});
        // Starts after the patch is made, so that only warnings from loading the preset are
        // counted.
        WarningCapture warnings;
        p->loadEQPreset(c.name, c.isCustom);
        EXPECT_EQ(bandsOf(*p->equalizerNode()), c.bands);
        if (c.warning.isEmpty()) {
            EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join('\n').toStdString();
        } else {
            // Exactly one warning, asserted before the first is read. Only its beginning is
            // compared, since some messages go on with details.
            ASSERT_EQ(warnings.lines().size(), 1);
            EXPECT_TRUE(warnings.lines()[0].startsWith(c.warning)) << warnings.lines()[0].toStdString();
        }
    }
}

TEST_F(EffectsPatchTest, ReadoutsForTheWindows)
{
    const auto p = patch(QVariant());
    struct Case {
        float balance, gain, overdrive;
        Bands bands;
        bool zeroed;
        bool boost;
        const char *readout;
    };
    Bands slight{};
    // A band off by 0.04 still counts as flat, while 0.5 in the same band does not.
    slight[4] = 0.04f;
    Bands shaped{};
    shaped[4] = 0.5f;
    // Zeroed and the readout draw the centre differently: -0.02 reads "Centered" yet is not
    // zeroed. A gain of 1.019 is near enough to 1 to be zeroed, but it shows as 1.02 and so counts
    // as boost.
    const Case cases[] = {
        {0.0f, 1.0f, 1.0f, kFlat, true, false, "Centered"},
        {0.01f, 0.99f, 1.0f, slight, true, false, "Centered"},
        {-0.02f, 1.004f, 1.0f, kFlat, false, false, "Centered"}, // |balance| 0.02 is not below 0.02
        {0.0f, 1.019f, 1.0f, kFlat, true, true, "Centered"},
        {0.0f, 1.0f, 1.0f, shaped, false, false, "Centered"},
        {-0.5f, 1.0f, 1.0f, kFlat, false, false, "Left 50%"},
        {0.035f, 1.0f, 1.0f, kFlat, false, false, "Right 3%"},
        {1.0f, 0.97f, 1.0f, kFlat, false, false, "Right 100%"},
        {0.0f, 0.5f, 2.0f, kFlat, false, false, "Centered"},  // total 1.0: no boost
        {0.0f, 0.6f, 1.67f, kFlat, false, false, "Centered"}, // 1.002 shows as 1.00
        {0.0f, 0.6f, 1.7f, kFlat, false, true, "Centered"},   // 1.02
        {0.0f, 1.0f, 1.5f, kFlat, true, true, "Centered"},    // zeroed looks at the gain alone
    };
    // One patch serves all cases, so each round sets balance, gain, overdrive and all ten bands;
    // anything left out would carry over from the case before.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.balance << " " << c.gain << " x " << c.overdrive);
        p->balanceNode()->setBalance(c.balance);
        p->gainNode()->setGain(c.gain);
        p->gainNode()->setOverdrive(c.overdrive);
        for (int band = 0; band < 10; ++band)
            p->equalizerNode()->setGain(c.bands[band], band);
        EXPECT_EQ(p->isZeroed(), c.zeroed);
        EXPECT_EQ(p->volumeSliderStyles(), c.boost ? std::optional(QStringList{"boost"}) : std::nullopt);
        EXPECT_EQ(p->balanceReadout(), c.readout);
    }

    // A leading number is used and the text after it ignored, so " -0.5 left" gives -0.5. Text
    // that starts with a word gives 0, which means the readout's own "Left 50%" does not read back
    // as a balance. "3" is clamped to 1.
    const std::pair<const char *, float> typed[] = {{"0.25", 0.25f}, {" -0.5 left", -0.5f}, {"Left 50%", 0.0f}, {"", 0.0f}, {"3", 1.0f}};
    for (const auto &[text, balance] : typed) {
        // Starts away from every expected value, so a result of 0 is known to have been written.
        p->balanceNode()->setBalance(0.75f);
        p->setBalanceReadout(text);
        EXPECT_FLOAT_EQ(p->balanceNode()->balance(), balance) << text;
    }
}

TEST_F(EffectsPatchTest, KeyPathsReachTheNodes)
{
    const auto p = patch(QVariant());
    // Overdrive by whole factors keeps the total where the gain allows it.
    p->setValueForKeyPath(true, "gainNode.overdrive_x_2");
    // The total of 1.0 is kept by splitting it: overdrive 2 times gain 0.5.
    EXPECT_EQ(p->gainNode()->overdrive(), 2.0f);
    EXPECT_EQ(p->gainNode()->gain(), 0.5f);
    // Each of these keys reads true when the overdrive equals the factor in its name, like the
    // items of a pop-up.
    EXPECT_EQ(p->valueForKeyPath("gainNode.overdrive_x_2"), QVariant(true));
    EXPECT_EQ(p->valueForKeyPath("gainNode.overdrive_x_1"), QVariant(false));
    EXPECT_EQ(p->valueForKeyPath("gainNode.totalGain").toFloat(), 1.0f);
    p->setValueForKeyPath(true, "gainNode.overdrive_x_1");
    EXPECT_EQ(p->gainNode()->overdrive(), 1.0f);
    EXPECT_EQ(p->gainNode()->gain(), 1.0f);

    // From a low gain the total cannot be kept: the gain stays at its ceiling.
    p->gainNode()->setGain(0.25f);
    // The value passed is 0.0 and the overdrive still becomes 4, so the factor comes from the
    // key's name. The total of 0.25 is kept here: 0.25 / 4 = 0.0625.
    p->setValueForKeyPath(0.0, "gainNode.overdrive_x_4");
    EXPECT_EQ(p->gainNode()->overdrive(), 4.0f);
    EXPECT_EQ(p->gainNode()->gain(), 0.0625f);
    // Here the factor is the value itself. Going from 4 back to 1 keeps the total: 4 * 0.0625 =
    // 0.25.
    p->setValueForKeyPath(1.0, "gainNode.smartOverdrive");
    EXPECT_EQ(p->gainNode()->gain(), 0.25f);
    p->setValueForKeyPath(0.5, "gainNode.smartOverdrive"); // never below 1
    EXPECT_EQ(p->valueForKeyPath("gainNode.smartOverdrive").toFloat(), 1.0f);

    // A total above full scale cannot be kept without overdrive: the gain goes no higher than 1.
    p->gainNode()->setGain(1.0f);
    p->gainNode()->setOverdrive(2.0f);
    // The total is 2.0 at this point, so keeping it would need a gain of 2. The gain stops at 1
    // and the total falls to 1.
    p->setValueForKeyPath(true, "gainNode.overdrive_x_1");
    EXPECT_EQ(p->gainNode()->gain(), 1.0f);
    EXPECT_EQ(p->gainNode()->overdrive(), 1.0f);

    // The total can be read but not set: writing 1.5 leaves both gain and overdrive as they were.
    p->setValueForKeyPath(1.5, "gainNode.totalGain");
    EXPECT_EQ(p->gainNode()->gain(), 1.0f);
    EXPECT_EQ(p->gainNode()->overdrive(), 1.0f);

    // While the gain node is bypassed its overdrive keys read as nothing, not as false. The bypass
    // is lifted again for the checks that follow.
    p->gainNode()->setBypassed(true);
    EXPECT_FALSE(p->valueForKeyPath("gainNode.overdrive_x_1").isValid());
    p->gainNode()->setBypassed(false);

    p->setValueForKeyPath(-3.5, "equalizerNode.band7");
    EXPECT_EQ(p->equalizerNode()->gainForBand(7), -3.5f);
    EXPECT_EQ(p->valueForKeyPath("equalizerNode.band7").toFloat(), -3.5f);
    p->setValueForKeyPath(0.25, "balanceNode.balance");
    EXPECT_EQ(p->balanceNode()->balance(), 0.25f);

    // Keys that name nothing read nil and write nothing.
    for (const char *key : {"gainNode.overdrive_x_", "equalizerNode.band", "equalizerNode.band10", "equalizerNode.band-1",
                            "speakerNode.band1", "gainNode", "volume"})
        EXPECT_FALSE(p->valueForKeyPath(key).isValid()) << key;
    // Bands count from 0 to 9, so band10 is one past the end, and the write must not land on any
    // other band.
    p->setValueForKeyPath(9.0, "equalizerNode.band10");
    p->setValueForKeyPath(9.0, "gainNode.overdrive_x_");
    EXPECT_EQ(p->gainNode()->overdrive(), 1.0f);
    // Band 7 still holds the -3.5 written above; every other band must be untouched.
    for (int band = 0; band < 10; ++band)
        EXPECT_EQ(p->equalizerNode()->gainForBand(band), band == 7 ? -3.5f : 0.0f);
}

// Used both to generate the tones and to measure them, so the two cannot disagree about frequency.
constexpr double kRate = 44100;

/// tone source -> patch -> recording sink, on the file backend's virtual clock.
class EffectsPatchSoundTest : public FileBackendTest
{
protected:
    // Call it once in each test, before advance(). The nodes join the graph before they are
    // connected, and the graph starts last, when the chain is complete and the stored settings are
    // in the patch.
    void build(std::vector<std::vector<tones::Tone>> input, const QVariant &stored = QVariant())
    {
        patch = std::make_unique<CWAudioEffectsPatch>(stored, preferences, *presets);
        source = std::make_shared<LMKAudioDeviceInputNode>();
        // addToneInput registers a new input device and gives back what device() needs to find it;
        // true asks for the input side.
        source->setDevice(device(addToneInput(std::move(input), kRate), true));
        graph.addNode(source);
        // The patch brings its own nodes, so the test connects only to its two outer ports.
        patch->addToGraph(graph);
        graph.addNode(sink.node);
        source->output()->connectToInput(patch->inputPort());
        patch->outputPort()->connectToInput(sink.node->input());
        graph.start();
    }

    // Measures the last 16384 frames of one channel, about 0.37 s, so the sound from just after a
    // change is left out. At least that many frames must be recorded already, since the start is
    // an unsigned subtraction.
    double level(double frequency, uint32_t channel)
    {
        const auto samples = sink.samples();
        const size_t frames = 16384;
        return tones::channelLevelDb(samples, 2, channel, samples.size() / 2 - frames, frames, frequency, kRate);
    }

    // Stops rendering before the members go, because the sink and the source are destroyed ahead
    // of the graph.
    void TearDown() override { graph.stop(); }

    EffectsSettings settings;
    CWPreferences &preferences = settings.preferences;
    std::shared_ptr<GEPresetsList> &presets = settings.presets;
    std::unique_ptr<CWAudioEffectsPatch> patch;
    LMAudioGraph graph;
    std::shared_ptr<LMKAudioDeviceInputNode> source;
    RecordingSink sink{44100 * 30};
};

TEST_F(EffectsPatchSoundTest, BandBoostRaisesItsCentreAndLeavesBandsFourAwayAlone)
{
    // Indexed by band number, so bands 1, 5 and 9 are the three tones.
    const double centres[] = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    // Three tones at once, each four bands from the next: 64 Hz, 1 kHz, 16 kHz.
    build({{{64, 0.1}, {1000, 0.1}, {16000, 0.1}}});
    ASSERT_TRUE(advance(80));
    // Levels with a flat equaliser. Later results are differences from these, so neither the
    // tone's level nor the rest of the chain matters.
    std::array<double, 10> before{};
    for (int band : {1, 5, 9})
        before[band] = level(centres[band], 0);

    for (int boosted : {1, 5, 9}) {
        SCOPED_TRACE(::testing::Message() << "boost at " << centres[boosted] << " Hz");
        // All ten bands are written each round, which also returns the band boosted in the
        // previous round to 0.
        for (int band = 0; band < 10; ++band)
            patch->setValueForKeyPath(band == boosted ? 6.0 : 0.0, QStringLiteral("equalizerNode.band%1").arg(band));
        // Runs long enough for the measured tail to hold nothing from the previous setting: 80
        // cycles of 512 frames are 40960, against 16384 measured.
        ASSERT_TRUE(advance(80));
        for (int band : {1, 5, 9}) {
            // The boosted band must gain the 6 dB it was given; the tones four bands away may move
            // by half a decibel at most.
            const double change = level(centres[band], 0) - before[band];
            if (band == boosted)
                EXPECT_NEAR(change, 6.0, 0.3) << centres[band];
            else
                EXPECT_NEAR(change, 0.0, 0.5) << centres[band];
        }
    }
}

TEST_F(EffectsPatchSoundTest, BalanceAndVolumeFromTheStoredForm)
{
    // The patch made from a stored form sounds as stored: full left silences the right, and the
    // volume scales what is left.
    build({{{1000, 0.5}}}, QVariantMap{{"balance", -1.0}, {"volume", 0.5}});
    ASSERT_TRUE(advance(80));
    // The tone's 0.5 times the volume of 0.5 is 0.25, about -12 dB. Full left therefore leaves the
    // left channel at its own level and does not make it louder.
    EXPECT_NEAR(level(1000, 0), 20.0 * std::log10(0.25), 0.1);
    // Silence is checked against a very low limit, not an exact zero.
    EXPECT_LT(level(1000, 1), -100.0);
}

} // namespace
