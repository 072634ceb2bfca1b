// Presets: naming, matching and its tolerance, applying, built-in equaliser presets, and the
// user's presets file read and written by an independent property-list tool as well.

#include "EffectsTestSupport.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListSerialization.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"
#include "TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

const QString kGroup = LMEqualizer10NodePresets::kGroupName;

// Gives the key a preset stores a band under, in the form the presets file uses: band 4 is
// equalizerNode.band4.
QString band(int i)
{
    return LMEqualizer10NodePresets::bandKeyPath(QStringLiteral("equalizerNode"), i);
}

// Numbers the gains from band 0 up. A shorter list leaves the upper bands out of the map instead
// of setting them to 0: nine gains give bands 0 to 8 and no key for band 9, which the tests of
// missing values rely on.
QVariantMap bandValues(std::initializer_list<double> gains)
{
    QVariantMap values;
    int i = 0;
    for (double gain : gains)
        values.insert(band(i++), gain);
    return values;
}

class PresetsTest : public ::testing::Test
{
protected:
    // Writes to the patch itself, from band 0 up; bands beyond the given gains keep what they had.
    void setBands(std::initializer_list<double> gains)
    {
        int i = 0;
        for (double gain : gains)
            patch.equalizerNode()->setGain(float(gain), i++);
    }

    // The order of these members matters, as each is built from the ones above it. Building the
    // settings registers the equaliser group's description, which has to be there before the group
    // is asked for below, and the settings are destroyed last, after the patch that was given
    // their preferences.
    EffectsSettings settings;
    std::shared_ptr<GEPresetsList> list = settings.presets;
    CWAudioEffectsPatch patch{QVariant(), settings.preferences, *list};
    std::shared_ptr<GEPresetsGroup> group = list->presetsGroupForKey(kGroup);
};

TEST_F(PresetsTest, NewAndRenamedPresetsGetNamesOfTheirOwn)
{
    // This call makes a new preset every time, although all three here hold the same settings;
    // presetFromModelObjectDontMake is the one that looks for an existing match.
    const auto first = group->presetFromModelObject(patch);
    const auto second = group->presetFromModelObject(patch);
    const auto third = group->presetFromModelObject(patch);
    EXPECT_EQ(first->name(), "Untitled Preset");
    EXPECT_EQ(second->name(), "Untitled Preset 2");
    EXPECT_EQ(third->name(), "Untitled Preset 3");
    EXPECT_EQ(first->presetsGroup(), group);

    int commits = 0;
    // Listens to the group and not to the presets, so what is counted is commits passed on to it.
    // The block refers to a local counter, so the observer is removed by its token before the test
    // ends.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        DadodezModelObjectDidCommitNotification, group.get(), [&](const Notification &) { ++commits; });

    struct Rename {
        std::shared_ptr<GEPreset> preset;
        QString typed;
        QString becomes;
    };
    // The rows run in order and each depends on the names left by those before. A clash appends a
    // number to the whole typed name and does not raise one already there, so "Untitled Preset 2"
    // becomes "Untitled Preset 2 2". That frees the plain default name, which the second preset
    // gets for typing nothing.
    const Rename renames[] = {
        {first, "Untitled Preset 2", "Untitled Preset 2 2"},
        {second, "", "Untitled Preset"}, // free again since the first moved away
        {third, "Kitchen", "Kitchen"},
        {third, "Kitchen", "Kitchen"}, // its own name is no clash
        {first, "Kitchen", "Kitchen 2"},
    };
    for (const Rename &r : renames) {
        r.preset->setName(r.typed);
        r.preset->commitModel();
        EXPECT_EQ(r.preset->name(), r.becomes) << r.typed.toStdString();
    }
    // One commit for each row, including the fourth, where the name stays the same.
    EXPECT_EQ(commits, 5) << "a preset's commit reaches its group";
    NotificationCenter::defaultCenter().removeObserver(token);

    group->sortSubModels();
    QStringList names;
    for (const auto &preset : group->userPresets())
        names.append(preset->name());
    EXPECT_EQ(names, (QStringList{"Kitchen", "Kitchen 2", "Untitled Preset"}));
    // Renaming changes the preset in place, so the object first made is now found under its latest
    // name. The manual preset is not among those searched.
    EXPECT_EQ(group->presetForName("Kitchen 2"), first);
    EXPECT_EQ(group->presetForName("Manual"), nullptr);
}

