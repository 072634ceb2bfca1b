// What a descriptor tells about its unit: configuration and channels (against lv2info), the
// defaults suite, architecture, policy, user and factory presets, and load errors.

#include "Catalogue/KSAUDescriptor.h"
#include "UnitInfo/KSAUDefaults.h"
#include "UnitInfo/KSAUErrors.h"
#include "UnitInfo/KSAUPolicy.h"
#include "ZedarezeTestSupport.h"

#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

using namespace zedareze::test;

namespace {

// Checks what a descriptor reports about its unit against lv2info, literal tables and the contents
// of the defaults suite. Tests for channels and views seed the AUConfigs cache through
// syncDefaultsForKey and then build the descriptor, which takes its configuration from there;
// other tests let a real component answer and look at what was cached. The fixture gives each test
// its own home and the fixture bundles, and a test that needs installed plugins lifts that path
// first. The order inside a test often matters, because asking a descriptor can change its state
// or the cache.
const QString kDetuneURI = QStringLiteral("http://drobilla.net/plugins/mda/Detune");
const QString kForeignURI = QStringLiteral("http://fixtures.zizarid.test/aarch64");

/// On the fixture bundles unless a test asks for the installed sets (reading those takes seconds).
class UnitInfoTest : public ::testing::Test
{
protected:
    void SetUp() override { useLV2Path(fixtureBundles()); }
    // Without LV2_PATH the default plugin folders are searched, both in this process and in the
    // lv2info child, which inherits the environment. It has to be called before the first lookup;
    // SetUp of the next test sets the path again.
    static void useInstalledPlugins() { qunsetenv("LV2_PATH"); }

    PrivateHome home;
};

QVariantMap storedConfigs()
{
    return audioUnitSuite()->dictionaryForKey(QStringLiteral("AUConfigs")).value_or(QVariantMap());
}

/// A descriptor of a unit that is not installed, with this configuration in the suite's cache.
KSAUDescriptorPtr unitWithConfiguration(const QString &uid, const QVariantMap &configuration)
{
    // The entry must be in place before the descriptor asks for its configuration. Its version is
    // 1 because that is what a unit that is not installed reports; with another number the entry
    // would count as stale.
    KSAUDescriptor::syncDefaultsForKey(QStringLiteral("AUConfigs"), [&](QVariantMap &configs) {
        configs.insert(uid, QVariantMap{{QStringLiteral("version"), qint64(1)}, {QStringLiteral("configInfo"), configuration}});
    });
    return KSAUDescriptor::initWithUid(uid, QStringLiteral("Test"), uid, false, true);
}

QVariantList numbers(std::initializer_list<qint64> values)
{
    QVariantList out;
    for (const qint64 v : values)
        out.append(v);
    return out;
}

/// lv2info's audio input and output port counts.
std::pair<quint32, quint32> lv2infoAudioPorts(const QString &uri)
{
    QProcess lv2info;
    lv2info.start(QStringLiteral("lv2info"), {uri});
    EXPECT_TRUE(lv2info.waitForFinished(60000));
    quint32 inputs = 0;
    quint32 outputs = 0;
    const QString info = QString::fromUtf8(lv2info.readAllStandardOutput());
    // Cuts the report at each port heading, so a piece describes one port. The first piece is the
    // plugin's general text. Pieces without the AudioPort class, such as control ports, are passed
    // over, and the rest count as input or output by their direction class.
    for (const QString &port : info.split(QRegularExpression(QStringLiteral("\n\tPort \\d+:")))) {
        if (!port.contains(QLatin1String("lv2core#AudioPort")))
            continue;
        inputs += port.contains(QLatin1String("lv2core#InputPort")) ? 1 : 0;
        outputs += port.contains(QLatin1String("lv2core#OutputPort")) ? 1 : 0;
    }
    return {inputs, outputs};
}

TEST_F(UnitInfoTest, ChannelCountsFromConfigurations)
{
    struct Case
    {
        const char *uid;
        QVariantMap configuration;
        quint32 in, out, maxIn, maxOut;
        bool multiMono;
    };
    const QString initialIn = QStringLiteral("InitialInputs");
    const QString initialOut = QStringLiteral("InitialOutputs");
    const QString configs = QStringLiteral("ChannelConfigurations");
    // A configuration of -1, -1 gives 2 in and 2 out, with 16 as the most. With 1, 1 and 2, 2 on
    // offer the stereo pair wins. A lone 1, 1 gives counts of 0 unless initial counts come with
    // it; then it is 1 and 1 and multi-mono, as Chn3 and Chn4 show. Chn6 has a one-number
    // configuration, which does not upset the result, and Chn7 has text where lists belong, which
    // counts as no configuration.
    const Case cases[] = {
        {"aufx.Chn1.any1", {{configs, QVariantList{numbers({-1, -1})}}}, 2, 2, 16, 16, false},
        {"aufx.Chn2.mix2", {{configs, QVariantList{numbers({1, 1}), numbers({2, 2})}}}, 2, 2, 2, 2, false},
        {"aufx.Chn3.mon3", {{initialIn, numbers({1})}, {initialOut, numbers({1})}, {configs, QVariantList{numbers({1, 1})}}},
         1, 1, 1, 1, true},
        {"aufx.Chn4.mon4", {{configs, QVariantList{numbers({1, 1})}}}, 0, 0, 1, 1, false},
        {"aufx.Chn5.six5", {{initialIn, numbers({6})}, {initialOut, numbers({6})}, {configs, QVariantList{numbers({6, 6})}}},
         6, 6, 6, 6, false},
        {"aufx.Chn6.one6", {{initialIn, numbers({2})}, {configs, QVariantList{numbers({2}), numbers({1, 2})}}}, 2, 2, 2, 2, false},
        {"aufx.Chn7.bad7", {{initialIn, QStringLiteral("two")}, {configs, QStringLiteral("none")}}, 0, 0, 0, 0, false},
        {"aufx.Chn8.non8", {}, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        const KSAUDescriptorPtr unit = unitWithConfiguration(QString::fromLatin1(c.uid), c.configuration);
        EXPECT_EQ(unit->inputChannels(), c.in) << c.uid;
        EXPECT_EQ(unit->outputChannels(), c.out) << c.uid;
        EXPECT_EQ(unit->maxInputChannels(), c.maxIn) << c.uid;
        EXPECT_EQ(unit->maxOutputChannels(), c.maxOut) << c.uid;
        EXPECT_EQ(unit->requiresMultiMonoProcessing(), c.multiMono) << c.uid;
    }
}

TEST_F(UnitInfoTest, InstalledUnitsAgreeWithLv2info)
{
    useInstalledPlugins();
    struct Case
    {
        QString uri;
        bool multiMono;
    };
    // Amp has one input and one output and is therefore run as multi-mono; Detune takes two of
    // each and is not.
    for (const Case &c : {Case{kSWHAmpURI, true}, Case{kDetuneURI, false}}) {
        const KSAUDescriptorPtr unit = KSAUDescriptor::unitWithUid(uidOfPlugin(c.uri));
        ASSERT_TRUE(unit) << c.uri.toStdString();
        const auto [inputs, outputs] = lv2infoAudioPorts(c.uri);
        EXPECT_EQ(unit->inputChannels(), inputs) << c.uri.toStdString();
        EXPECT_EQ(unit->outputChannels(), outputs) << c.uri.toStdString();
        EXPECT_EQ(unit->maxInputChannels(), inputs);
        EXPECT_EQ(unit->requiresMultiMonoProcessing(), c.multiMono) << c.uri.toStdString();
        EXPECT_TRUE(unit->isSupportedOnCurrentArchitecture());
        // What the component gave is cached in the suite under the unit's version.
        const QVariantMap stored = storedConfigs().value(unit->uid()).toMap();
        EXPECT_EQ(stored.value(QStringLiteral("version")).toLongLong(), qint64(unit->version()));
        EXPECT_EQ(stored.value(QStringLiteral("configInfo")).toMap().value(QStringLiteral("InitialInputs")),
                  QVariant(QVariantList{qint64(inputs)}));
    }
    // Fixed numbers for the helper itself: if lv2info's output were not understood, it would
    // return 0 and 0, and the loop above could agree with a unit that reports nothing.
    const auto [ampIn, ampOut] = lv2infoAudioPorts(kSWHAmpURI);
    EXPECT_EQ(ampIn, 1u);
    EXPECT_EQ(ampOut, 1u);
    const auto [detuneIn, detuneOut] = lv2infoAudioPorts(kDetuneURI);
    EXPECT_EQ(detuneIn, 2u);
    EXPECT_EQ(detuneOut, 2u);
}

TEST_F(UnitInfoTest, TheConfigurationCacheFollowsTheUnitsVersion)
{
    const QString uid = uidOfPlugin(kForeignURI);
    // Seven inputs is a count the component does not give, so a 7 coming back would mean the old
    // entry had been used.
    const QVariantMap stale{{QStringLiteral("InitialInputs"), numbers({7})}};
    KSAUDescriptor::syncDefaultsForKey(QStringLiteral("AUConfigs"), [&](QVariantMap &configs) {
        configs.insert(uid, QVariantMap{{QStringLiteral("version"), qint64(0x20000)}, {QStringLiteral("configInfo"), stale}});
    });
    const KSAUDescriptorPtr unit = KSAUDescriptor::unitWithUid(uid);
    ASSERT_TRUE(unit);
    // The minor version fills the upper 16 bits and the micro version the lower ones: 3 * 65536 +
    // 1 is 0x30001. The stored 0x20000 differs, and that makes the entry stale.
    EXPECT_EQ(unit->version(), 0x30001u) << "lv2:minorVersion 3, lv2:microVersion 1";
    // The cache was made for version 2.0: the component is asked again and the cache replaced.
    EXPECT_EQ(unit->inputChannels(), 1u);
    const QVariantMap stored = storedConfigs().value(uid).toMap();
    EXPECT_EQ(stored.value(QStringLiteral("version")).toLongLong(), 0x30001);
    EXPECT_EQ(stored.value(QStringLiteral("configInfo")).toMap().value(QStringLiteral("InitialInputs")),
              QVariant(numbers({1})));
    EXPECT_FALSE(unit->isSupportedOnCurrentArchitecture()) << "its binary is built for aarch64";
}

TEST_F(UnitInfoTest, AUnitWithoutConfigurationIsTakenAsGone)
{
    const KSAUDescriptorPtr unit = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Gone.cfg0"), std::nullopt, std::nullopt, false, true);
    // The order counts: the descriptor passes for valid until its configuration is asked for. The
    // failed lookup is what turns validOnDisk to false and records KSAUErrorNotFound, while
    // version and channel counts are still answered, with 1 and 0.
    ASSERT_TRUE(unit->validOnDisk());
    EXPECT_EQ(unit->_configInfo(), std::nullopt);
    EXPECT_FALSE(unit->validOnDisk());
    EXPECT_EQ(unit->lastLoadError(), KSAUErrorNotFound);
    EXPECT_EQ(unit->version(), 1u);
    EXPECT_EQ(unit->inputChannels(), 0u);
}

TEST_F(UnitInfoTest, TheSuiteIsWrittenOnlyOnADeepChangeAndResetWhole)
{
    int writes = 0;
    NotificationObserver observer;
    // The counter is compared right after each call without waiting, which relies on the notice
    // being delivered before syncDefaultsForKey returns.
    observer.observe(NSUserDefaultsDidChangeNotification, nullptr, [&](const Notification &) { ++writes; });
    const QString key = QStringLiteral("AUTest");
    const QVariantMap value{{QStringLiteral("a"), QVariantMap{{QStringLiteral("b"), qint64(1)}}}};
    KSAUDescriptor::syncDefaultsForKey(key, [](QVariantMap &) {});
    EXPECT_EQ(writes, 1) << "a missing value never equals: the empty dictionary is written";
    // This call stores the value, and the next one builds an equal map and so writes nothing,
    // leaving the count at 2. Adding one key makes the maps differ again and brings it to 3.
    KSAUDescriptor::syncDefaultsForKey(key, [&](QVariantMap &m) { m = value; });
    EXPECT_EQ(writes, 2);
    KSAUDescriptor::syncDefaultsForKey(key, [&](QVariantMap &m) { m = value; });
    EXPECT_EQ(writes, 2);
    KSAUDescriptor::syncDefaultsForKey(key, [&](QVariantMap &m) { m.insert(QStringLiteral("c"), true); });
    EXPECT_EQ(writes, 3);
    EXPECT_TRUE(QFile::exists(audioUnitSuite()->filePath()));

    KSAUDescriptor::performFactoryReset();
    EXPECT_FALSE(audioUnitSuite()->dictionaryForKey(key).has_value());
    EXPECT_FALSE(QFile::exists(audioUnitSuite()->filePath()));

    struct Case
    {
        QVariant a, b;
        bool equal;
    };
    const QVariantMap nested{{QStringLiteral("x"), QVariantMap{{QStringLiteral("y"), qint64(2)}}}};
    // Nested maps are compared by content down to the inner value, 2 against 3. Kind matters too:
    // an empty map does not equal an empty list.
    const Case cases[] = {
        {nested, nested, true},
        {nested, QVariantMap{{QStringLiteral("x"), QVariantMap{{QStringLiteral("y"), qint64(3)}}}}, false},
        {nested, QVariantMap{{QStringLiteral("x"), QVariantMap{}}}, false},
        {QVariantMap{}, QVariantMap{}, true},
        {QVariantMap{}, QVariantList{}, false},
        {QVariantList{qint64(1)}, QVariantList{qint64(1)}, true},
        {QStringLiteral("a"), QStringLiteral("b"), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ksauIsEqual(c.a, c.b), c.equal);
}

TEST_F(UnitInfoTest, FactoryPresetsAreReadOnceAndCachedByVersion)
{
    useInstalledPlugins();
    const KSAUDescriptorPtr detune = KSAUDescriptor::unitWithUid(uidOfPlugin(kDetuneURI));
    ASSERT_TRUE(detune);
    std::optional<QVariantList> presets;
    bool called = false;
    detune->builtInPresetsPreferCached(true, [&](const std::optional<QVariantList> &p) {
        called = true;
        presets = p;
    });
    // The presets may come later, so the answer is waited for; the flag tells a failed answer,
    // which carries no value, from one still to come.
    ASSERT_TRUE(waitFor([&] { return called; }));
    ASSERT_TRUE(presets);
    QStringList names;
    for (const QVariant &preset : *presets) {
        const QVariantMap fields = preset.toMap();
        names.append(fields.value(QStringLiteral("name")).toString());
        EXPECT_EQ(fields.value(QStringLiteral("preset")).toMap().value(QStringLiteral("name")), fields.value(QStringLiteral("name")));
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Out Of Tune"), QStringLiteral("Stereo Detune"), QStringLiteral("Symphonic")}));
    const QVariantMap cache = audioUnitSuite()->dictionaryForKey(QStringLiteral("AUPresets")).value_or(QVariantMap()).value(detune->uid()).toMap();
    EXPECT_EQ(cache.value(QStringLiteral("version")).toLongLong(), qint64(detune->version()));
    EXPECT_EQ(cache.value(QStringLiteral("cacheVersion")), QVariant(qint64(1)));
    EXPECT_EQ(cache.value(QStringLiteral("presets")).toList(), *presets);

    // Cached: answered at once without asking the loader; not preferred: the loader is asked, and
    // its failure leaves the stored cache as it was.
    int asked = 0;
    // The replacement answers at once, so the calls below need no waiting. It is installed for the
    // whole class and captures the local counter by reference, so it must be taken out again
    // before the test ends; the checks until then are EXPECTs, which do not return early.
    KSAUDescriptor::setFactoryPresetLoader([&](const KSAUDescriptorPtr &, const KSAUPresetsCompletion &done) {
        ++asked;
        done(std::nullopt);
    });
    std::optional<QVariantList> cached;
    // Preferring the cache leaves the counter at 0. The same request without that preference
    // raises it to 1 and passes the loader's failure on as an empty optional, while the stored
    // entry keeps its version and presets.
    detune->builtInPresetsPreferCached(true, [&](const std::optional<QVariantList> &p) { cached = p; });
    EXPECT_EQ(cached, presets);
    EXPECT_EQ(asked, 0);
    bool failed = false;
    detune->builtInPresetsPreferCached(false, [&](const std::optional<QVariantList> &p) { failed = !p; });
    EXPECT_TRUE(failed);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(audioUnitSuite()->dictionaryForKey(QStringLiteral("AUPresets")).value_or(QVariantMap()).value(detune->uid()).toMap(), cache);
    KSAUDescriptor::setFactoryPresetLoader(nullptr);
}

TEST_F(UnitInfoTest, UserPresetsAreTheReadablePresetFilesOfTheUnitsFolder)
{
    const KSAUDescriptorPtr unit = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Prs1.prs1"), QStringLiteral("Maker"),
                                                               QStringLiteral("Unit"), false, true);
    EXPECT_EQ(unit->userPresetsURL(), home.path() + QStringLiteral("/Library/Audio/Presets/Maker/Unit"));
    EXPECT_TRUE(unit->userPresets().isEmpty());
    QDir().mkpath(unit->userPresetsURL());
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(unit->userPresetsURL() + QLatin1Char('/') + QString::fromLatin1(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    };
    const auto plist = [](const QVariantMap &m) { return PropertyListSerialization::dataWithPropertyList(m, PropertyListFormat::XML); };
    // The name inside the file wins over the file name, so this is listed as Warm Room, while
    // Bright, which has no name of its own, goes by its base name.
    write("Warm.aupreset", plist({{QStringLiteral("name"), QStringLiteral("Warm Room")}, {QStringLiteral("data"), qint64(1)}}));
    write("Bright.aupreset", plist({{QStringLiteral("data"), qint64(2)}}));
    // This file and those after it must stay out: the extension is matched with its case, a preset
    // may not be empty or unreadable, and names starting with a dot are skipped even when the
    // content is good.
    write("Upper.AUPRESET", plist({{QStringLiteral("name"), QStringLiteral("x")}}));
    write("Empty.aupreset", plist({}));
    write("Broken.aupreset", "not a property list");
    write(".Hidden.aupreset", plist({{QStringLiteral("name"), QStringLiteral("hidden")}}));
    write(".aupreset", plist({{QStringLiteral("name"), QStringLiteral("no base name")}}));
    write("Other.txt", plist({{QStringLiteral("name"), QStringLiteral("other")}}));
    QStringList names;
    for (const QVariant &preset : unit->userPresets()) {
        const QVariantMap fields = preset.toMap();
        names.append(fields.value(QStringLiteral("name")).toString());
        EXPECT_TRUE(fields.value(QStringLiteral("fileURL")).toString().startsWith(unit->userPresetsURL()));
        EXPECT_FALSE(fields.value(QStringLiteral("preset")).toMap().isEmpty());
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("Bright"), QStringLiteral("Warm Room")}));

    // Names a plugin gives itself never lead out of the presets folder.
    const KSAUDescriptorPtr sly = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Prs2.prs2"), QStringLiteral(".."),
                                                              QStringLiteral("../../etc"), false, true);
    // A slash becomes a colon, which turns ../../etc into a single folder name. A maker of just
    // two dots would still climb a level and gets an underscore in front.
    EXPECT_EQ(sly->userPresetsURL(), home.path() + QStringLiteral("/Library/Audio/Presets/_../..:..:etc"));
}

TEST_F(UnitInfoTest, PoliciesByUidOrVendorUpToTheirMaximumVersion)
{
    const QVariantMap table{
        {QStringLiteral("aufx.Pol1.pol1"), QVariantMap{{QStringLiteral("maxVersion"), qint64(65536)},
                                                       {QStringLiteral("keepUILoaded"), true}}},
        {QStringLiteral("Vendor"), QVariantMap{{QStringLiteral("keepUILoaded"), false}}},
        {QStringLiteral("Odd"), QStringLiteral("not a policy")},
    };
    struct Case
    {
        const char *uid;
        const char *vendor;
        quint32 version;
        // No value means that no policy is expected, which differs from a policy that says false.
        std::optional<bool> keepUILoaded;
    };
    // The limit is exclusive: version 65535 gets the policy and 65536 does not. A unit with an
    // entry of its own that is past its limit does not fall back to its vendor's entry either.
    // Pol2 has no entry and takes the vendor's; an entry that is not a map counts as none.
    const Case cases[] = {
        {"aufx.Pol1.pol1", "Vendor", 65535, true},
        {"aufx.Pol1.pol1", "Vendor", 65536, std::nullopt},
        {"aufx.Pol2.pol2", "Vendor", 1, false},
        {"aufx.Pol3.pol3", "Odd", 1, std::nullopt},
        {"aufx.Pol4.pol4", "Nobody", 1, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<QVariantMap> policy =
            KSAUPolicyForUnit(table, QString::fromLatin1(c.uid), QString::fromLatin1(c.vendor), c.version);
        EXPECT_EQ(policy.has_value(), c.keepUILoaded.has_value()) << c.uid << " " << c.version;
        if (policy && c.keepUILoaded) {
            EXPECT_EQ(policy->value(QStringLiteral("keepUILoaded")).toBool(), *c.keepUILoaded);
        }
    }
    // The framework's own policy file, beside its library.
    const KSAUDescriptorPtr x42 = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Pol5.pol5"), QStringLiteral("Robin Gareus"),
                                                              QStringLiteral("Meter"), false, true);
    EXPECT_TRUE(x42->keepUILoaded());
    EXPECT_FALSE(KSAUDescriptor::initWithUid(QStringLiteral("aufx.Pol6.pol6"), QStringLiteral("Else"), QStringLiteral("X"), false,
                                             true)->keepUILoaded());
}

TEST_F(UnitInfoTest, ErrorTextsAndTheCurrentError)
{
    const KSAUDescriptorPtr unit = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Err1.err1"), QStringLiteral("Maker"),
                                                               QStringLiteral("Crusher"), false, true);
    struct Case
    {
        qint32 code;
        const char *title;
        const char *message;
    };
    // Code 0 is no error and gives empty texts. A code without a text of its own, such as -10875,
    // gets the general message with the number in it.
    const Case cases[] = {
        {0, "", ""},
        {6000, "Audio Unit Error", "The Audio Unit component for \"Crusher\" could not be found."},
        {6001, "Audio Unit Error", "The Audio Unit component for \"Crusher\" could not be opened."},
        {6004, "Audio Unit Disabled",
         "The Audio Unit component for \"Crusher\" has been disabled to prevent further Audio Unit hosting instability."},
        {6008, "Audio Unit Error", "The Audio Unit component for \"Crusher\" took too long to load."},
        {6009, "Audio Unit Error", "The Audio Unit component for \"Crusher\" could not be validated."},
        {-10875, "Audio Unit Error",
         "An error occurred while trying to load \"Crusher\", (Error code: -10875).\n\nIf the problem persists, please "
         "contact the plugin developer"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(unit->errorTitle(c.code), QString::fromUtf8(c.title)) << c.code;
        EXPECT_EQ(unit->errorMessage(c.code), QString::fromUtf8(c.message)) << c.code;
    }
    const QString system = KSAUOperatingSystemVersionText();
    EXPECT_EQ(unit->errorTitle(6002), QStringLiteral("Plugin Disabled - Update May Be Required"));
    EXPECT_TRUE(unit->errorMessage(6002).startsWith(
        QStringLiteral("Due to changes made by Apple, an update may be required for \"Crusher\" to work on MacOS %1.\n\n").arg(system)));
    EXPECT_EQ(unit->errorTitle(6003), QStringLiteral("Plugin Disabled - Update Required"));
    EXPECT_EQ(unit->errorMessage(6003),
              QStringLiteral("Due to changes made by Apple, an update appears to be required for \"Crusher\" to work on MacOS "
                             "%1.\n\nPlease check with the plugin developer for updates.").arg(system));

    // There is no error object until a code is recorded. It then carries the title as its
    // description and the full message as the recovery suggestion.
    EXPECT_EQ(unit->currentError(), std::nullopt);
    unit->setLastLoadError(6004);
    const std::optional<Error> error = unit->currentError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), KSAudioUnitErrorDomain);
    EXPECT_EQ(error->code(), 6004);
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("Audio Unit Disabled"));
    EXPECT_EQ(error->userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(), unit->errorMessage(6004));

    // PRETTY_NAME is taken when present, otherwise NAME and VERSION_ID joined by a space, and
    // 0.0.0 when none of them is given. Surrounding quotes are removed and escaped quotes inside
    // are restored.
    const std::pair<const char *, const char *> releases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
        {"# only a comment\nID=x\n", "0.0.0"},
        {"PRETTY_NAME='Quoted \\\"Name\\\"'\n", "Quoted \"Name\""},
    };
    for (const auto &[text, expected] : releases)
        EXPECT_EQ(KSAUOperatingSystemVersionFromOSRelease(text), QString::fromLatin1(expected)) << text;
}

TEST_F(UnitInfoTest, OwnViewsFollowTheConfigurationAndTheSystemMaker)
{
    const KSAUDescriptorPtr withView = unitWithConfiguration(QStringLiteral("aufx.View.has1"),
                                                             {{QStringLiteral("HasCustomView"), true}});
    // The configuration says true and outweighs the flag set on the descriptor. Where the
    // configuration is silent, as for the last unit, the flag decides.
    withView->setHasCustomView(false);
    EXPECT_TRUE(withView->hasCustomView());
    // The middle part of the identifier is the maker. For appl the answer is no when the
    // configuration says nothing, although a new descriptor of another maker says yes.
    const KSAUDescriptorPtr system = unitWithConfiguration(QStringLiteral("aufx.appl.sys1"), {});
    EXPECT_FALSE(system->hasCustomView());
    const KSAUDescriptorPtr other = unitWithConfiguration(QStringLiteral("aufx.Othr.oth1"), {});
    EXPECT_TRUE(other->hasCustomView()) << "new descriptors start with an own view";
    other->setHasCustomView(false);
    EXPECT_FALSE(other->hasCustomView());
}

} // namespace