// The menu lists built-ins and user presets side by side: a user preset named like a built-in, or
// like the manual setting, could not be told apart there.
TEST_F(PresetsTest, AUserPresetNeverTakesTheNameOfABuiltInOrOfManual)
{
    // Loads the built-ins into this test's own list, leaving the shared one untouched.
    LMEqualizer10NodePresets::loadNodePresetsIntoGroup(*list, kGroup, QStringLiteral("equalizerNode"));
    ASSERT_FALSE(group->builtInPresets().empty());
    const auto preset = group->presetFromModelObject(patch);
    const struct
    {
        const char *typed;
        const char *becomes;
    } cases[] = {{"Flat", "Flat 2"}, {"Bass Boost", "Bass Boost 2"}, {"Manual", "Manual 2"}, {"Flat 2", "Flat 2"}};
    // A single preset goes through all the rows, giving up its previous name each time. By the
    // last row it is "Manual 2", so "Flat 2" is free again and is kept as typed.
    for (const auto &c : cases) {
        preset->setName(c.typed);
        preset->commitModel();
        EXPECT_EQ(preset->name(), c.becomes) << c.typed;
    }
    // The lookup covers user presets alone: a built-in called Flat exists, yet nothing is found.
    EXPECT_EQ(group->presetForName("Flat"), nullptr);
}

TEST_F(PresetsTest, UserPresetsSortAsNamesInAFileManager)
{
    // Chosen to tell the orderings apart. Comparing character codes would give Beta, Preset 2,
    // alpha, preset 10, and ignoring case alone would still put 10 before 2.
    for (const char *name : {"preset 10", "Preset 2", "alpha", "Beta"}) {
        auto preset = group->presetFromModelObject(patch);
        // Not committed, since a commit sorts the list by itself; here the order is to come from
        // the explicit sort below.
        preset->setName(name);
    }
    group->sortSubModels();
    QStringList names;
    for (const auto &preset : group->userPresets())
        names.append(preset->name());
    EXPECT_EQ(names, (QStringList{"alpha", "Beta", "Preset 2", "preset 10"}));
}

TEST_F(PresetsTest, ARenamedPresetTakesItsPlaceByNameAndMatchingFollows)
{
    // Two user presets of the same settings: matching takes the first by name.
    const auto bright = group->presetFromModelObject(patch);
    // The patch is never changed in this test, so both presets hold the same flat bands and only
    // their order decides which one matches.
    bright->setName("Bright");
    bright->commitModel();
    const auto crisp = group->presetFromModelObject(patch);
    crisp->setName("Crisp");
    crisp->commitModel();
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch), bright);

    // "Airy" sorts before "Bright", so the commit moves this preset to the front and the same
    // settings now match it instead.
    crisp->setName("Airy");
    crisp->commitModel();
    QStringList names;
    for (const auto &preset : group->userPresets())
        names.append(preset->name());
    EXPECT_EQ(names, (QStringList{"Airy", "Bright"})) << "the rename re-sorts the list";
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch), crisp);
}

TEST_F(PresetsTest, MatchingFindsUserThenBuiltInThenManual)
{
    LMEqualizer10NodePresets::loadNodePresetsIntoGroup(*list, kGroup, QStringLiteral("equalizerNode"));
    ASSERT_FALSE(group->builtInPresets().empty());

    // Flat: only the built-in matches.
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch)->name(), "Flat");
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch)->presetsGroup(), nullptr) << "built-ins are no user presets";

    // A user preset of the same settings comes first.
    const auto mine = group->presetFromModelObject(patch);
    // The built-in Flat still matches as well, but user presets are tried before it.
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch), mine);

    // Settings no preset holds: the manual preset, holding them, outside the user presets.
    setBands({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const auto manual = group->presetFromModelObjectDontMake(patch);
    EXPECT_EQ(manual, group->manualPreset());
    EXPECT_EQ(manual->name(), "Manual");
    EXPECT_EQ(manual->values(), bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The manual preset belongs to the group without being one of its submodels, so it is not
    // counted as a user preset: the one left is the preset made above.
    EXPECT_FALSE(group->containsSubModel(manual.get()));
    EXPECT_EQ(group->userPresets().size(), 1u);
}

TEST_F(PresetsTest, ValuesMatchWithinHalfAThousandth)
{
    struct Case {
        const char *what;
        QVariantMap preset;
        QVariantMap model;
        bool equal;
    };
    // Nine gains, so band 9 has no key at all; this differs from a stored 0.
    QVariantMap withoutLast = bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9});
    QVariantMap text = bandValues({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Text converted to a number would give 0 and so seem equal to the 0 on the other side. It
    // must match only the same text.
    text.insert(band(9), "loud");
    // The tolerance is bracketed from both sides: 0.0004 apart still matches and 0.001 apart does
    // not. A band missing on either side counts as the group's default of 0, so nine gains match a
    // tenth of 0 but not a tenth of 1.
    const Case cases[] = {
        {"same", bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), true},
        {"0.0004 apart", bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10.0004}), true},
        {"0.001 apart", bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 10.001}), false},
        {"preset leaves a band out: its default 0", withoutLast, bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 0}), true},
        {"preset leaves a band out: not 0", withoutLast, bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 1}), false},
        {"model lacks a band: its default", bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9, 0}), withoutLast, true},
        {"both lack it", withoutLast, withoutLast, true},
        {"text against a number", text, bandValues({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"the same text", text, text, true},
    };
    for (const Case &c : cases) {
        const auto preset = group->makePreset();
        preset->setValues(c.preset);
        // The preset has to be in the group before it is compared, because the keys to compare and
        // their defaults come from the group's description. It is taken out again so that the rows
        // do not affect one another.
        group->addSubModel(preset);
        EXPECT_EQ(preset->isEqualToValues(c.model), c.equal) << c.what;
        group->removeSubModel(preset.get());
    }
}

TEST_F(PresetsTest, WithoutARecordOwnKeysCountAndNullDefaultsMatchAnything)
{
    // A group nobody described compares the preset's own keys only.
    const auto plain = list->presetsGroupForKey("NoSuchGroup");
    // Asking for an unknown key makes a group for it, with no description and a general title.
    EXPECT_EQ(plain->info(), nullptr);
    EXPECT_TRUE(plain->presetValueKeys().isEmpty());
    EXPECT_EQ(plain->displayName(), "Presets");
    const auto preset = std::make_shared<GEPreset>("a", QVariantMap{{"x", 1.0}});
    plain->addSubModel(preset);
    // The y in the model is ignored because the preset has no such key. In the next check x is
    // missing from the model and there is no default to stand in for it, so nothing matches.
    EXPECT_TRUE(preset->isEqualToValues({{"x", 1.0}, {"y", 7.0}}));
    EXPECT_FALSE(preset->isEqualToValues({{"y", 7.0}}));

    // A null default marks a key a preset may leave out: whatever the model holds matches.
    DadodezInfo::addInfos({{"OptionalKeys",
                            QVariantMap{{"dadodezClass", "GEPresetsGroup"},
                                        {"dadodezTitle", "Optional"},
                                        {"dadodezPresetValueKeys", QVariantList{"x", "y"}},
                                        {"dadodezDefaultPresetValues", QVariantMap{{"x", 0.0}, {"y", DadodezNull()}}}}}});
    const auto optional = list->presetsGroupForKey("OptionalKeys");
    EXPECT_EQ(optional->displayName(), "Optional");
    const auto loose = std::make_shared<GEPreset>("loose", QVariantMap{{"x", 1.0}});
    optional->addSubModel(loose);
    EXPECT_TRUE(loose->isEqualToValues({{"x", 1.0}, {"y", 42.0}}));
    // Only y is left open by the null default; x is still compared, and 1 is not 0.
    EXPECT_FALSE(loose->isEqualToValues({{"x", 0.0}, {"y", 42.0}}));
}

TEST_F(PresetsTest, ApplyingSetsEveryBandAndDefaultsTheMissingOnes)
{
    // Every band starts at 9, so a 0 in band 9 afterwards must have been written from the default
    // and cannot be left over.
    setBands({9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    QVariantMap values = bandValues({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto preset = std::make_shared<GEPreset>("Nine", values);
    // The default for the missing band comes from the group, so the preset is added before it is
    // applied.
    group->addSubModel(preset);
    preset->applyToModelObject(patch);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(patch.equalizerNode()->gainForBand(i), float(i + 1));
    EXPECT_EQ(patch.equalizerNode()->gainForBand(9), 0.0f) << "the group's default";
    // The match holds although the preset stores nine bands and the patch has ten: the tenth was
    // set to the same default the comparison assumes.
    EXPECT_EQ(group->presetFromModelObjectDontMake(patch), preset);
}

TEST_F(PresetsTest, EqualizerBuiltInsAreLoadedOncePerProcess)
{
    // This is the process-wide list, not the fixture's. Loading by group name works once per
    // process, so the call below has to be the first of its kind for it to answer true; the other
    // tests load into lists of their own.
    const auto shared = GEPresetsList::sharedList().presetsGroupForKey(kGroup);
    ASSERT_TRUE(LMEqualizer10NodePresets::loadNodePresetsIntoGroupWithName(kGroup, QStringLiteral("equalizerNode")));
    const QStringList names = LMEqualizer10Node::allPresetNames();
    ASSERT_EQ(shared->builtInPresets().size(), size_t(names.size()));
    // A separate node loads each preset by name and serves as the reference for the gains the
    // built-ins store.
    LMEqualizer10Node node;
    for (size_t i = 0; i < shared->builtInPresets().size(); ++i) {
        const auto &preset = shared->builtInPresets()[i];
        EXPECT_EQ(preset->name(), names[int(i)]);
        node.loadPresetNamed(names[int(i)]);
        for (int b = 0; b < 10; ++b)
            EXPECT_EQ(preset->values().value(band(b)).toFloat(), node.gainForBand(b)) << names[int(i)].toStdString();
    }
    // Asked again, nothing is loaded again.
    shared->setBuiltInPresets({});
    // The list was emptied just before, so a second load would be visible as presets coming back.
    // The shared group stays without built-ins for the rest of the process.
    EXPECT_FALSE(LMEqualizer10NodePresets::loadNodePresetsIntoGroupWithName(kGroup, QStringLiteral("equalizerNode")));
    EXPECT_TRUE(shared->builtInPresets().empty());
}

TEST_F(PresetsTest, GroupFormsKeysAndRecords)
{
    // A description with two built-in presets, registered under its own key; the cases below reach
    // it by different routes.
    DadodezInfo::addInfos({{"ToneGroupInfo",
                            QVariantMap{{"dadodezClass", "GEPresetsGroup"},
                                        {"dadodezPresetValueKeys", QVariantList{"x"}},
                                        {"dadodezPresets", QVariantList{QVariantMap{{"presetName", "Loud"}, {"presetValues", QVariantMap{{"x", 1.0}}}},
                                                                        QVariantMap{{"presetName", "Soft"}, {"presetValues", QVariantMap{{"x", 0.1}}}}}}}}});
    const QVariantMap userPreset{{"presetName", "Mine"}, {"presetValues", QVariantMap{{"x", 0.5}}}};
    struct Case {
        const char *what;
        QVariantMap plist;
        QString key, infoKey;
        size_t builtIns;
        bool saved;
    };
    // The description key is used where there is one and otherwise falls back to the group's key.
    // A group with neither has no built-ins and is not saved at all. A description key that leads
    // nowhere costs only the built-ins: the group keeps that key and its user presets, and is
    // still saved.
    const Case cases[] = {
        {"both keys", {{"subModels", QVariantList{userPreset}}, {"presetsGroupKey", "Tone"}, {"presetsInfoKey", "ToneGroupInfo"}},
         "Tone", "ToneGroupInfo", 2, true},
        {"description key from the key", {{"subModels", QVariantList{userPreset}}, {"presetsGroupKey", "ToneGroupInfo"}},
         "ToneGroupInfo", "ToneGroupInfo", 2, true},
        {"no keys", {{"subModels", QVariantList{userPreset}}}, "", "", 0, false},
        {"unknown record", {{"subModels", QVariantList{userPreset}}, {"presetsGroupKey", "Tone"}, {"presetsInfoKey", "Gone"}},
         "Tone", "Gone", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto restored = std::static_pointer_cast<GEPresetsGroup>(list->itemFromPlist(c.plist));
        EXPECT_EQ(restored->key(), c.key);
        EXPECT_EQ(restored->infoKey(), c.infoKey);
        EXPECT_EQ(restored->builtInPresets().size(), c.builtIns);
        ASSERT_EQ(restored->userPresets().size(), 1u);
        EXPECT_EQ(restored->userPresets()[0]->name(), "Mine");
        EXPECT_EQ(restored->userPresets()[0]->presetsGroup(), restored);
        // Built-in presets are read once, and never saved.
        restored->ksUpdateFromPlist(c.plist);
        EXPECT_EQ(restored->builtInPresets().size(), c.builtIns);
        EXPECT_EQ(restored->ksSaveToPlist().isValid(), c.saved);
        // The group has been read twice by now, and one user preset is saved: reading again
        // replaces the presets instead of adding to them.
        if (c.saved)
            EXPECT_EQ(restored->ksSaveToPlist().toMap().value("subModels"), QVariantList{userPreset});
    }
    // A group read before its record was registered takes it when next asked for.
    const auto early = std::static_pointer_cast<GEPresetsGroup>(
        list->itemFromPlist(QVariantMap{{"subModels", QVariantList{userPreset}}, {"presetsGroupKey", "LateTone"}}));
    // Put into the list so that the lookup by key below can find it; without this the list would
    // make a new group.
    list->addSubModel(early);
    EXPECT_EQ(early->info(), nullptr);
    DadodezInfo::addInfos({{"LateTone", DadodezInfo::infoForKey("ToneGroupInfo")->values()}});
    // The group already in the list is returned, and this request is what makes it take up the
    // description registered in the meantime, with its keys and both built-ins.
    EXPECT_EQ(list->presetsGroupForKey("LateTone"), early);
    EXPECT_EQ(early->presetValueKeys(), QStringList{"x"});
    EXPECT_EQ(early->builtInPresets().size(), 2u);

    // Made by key from its record: the record's built-ins, the record's key as description key.
    const auto made = list->presetsGroupForKey("ToneGroupInfo");
    EXPECT_EQ(made->builtInPresets().size(), 2u);
    EXPECT_EQ(made->infoKey(), "ToneGroupInfo");
    // Asking twice gives the same object, so the group made on demand was kept in the list.
    EXPECT_EQ(list->presetsGroupForKey("ToneGroupInfo"), made);
}

/// Runs plistutil (an independent reader and writer of the format); fails the test without it.
QByteArray plistutil(const QStringList &arguments)
{
    // These checks use EXPECT because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("plistutil"));
    EXPECT_FALSE(program.isEmpty()) << "plistutil (libplist-utils) is needed";
    const auto result = testenv::run(program, arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return result.out;
}

TEST_F(PresetsTest, PresetsFileFromAnIndependentWriterRoundTrips)
{
    const QString folder = testenv::tempDir();
    const QString xmlPath = QDir(folder).filePath("written.xml");
    const QString binaryPath = QDir(folder).filePath("CustomPresets.plist");
    {
        QFile xml(xmlPath);
        ASSERT_TRUE(xml.open(QIODevice::WriteOnly));
        // The first preset's name has an escaped ampersand and a letter outside ASCII, to try
        // escaping and encoding. Its one value is an integer, while the second preset has reals.
        // The presets stand in sorted order.
        xml.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>subModels</key>
  <array>
    <dict>
      <key>presetsGroupKey</key><string>SVEqualizer10Presets</string>
      <key>presetsInfoKey</key><string>SVEqualizer10Presets</string>
      <key>subModels</key>
      <array>
        <dict>
          <key>presetName</key><string>Bath &amp; Hall ü</string>
          <key>presetValues</key>
          <dict>
            <key>equalizerNode.band4</key><integer>6</integer>
          </dict>
        </dict>
        <dict>
          <key>presetName</key><string>Kitchen</string>
          <key>presetValues</key>
          <dict>
            <key>equalizerNode.band0</key><real>3.5</real>
            <key>equalizerNode.band9</key><real>-2.25</real>
          </dict>
        </dict>
      </array>
    </dict>
  </array>
</dict>
</plist>
)");
    }
    // The file as the other tool writes it, in the binary form (presets in the list's order, so
    // that what we write back can be compared as a whole).
    plistutil({"-i", xmlPath, "-o", binaryPath, "-f", "bin"});

    // The group is found by the key spelled out in the document, so one group in the list shows
    // that the lookup did not make another beside it.
    const auto loaded = GEPresetsList::listWithSavedPath(binaryPath);
    const auto group = loaded->presetsGroupForKey(kGroup);
    ASSERT_EQ(loaded->subModels().size(), 1u) << "the stored group, not a new one";
    ASSERT_EQ(group->userPresets().size(), 2u);
    EXPECT_EQ(group->userPresets()[0]->name(), "Bath & Hall ü");
    EXPECT_EQ(group->userPresets()[1]->name(), "Kitchen");

    // Applied to the patch: the bands it names, the default 0 for the rest.
    group->userPresets()[1]->applyToModelObject(patch);
    // Both 3.5 and -2.25 have exact binary forms, so they can be compared without a tolerance.
    EXPECT_EQ(patch.equalizerNode()->gainForBand(0), 3.5f);
    EXPECT_EQ(patch.equalizerNode()->gainForBand(9), -2.25f);
    // Band 4 is set to 6 by the other preset only, so here it has the default.
    EXPECT_EQ(patch.equalizerNode()->gainForBand(4), 0.0f);

    // Writes over the binary file it was loaded from, so what plistutil reads next is the list's
    // own output.
    ASSERT_TRUE(loaded->saveList());
    // The other tool reads what we wrote, and it is the document it wrote.
    const QByteArray reread = plistutil({"-i", binaryPath, "-f", "xml"});
    // The XML file was never given to the list, so it still holds the original content. Both sides
    // are parsed before comparing, as the two writers may lay out the same document differently.
    QFile original(xmlPath);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QVariant expected = PropertyListSerialization::propertyListWithData(original.readAll());
    ASSERT_TRUE(expected.isValid());
    EXPECT_EQ(PropertyListSerialization::propertyListWithData(reread), expected) << reread.toStdString();

    // And it loads again as it was.
    const auto again = GEPresetsList::listWithSavedPath(binaryPath);
    EXPECT_EQ(again->ksSaveToPlist(), loaded->ksSaveToPlist());
}

TEST_F(PresetsTest, MissingOrDamagedPresetsFileGivesAnEmptyList)
{
    const QString folder = testenv::tempDir();
    const QString damaged = QDir(folder).filePath("damaged.plist");
    {
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Begins with the signature of a binary property list, so the damage shows only when the
        // rest is read.
        file.write("bplist00 this is not one");
    }
    const QString wrongShape = QDir(folder).filePath("array.plist");
    {
        QFile file(wrongShape);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A well-formed property list, but with an array at the top where a dictionary is
        // expected: it can be parsed and still describes no list.
        file.write(PropertyListSerialization::dataWithPropertyList(QVariantList{1, 2}, PropertyListFormat::XML));
    }
    for (const QString &path : {QDir(folder).filePath("missing.plist"), damaged, wrongShape}) {
        const auto empty = GEPresetsList::listWithSavedPath(path);
        EXPECT_TRUE(empty->subModels().empty()) << path.toStdString();
        // A list that could not be read remains usable: asking it for a group makes one under the
        // wanted key.
        EXPECT_EQ(empty->presetsGroupForKey(kGroup)->key(), kGroup) << "groups are made on demand";
    }
}

} // namespace
