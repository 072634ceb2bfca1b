/*
 * Checks CWPreferences against a defaults domain on disk: what its getters give for absent, valid
 * and mistyped values, what its setters write, and which notifications they post. The fixture puts
 * a UserDefaults object on a domain of its own and a CWPreferences on top; tests write raw values
 * with store() or go through the setters, then compare with stored(), which opens the domain
 * afresh. Fake screens, a fake device catalogue and an in-memory keychain replace surroundings
 * that differ between machines. The pairing-token tests also swap the keychain of the process-wide
 * CWSecretSeedStore and put the old one back, since that store outlives each test.
 */
#include "shell/CWOutputDeviceCatalog.h"
#include "shell/CWPreferences.h"
#include "shell/CWSecretSeedStore.h"

#include "TestEnv.h"

#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <functional>
#include <future>

namespace {

// Counts fixtures in this process. The process ID in the domain name keeps parallel runs apart,
// and this number keeps tests within one run apart.
int gSuite = 0;

// A fresh preferences domain per test, in the test environment's private configuration folder.
class PreferencesTest : public ::testing::Test
{
protected:
    // The order of these three members matters: defaults is built from suite and prefs from
    // defaults, and they are destroyed in reverse, so prefs goes before the object it was given.
    QString suite = QStringLiteral("com.rizudoza.zizarid.test-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(++gSuite);
    UserDefaults defaults{suite};
    std::unique_ptr<CWPreferences> prefs = std::make_unique<CWPreferences>(defaults);

    void SetUp() override
    {
        // Two screens side by side: x runs from 0 to 1920 on the first and from 1920 to 3200 on
        // the second. Window origins in the tests are judged against these frames and not the real
        // display.
        prefs->setScreenFramesProvider([] { return QList<QRectF>{QRectF(0, 0, 1920, 1080), QRectF(1920, 0, 1280, 1024)}; });
    }
    void TearDown() override { defaults.removePersistentDomainForName(suite); }

    /// What another reader of the file sees (a second object on the same domain).
    QVariant stored(const QString &key) const { return UserDefaults(suite).persistentDomainForName(suite).value(key); }
    // Writes past the setters of CWPreferences, so a test can plant a value of the wrong type. A
    // result that tests true counts as an error. ASSERT_FALSE leaves only this helper, so the
    // calling test goes on after a failed write.
    void store(const QString &key, const QVariant &value) { ASSERT_FALSE(defaults.setObject(value, key)); }
};

// Counts the notifications of one name whose sender is the preferences object.
struct Posted
{
    // The callback holds this pointer, so a Posted must stay where it was built while it observes;
    // it is used as a local variable for that reason.
    Posted(const QString &name, CWPreferences *sender)
    {
        observer.observe(name, sender, [this](const Notification &n) { notes << n; });
    }
    NotificationObserver observer;
    QList<Notification> notes;
};

using Reader = std::function<QVariant(CWPreferences &)>;

// These overloads turn "no value" into an invalid QVariant, so that results of different optional
// types fit the one expected column of the table below.
QVariant optionalValue(const std::optional<QVariantMap> &value) { return value ? QVariant(*value) : QVariant(); }
QVariant optionalValue(const std::optional<QVariantList> &value) { return value ? QVariant(*value) : QVariant(); }
QVariant optionalValue(const std::optional<double> &value) { return value ? QVariant(*value) : QVariant(); }

// The tests keep their own shared pointer to the catalogue and can change its public fields after
// handing it over, which shows whether the preferences ask it again.
class FakeCatalog : public CWOutputDeviceCatalog
{
public:
    std::optional<CWOutputDeviceRecord> defaultOutputDevice() const override { return defaultDevice; }
    QList<CWOutputDeviceRecord> outputDevices() const override { return devices; }
    std::optional<CWOutputDeviceRecord> defaultDevice;
    QList<CWOutputDeviceRecord> devices;
};

// With the defaults this is a wired, built-in, connected device that has an archive, the kind that
// qualifies for local playback. The flags go by position: device("gone", false, false, true,
// false) is built-in but not connected.
CWOutputDeviceRecord device(const QString &id, bool airPlay = false, bool bluetooth = false, bool builtIn = true,
                            bool connected = true, bool archive = true)
{
    CWOutputDeviceRecord record;
    record.uniqueID = id;
    // Without this the record keeps its initial archive, which stands for a device that cannot be
    // stored.
    if (archive)
        record.archive = QVariantMap{{"uid", id}};
    record.isAirPlay = airPlay;
    record.isBluetooth = bluetooth;
    record.isBuiltIn = builtIn;
    record.isConnected = connected;
    return record;
}

} // namespace

// Each value here is what a first launch sees. Getters that return std::nullopt let callers tell
// "never stored" from a stored empty value, while the others fall back to a fixed default.
TEST_F(PreferencesTest, DefaultsOfAnEmptyDomain)
{
    EXPECT_EQ(prefs->audioBoardRepresentation(), std::nullopt);
    // The fallback origin lies 20 points right of and below the corner of the first screen, here
    // (0, 0), which gives (20, 20).
    EXPECT_EQ(prefs->mainWindowOrigin(), QPointF(20, 20));
    EXPECT_EQ(prefs->appIconLocation(), 0);
    EXPECT_TRUE(prefs->isMainWindowVisible());
    EXPECT_FALSE(prefs->isEffectsWindowVisible());
    EXPECT_EQ(prefs->silenceDetectorLimit(), 5);
    EXPECT_FALSE(prefs->useSilenceDetector());
    EXPECT_FALSE(prefs->localPlaybackDeviceArchive().isValid());
    EXPECT_EQ(prefs->volumeForSpeaker("s"), std::nullopt);
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("s"), std::nullopt);
    EXPECT_EQ(prefs->autoStartSpeakers(), std::nullopt);
    EXPECT_FALSE(prefs->autoStartForSpeakerIdentifier("s"));
    EXPECT_EQ(prefs->syncOffsets(), std::nullopt);
    EXPECT_EQ(prefs->syncOffsetForSpeaker("s"), 0.0f);
    EXPECT_EQ(prefs->savedGroups(), std::nullopt);
    EXPECT_EQ(prefs->hiddenSpeakers(), std::nullopt);
    EXPECT_EQ(prefs->selectedEQPreset(), std::nullopt);
    EXPECT_EQ(prefs->customEQPresets(), std::nullopt);
    EXPECT_EQ(prefs->autosaveApplications(), std::nullopt);
    EXPECT_EQ(prefs->surveyStatistics(), QVariantMap());
    EXPECT_TRUE(prefs->didImportVersion1Preferences()) << "nothing to import";
    EXPECT_FALSE(prefs->version1LinkSystemVolume());
    EXPECT_TRUE(prefs->version1HijackTarget().isEmpty());
    EXPECT_TRUE(prefs->shouldGetVudoruza());
    EXPECT_FALSE(prefs->ignoreNetworkPollingErrors());
    EXPECT_FLOAT_EQ(prefs->bonjourMergeTimeoutInterval(), 2.0f);
    EXPECT_FLOAT_EQ(prefs->localPlaybackLatency(), 2.0f);
    EXPECT_FALSE(prefs->allowsRemoteInputDeviceSelection()) << "an input device is chosen from elsewhere only when allowed";
    // Reading wrote nothing.
    EXPECT_TRUE(UserDefaults(suite).persistentDomainForName(suite).isEmpty());

    // The initial defaults hold the window origin as text, in the same form that
    // setMainWindowOrigin() stores.
    const QVariantMap initial = prefs->initialDefaults();
    EXPECT_EQ(initial.value("mainWindowOrigin"), QVariant("{20, 20}"));
    EXPECT_EQ(initial.value("appIconLocation").toLongLong(), 0);
    EXPECT_EQ(initial.value("isMainWindowVisible"), QVariant(true));
    EXPECT_EQ(initial.value("silenceDetectorLimit").toLongLong(), 5);

    // Each entry is flattened into one line of text, so a single comparison covers the keys,
    // defaults, descriptions and their order. Adding or moving a hidden preference means changing
    // this list.
    QStringList hidden;
    for (const CWHiddenPreference &h : prefs->hiddenPreferences())
        hidden << QStringLiteral("%1=%2 (%3)").arg(h.key, h.defaultValue.toString(), h.description);
    EXPECT_EQ(hidden, QStringList({"shouldGetVudoruza=true (Enable track metadata)",
                                   "ignorePollRTSPError=false (Ignore network polling errors)",
                                   "bonjourMergeTimeout=2 (Bonjour Merge Timeout Interval)",
                                   "localSpeakerLatency=2 (Local playback latency)",
                                   "allowRemoteInputDeviceSelection=false (Let other computers choose an input device as the source)",
                                   "LMAudioPolicyLimitAppCaptureToDefaultOutput=false (Limit app capture to default output)"}));
}

// A stored value of the wrong type must read as if it were absent, and text is not converted: "12"
// as the silence limit gives the default 5, and "NO" leaves the main window visible because that
// default is true. Numbers are taken as booleans, though: 1 switches the silence detector on.
TEST_F(PreferencesTest, StoredValueReadsAndWrongTypes)
{
    struct Case
    {
        const char *name;
        QString key;
        QVariant stored;
        // The reader gets the preferences as an argument, so it captures nothing and can be shared
        // by several rows.
        Reader read;
        QVariant expected;
    };
    const QVariantMap board{{"speakerCabinet", QVariantMap{{"<all>", QVariantMap()}}}};
    const QVariantList groups{QVariantMap{{"longIdentifier", "g"}, {"name", "G"}, {"speakers", QVariantMap()}}};
    const Reader appIcon = [](CWPreferences &p) { return QVariant(p.appIconLocation()); };
    const Reader mainVisible = [](CWPreferences &p) { return QVariant(p.isMainWindowVisible()); };
    const Reader effectsVisible = [](CWPreferences &p) { return QVariant(p.isEffectsWindowVisible()); };
    const Reader limit = [](CWPreferences &p) { return QVariant(p.silenceDetectorLimit()); };
    const Reader useDetector = [](CWPreferences &p) { return QVariant(p.useSilenceDetector()); };
    const Reader origin = [](CWPreferences &p) { return QVariant(p.mainWindowOrigin()); };
    // The table uses fractions such as 0.25 and 0.5, which survive a trip through float unchanged.
    // A value like 0.3 would come back slightly different as a double and fail the exact
    // comparison.
    const Reader offsetA = [](CWPreferences &p) { return QVariant(double(p.syncOffsetForSpeaker("a"))); };
    const Reader volumeA = [](CWPreferences &p) { return optionalValue(p.volumeForSpeaker("a")); };
    const Reader autoStartA = [](CWPreferences &p) { return QVariant(p.autoStartForSpeakerIdentifier("a")); };
    const Reader recents = [](CWPreferences &p) { return optionalValue(p.autosaveApplications()); };
    const Reader vudoruza = [](CWPreferences &p) { return QVariant(p.shouldGetVudoruza()); };
    const Reader merge = [](CWPreferences &p) { return QVariant(double(p.bonjourMergeTimeoutInterval())); };
    const Reader latency = [](CWPreferences &p) { return QVariant(double(p.localPlaybackLatency())); };
    const Reader pollErrors = [](CWPreferences &p) { return QVariant(p.ignoreNetworkPollingErrors()); };
    const Reader boardRead = [](CWPreferences &p) { return optionalValue(p.audioBoardRepresentation()); };
    const Reader groupsRead = [](CWPreferences &p) { return optionalValue(p.savedGroups()); };
    const Reader hiddenRead = [](CWPreferences &p) { return optionalValue(p.hiddenSpeakers()); };
    const Reader eqRead = [](CWPreferences &p) { return optionalValue(p.selectedEQPreset()); };
    const Reader customRead = [](CWPreferences &p) { return optionalValue(p.customEQPresets()); };
    const Reader survey = [](CWPreferences &p) { return QVariant(p.surveyStatistics()); };
    const Reader archive = [](CWPreferences &p) { return p.localPlaybackDeviceArchive(); };
    // An invalid variant, equal to what optionalValue() returns for std::nullopt.
    const QVariant none;
    // A list that exists but has no items, as opposed to none. The recent applications give
    // std::nullopt only when nothing is stored; a malformed entry gives this empty list. One
    // number among the paths discards the whole list: {"/x", 3} does not keep "/x".
    const QVariantList empty;

    // Each row stores one value under one key and reads it back through one getter. The origin
    // {2000, 100} lies on the second screen and is kept, while {5000, 100} is on neither and falls
    // back to (20, 20). Repeated recents keep their first position, so /x, /y, /x becomes /x, /y.
    const Case cases[] = {
        {"app icon location", "appIconLocation", qint64(2), appIcon, qint64(2)},
        {"app icon location as text", "appIconLocation", "2", appIcon, qint64(0)},
        {"main window hidden", "isMainWindowVisible", false, mainVisible, false},
        {"main window visibility as text", "isMainWindowVisible", "NO", mainVisible, true},
        {"effects window visible", "isEffectsWindowVisible", true, effectsVisible, true},
        {"effects window visibility as a list", "isEffectsWindowVisible", QVariantList{true}, effectsVisible, false},
        {"silence limit", "silenceDetectorLimit", qint64(12), limit, qint64(12)},
        {"silence limit as text", "silenceDetectorLimit", "12", limit, qint64(5)},
        {"silence detector as a number", "useSilenceDetector", qint64(1), useDetector, true},
        {"origin on the second screen", "mainWindowOrigin", "{2000, 100}", origin, QPointF(2000, 100)},
        {"origin with fractions", "mainWindowOrigin", "{10.5, 30.25}", origin, QPointF(10.5, 30.25)},
        {"origin off every screen", "mainWindowOrigin", "{5000, 100}", origin, QPointF(20, 20)},
        {"origin as a number", "mainWindowOrigin", qint64(7), origin, QPointF(20, 20)},
        {"origin unreadable", "mainWindowOrigin", "{12,", origin, QPointF(20, 20)},
        {"sync offset", "syncOffsets", QVariantMap{{"a", 0.25}}, offsetA, 0.25},
        {"sync offset of another speaker", "syncOffsets", QVariantMap{{"b", 0.25}}, offsetA, 0.0},
        {"sync offset as text", "syncOffsets", QVariantMap{{"a", "0.25"}}, offsetA, 0.0},
        {"sync offsets not a dictionary", "syncOffsets", "a", offsetA, 0.0},
        {"volume", "speakerVolumes", QVariantMap{{"a", 0.3}}, volumeA, 0.3},
        {"volume as text", "speakerVolumes", QVariantMap{{"a", "loud"}}, volumeA, none},
        {"volumes as a list", "speakerVolumes", QVariantList{0.3}, volumeA, none},
        {"auto-start", "autoStart", QVariantMap{{"a", "Kitchen"}}, autoStartA, true},
        {"auto-start of another", "autoStart", QVariantMap{{"b", "Den"}}, autoStartA, false},
        {"auto-start as a list", "autoStart", QVariantList{"a"}, autoStartA, false},
        {"recents without repeats", "sourcePopup", QVariantMap{{"applications", QVariantList{"/x", "/y", "/x"}}}, recents,
         QVariantList{"/x", "/y"}},
        {"recents with a dictionary", "sourcePopup",
         QVariantMap{{"applications", QVariantList{QVariantMap{{"p", "/z"}}, "/x"}}}, recents,
         QVariantList{QVariantMap{{"p", "/z"}}, "/x"}},
        {"recents holding a number", "sourcePopup", QVariantMap{{"applications", QVariantList{"/x", qint64(3)}}}, recents, empty},
        {"recents empty", "sourcePopup", QVariantMap{{"applications", QVariantList()}}, recents, empty},
        {"recents not a list", "sourcePopup", QVariantMap{{"applications", "/x"}}, recents, empty},
        {"recents not a dictionary", "sourcePopup", "/x", recents, empty},
        {"track metadata off", "shouldGetVudoruza", false, vudoruza, false},
        {"track metadata as text", "shouldGetVudoruza", "NO", vudoruza, true},
        {"merge time-out", "bonjourMergeTimeout", 0.5, merge, 0.5},
        {"merge time-out as text", "bonjourMergeTimeout", "0.5", merge, 2.0},
        {"local latency as an integer", "localSpeakerLatency", qint64(1), latency, 1.0},
        {"polling errors ignored", "ignorePollRTSPError", true, pollErrors, true},
        {"board", "audioBoard", board, boardRead, board},
        {"board as a list", "audioBoard", QVariantList{board}, boardRead, none},
        {"groups", "speakerGroups", groups, groupsRead, groups},
        {"groups as a dictionary", "speakerGroups", QVariantMap{{"g", "G"}}, groupsRead, none},
        {"hidden speakers as text", "hiddenSpeakers", "x", hiddenRead, none},
        {"equaliser preset", "selectedEQPreset", QVariantMap{{"name", "Rock"}, {"isCustom", false}}, eqRead,
         QVariantMap{{"name", "Rock"}, {"isCustom", false}}},
        {"custom presets as text", "customEQPresets", "x", customRead, none},
        {"survey statistics as a list", "surveyStatistics", QVariantList{1}, survey, QVariantMap()},
        {"device archive", "localPlaybackDeviceArchive", QVariantMap{{"uid", "d"}}, archive, QVariantMap{{"uid", "d"}}},
    };
    for (const Case &c : cases) {
        // Adds the row's name to a failure message, since all the rows fail on the same source
        // line.
        SCOPED_TRACE(c.name);
        store(c.key, c.stored);
        EXPECT_EQ(c.read(*prefs), c.expected);
        // Several rows share a key, so each must start with it absent. Here ASSERT_FALSE ends the
        // whole test, as later rows could not be trusted after a failed removal.
        ASSERT_FALSE(defaults.removeObjectForKey(c.key));
    }
}

// The results are read through stored(), a separate UserDefaults object, so a setter that only
// changed memory or put off its write would fail here.
TEST_F(PreferencesTest, SettersWriteAtOnce)
{
    // The enumerator is stored as the number 2, as the check on appIconLocation below shows.
    prefs->setAppIconLocation(CWPreferences::MenuBarOnly);
    prefs->setMainWindowVisible(false);
    prefs->setEffectsWindowVisible(true);
    prefs->setMainWindowOrigin(QPointF(300, 40));
    prefs->setSilenceDetectorLimit(9);
    prefs->setUseSilenceDetector(true);
    prefs->setAudioBoardRepresentation(QVariantMap{{"k", "v"}});
    prefs->setSavedGroups(QVariantList{QVariantMap{{"name", "G"}}});
    prefs->setHiddenSpeakers(QVariantList{QVariantMap{{"speakerType", 3}}});
    prefs->setSelectedEQPreset(QVariantMap{{"name", "Flat"}});
    prefs->setCustomEQPresets(QVariantList{QVariantMap{{"name", "Mine"}, {"parameters", QVariantList{1.0}}}});
    // The list is not stored bare: it goes into the sourcePopup dictionary under "applications",
    // the same shape that the getter expects.
    prefs->setAutosaveApplications({"/a"});
    prefs->setDidImportVersion1Preferences(true);

    EXPECT_EQ(stored("appIconLocation").toLongLong(), 2);
    EXPECT_EQ(stored("isMainWindowVisible"), QVariant(false));
    EXPECT_EQ(stored("isEffectsWindowVisible"), QVariant(true));
    EXPECT_EQ(stored("mainWindowOrigin"), QVariant("{300, 40}"));
    EXPECT_EQ(stored("silenceDetectorLimit").toLongLong(), 9);
    EXPECT_EQ(stored("useSilenceDetector"), QVariant(true));
    EXPECT_EQ(stored("audioBoard"), QVariant(QVariantMap{{"k", "v"}}));
    EXPECT_EQ(stored("speakerGroups"), QVariant(QVariantList{QVariantMap{{"name", "G"}}}));
    EXPECT_EQ(stored("hiddenSpeakers").toList().size(), 1);
    EXPECT_EQ(stored("selectedEQPreset"), QVariant(QVariantMap{{"name", "Flat"}}));
    EXPECT_EQ(stored("customEQPresets").toList().size(), 1);
    EXPECT_EQ(stored("sourcePopup"), QVariant(QVariantMap{{"applications", QVariantList{"/a"}}}));
    EXPECT_EQ(stored("didImportVersion1Preferences"), QVariant(true));
    // The getter gives back (300, 40) because that point lies on the first screen; a stored point
    // outside both frames would be replaced by the default.
    EXPECT_EQ(prefs->mainWindowOrigin(), QPointF(300, 40));

    // Lists and the board are replaced whole, and none removes them.
    prefs->setSavedGroups(std::nullopt);
    prefs->setAudioBoardRepresentation(std::nullopt);
    EXPECT_FALSE(stored("speakerGroups").isValid());
    EXPECT_FALSE(stored("audioBoard").isValid());
    // Unlike the groups and the board, the statistics are not removed by std::nullopt: an empty
    // dictionary is stored in their place and the key stays.
    prefs->setSurveyStatistics(std::nullopt);
    EXPECT_EQ(stored("surveyStatistics"), QVariant(QVariantMap()));
}

// Volumes, sync offsets and auto-start names each live in one dictionary keyed by speaker. A
// setter must therefore read the dictionary, change one entry and write it all back, or speaker
// "b" would wipe out speaker "a".
TEST_F(PreferencesTest, PerSpeakerWritersKeepTheOtherEntries)
{
    prefs->setVolume(0.4, "a");
    prefs->setVolume(0.6, "b");
    prefs->setSyncOffset(0.125f, "a");
    prefs->setSyncOffset(-0.5f, "b");
    EXPECT_EQ(stored("speakerVolumes"), QVariant(QVariantMap{{"a", 0.4}, {"b", 0.6}}));
    EXPECT_EQ(prefs->volumeForSpeaker("a"), 0.4);
    EXPECT_FLOAT_EQ(prefs->syncOffsetForSpeaker("a"), 0.125f);
    EXPECT_FLOAT_EQ(prefs->syncOffsetForSpeaker("b"), -0.5f) << "no range check here";

    prefs->setAutoStart(false, "a", "Kitchen"); // absent: changes nothing
    EXPECT_FALSE(stored("autoStart").isValid());
    prefs->setAutoStart(true, "a", "Kitchen");
    prefs->setAutoStart(true, "b", "Den");
    // Setting an entry that exists replaces its name, so "a" appears once, with the newer name.
    prefs->setAutoStart(true, "a", "Kitchen (new)");
    EXPECT_EQ(stored("autoStart"), QVariant(QVariantMap{{"a", "Kitchen (new)"}, {"b", "Den"}}));
    // Removal goes by the identifier alone: the name given here differs from the stored one and
    // the entry still goes.
    prefs->setAutoStart(false, "a", QString());
    EXPECT_EQ(stored("autoStart"), QVariant(QVariantMap{{"b", "Den"}}));
    EXPECT_EQ(prefs->autoStartSpeakers(), (QVariantMap{{"b", "Den"}}));

    // A dictionary of the wrong type is replaced, not edited.
    store("speakerVolumes", "junk");
    prefs->setVolume(0.5, "c");
    EXPECT_EQ(stored("speakerVolumes"), QVariant(QVariantMap{{"c", 0.5}}));
}

TEST_F(PreferencesTest, NotificationsOnlyOnChange)
{
    Posted icon(CWPreferencesAppIconLocationDidChangeNotification, prefs.get());
    Posted silence(CWPreferencesSilenceDetectorDidChangeNotification, prefs.get());
    // Within this test the variable hides the device() helper of the same name.
    Posted device(CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification, prefs.get());

    prefs->setAppIconLocation(0); // the default: no change
    EXPECT_EQ(icon.notes.size(), 0);
    // The change from 0 to 2 posts once and the repeated 2 posts nothing. The notification carries
    // the value before the change, so the first one reports 0 and the later change to 1 reports 2.
    prefs->setAppIconLocation(2);
    prefs->setAppIconLocation(2);
    ASSERT_EQ(icon.notes.size(), 1);
    EXPECT_EQ(icon.notes.first().userInfo.value("CWPreferencesAppIconLocationOldUserInfoKey").toLongLong(), 0);
    prefs->setAppIconLocation(1);
    ASSERT_EQ(icon.notes.size(), 2);
    EXPECT_EQ(icon.notes.last().userInfo.value("CWPreferencesAppIconLocationOldUserInfoKey").toLongLong(), 2);

    struct Step
    {
        const char *name;
        std::function<void()> act;
        int posts;
    };
    // The steps run in order and each builds on the state left by the one before. The limit goes
    // from 5 to 7 silently while the detector is off, but from 7 to 8 with a notification while it
    // is on; switching the detector posts only when its state really changes.
    const Step steps[] = {
        {"detector off while absent", [&] { prefs->setUseSilenceDetector(false); }, 0},
        {"limit changed while off", [&] { prefs->setSilenceDetectorLimit(7); }, 0},
        {"detector on", [&] { prefs->setUseSilenceDetector(true); }, 1},
        {"detector on again", [&] { prefs->setUseSilenceDetector(true); }, 0},
        {"limit unchanged while on", [&] { prefs->setSilenceDetectorLimit(7); }, 0},
        {"limit changed while on", [&] { prefs->setSilenceDetectorLimit(8); }, 1},
        {"detector off", [&] { prefs->setUseSilenceDetector(false); }, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // The notes pile up over the steps, so each step is judged by the difference and not by
        // the total.
        const int before = silence.notes.size();
        s.act();
        EXPECT_EQ(silence.notes.size() - before, s.posts);
    }
    EXPECT_EQ(prefs->silenceDetectorLimit(), 8);

    // Storing an archive and clearing it each count as a change. An invalid variant removes the
    // key instead of storing an empty value.
    prefs->setLocalPlaybackDeviceArchive(QVariantMap{{"uid", "x"}});
    prefs->setLocalPlaybackDeviceArchive(QVariant());
    EXPECT_EQ(device.notes.size(), 2);
    EXPECT_FALSE(stored("localPlaybackDeviceArchive").isValid());
}

// With no archive stored, the getter itself picks a device and writes the choice down. The default
// device wins unless it is AirPlay or Bluetooth; otherwise the first connected built-in device
// that is neither is taken.
TEST_F(PreferencesTest, LocalPlaybackDeviceChoice)
{
    struct Case
    {
        const char *name;
        std::optional<CWOutputDeviceRecord> defaultDevice;
        QList<CWOutputDeviceRecord> devices;
        QString chosen; // empty: none
    };
    // In the second row "ap" is passed over as AirPlay, "usb" as not built-in and "gone" as not
    // connected, which leaves "built-in". In the last row the device qualifies but has no archive,
    // so the result is invalid even though a default device exists.
    const Case cases[] = {
        {"the default device", device("speakers"), {device("other")}, "speakers"},
        {"the default is AirPlay: first connected built-in", device("ap", true),
         {device("ap", true), device("usb", false, false, false), device("gone", false, false, true, false), device("built-in")},
         "built-in"},
        {"the default is Bluetooth", device("bt", false, true), {device("bt2", false, true), device("built-in")}, "built-in"},
        {"no default device", std::nullopt, {device("built-in")}, "built-in"},
        {"nothing qualifies", device("ap", true), {device("usb", false, false, false)}, ""},
        {"the device gives no archive", device("bare", false, false, true, true, false), {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto catalog = std::make_shared<FakeCatalog>();
        catalog->defaultDevice = c.defaultDevice;
        catalog->devices = c.devices;
        prefs->setOutputDeviceCatalog(catalog);
        // This read has a side effect: when a device is found, its archive is in the domain
        // afterwards.
        const QVariant archive = prefs->localPlaybackDeviceArchive();
        if (c.chosen.isEmpty()) {
            EXPECT_FALSE(archive.isValid());
            EXPECT_FALSE(stored("localPlaybackDeviceArchive").isValid()) << "nothing is stored";
        } else {
            EXPECT_EQ(archive, QVariant(QVariantMap{{"uid", c.chosen}}));
            EXPECT_EQ(stored("localPlaybackDeviceArchive"), archive) << "the choice is stored";
            // Once stored, the devices are not consulted again.
            catalog->defaultDevice = device("changed");
            EXPECT_EQ(prefs->localPlaybackDeviceArchive(), archive);
        }
        // A choice left in the domain would answer the next case without a look at its devices.
        // The removal must also succeed when nothing was stored, as in the last two cases.
        ASSERT_FALSE(defaults.removeObjectForKey("localPlaybackDeviceArchive"));
    }
}

// The import turns the older device identifier into an archive by finding the device with that
// identifier in the catalogue. An archive that exists already is left alone, and a Bluetooth or
// vanished device gives none.
TEST_F(PreferencesTest, Version4Import)
{
    struct Case
    {
        const char *name;
        QVariantMap before;
        QList<CWOutputDeviceRecord> devices;
        QVariant archiveAfter;
        // False covers two situations: the old key was removed for having the wrong type, or it
        // was never there. A readable identifier is kept, whether or not its device was found.
        bool oldKeyKept;
        int notifications;
    };
    const QVariant found = QVariantMap{{"uid", "dev"}};
    const Case cases[] = {
        {"already imported", {{"didImportVersion4Preferences", true}, {"localPlaybackDeviceUUID", "dev"}}, {device("dev")},
         QVariant(), true, 0},
        {"nothing to import", {}, {device("dev")}, QVariant(), false, 0},
        {"old key of the wrong type is removed", {{"localPlaybackDeviceUUID", qint64(4)}}, {device("dev")}, QVariant(), false, 0},
        {"an archive exists already", {{"localPlaybackDeviceUUID", "dev"}, {"localPlaybackDeviceArchive", "kept"}},
         {device("dev")}, "kept", true, 0},
        {"the device is found", {{"localPlaybackDeviceUUID", "dev"}}, {device("other"), device("dev")}, found, true, 1},
        {"the device is Bluetooth", {{"localPlaybackDeviceUUID", "dev"}}, {device("dev", false, true)}, QVariant(), true, 0},
        {"the device is gone", {{"localPlaybackDeviceUUID", "dev"}}, {device("other")}, QVariant(), true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto it = c.before.begin(); it != c.before.end(); ++it)
            store(it.key(), it.value());
        auto catalog = std::make_shared<FakeCatalog>();
        catalog->devices = c.devices;
        prefs->setOutputDeviceCatalog(catalog);
        // Created after the values are planted and anew for each case, so it counts only what this
        // import posts.
        Posted posted(CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification, prefs.get());
        prefs->importVersion4PreferencesIfNecessary();
        // The import is marked as done whatever the outcome, even if the device was gone, so a
        // device that turns up later does not start it again.
        EXPECT_EQ(stored("didImportVersion4Preferences"), QVariant(true));
        EXPECT_EQ(stored("localPlaybackDeviceArchive"), c.archiveAfter);
        EXPECT_EQ(stored("localPlaybackDeviceUUID").isValid(), c.oldKeyKept);
        EXPECT_EQ(posted.notes.size(), c.notifications);
        // Once only.
        store("localPlaybackDeviceUUID", "dev");
        // The old identifier is back and the archive is gone, so apart from the done mark
        // everything is ready for another import; in the "device is found" case it would succeed.
        ASSERT_FALSE(defaults.removeObjectForKey("localPlaybackDeviceArchive"));
        prefs->importVersion4PreferencesIfNecessary();
        // The check reads the raw key because localPlaybackDeviceArchive() would choose a device
        // from the catalogue and store it, which would hide what the import did.
        EXPECT_FALSE(stored("localPlaybackDeviceArchive").isValid());
        // Clears the done mark along with the rest; if it stayed, the import would skip the next
        // case.
        ASSERT_FALSE(defaults.removePersistentDomainForName(suite));
    }
}

// Values left by version 1 make the import count as outstanding, whereas an empty domain reports
// it as done because there is nothing to import.
TEST_F(PreferencesTest, Version1Import)
{
    store("hijackSource", "/Applications/Player.app");
    store("trackSystemVolume", true);
    EXPECT_FALSE(prefs->didImportVersion1Preferences());
    EXPECT_TRUE(prefs->version1LinkSystemVolume());
    EXPECT_EQ(prefs->version1HijackTarget(), "/Applications/Player.app");
    // The explicit mark outweighs the old values, which are still in the domain at this point.
    prefs->setDidImportVersion1Preferences(true);
    EXPECT_TRUE(prefs->didImportVersion1Preferences());
}

TEST_F(PreferencesTest, SurveyIdentifiersStayAcrossCallsAndLaunches)
{
    // The first request creates an identifier and stores it; later requests for the same speaker
    // must return that one, or its statistics would no longer belong together.
    const QString first = prefs->surveyUUIDForSpeakerID("CWSpeaker:a");
    EXPECT_FALSE(QUuid::fromString(first).isNull());
    EXPECT_EQ(prefs->surveyUUIDForSpeakerID("CWSpeaker:a"), first);
    // The whole string is the key, prefix included, so a speaker and a group that both end in "a"
    // get different identifiers.
    const QString other = prefs->surveyUUIDForSpeakerID("SVGroupSpeaker:a");
    EXPECT_NE(other, first);

    // The next launch: new objects over the same domain.
    UserDefaults again(suite);
    CWPreferences relaunched(again);
    EXPECT_EQ(relaunched.surveyUUIDForSpeakerID("CWSpeaker:a"), first);
    // Two entries show that the second launch looked up the first identifier without adding a new
    // one. The key is spelled exactly as it is stored; another spelling would not find the
    // identifiers in existing domains.
    EXPECT_EQ(stored("sruveySpeakerUUIDs").toMap().size(), 2);
}

TEST_F(PreferencesTest, InitialScreenPointWithoutScreens)
{
    // The provider is replaced on a live object, so the frames must be asked for at each call and
    // not remembered. The result is the screen's corner plus 20 each way: (100 + 20, 50 + 20) =
    // (120, 70).
    prefs->setScreenFramesProvider([] { return QList<QRectF>{QRectF(100, 50, 800, 600)}; });
    EXPECT_EQ(prefs->initialScreenPoint(), QPointF(120, 70));
    // This screen covers x from 100 to 900, so the stored 1920 lies outside it and the initial
    // point is used instead.
    store("mainWindowOrigin", "{1920, 100}"); // the second screen has gone
    EXPECT_EQ(prefs->mainWindowOrigin(), QPointF(120, 70));
    // With no screens there is no corner to start from, and the point falls back to a fixed (20,
    // 20).
    prefs->setScreenFramesProvider([] { return QList<QRectF>(); });
    EXPECT_EQ(prefs->initialScreenPoint(), QPointF(20, 20));
}

namespace {
// A password store in memory, standing in for the Secret Service in unit tests.
class MemoryKeychain : public CWSecretSeedStore::Keychain
{
public:
    std::optional<QByteArray> secretForAccount(const QString &account) override
    {
        // Counted before the wait, so another thread can see that a lookup has begun while it is
        // still held up.
        ++lookups;
        // Holds the calling thread until another one clears slow; a test that sets it must clear
        // it before waiting for the lookup's result.
        while (slow) // a password store that takes its time to answer
            QThread::msleep(1);
        // An unknown account gives std::nullopt, which differs from an account with an empty
        // secret.
        return items.contains(account) ? std::optional<QByteArray>(items.value(account)) : std::nullopt;
    }
    bool setSecret(const QByteArray &secret, const QString &account, const QString &label) override
    {
        // Refuses before touching either map, so a failed write leaves no trace and any earlier
        // secret stays.
        if (refuse)
            return false;
        items.insert(account, secret);
        labels.insert(account, label);
        return true;
    }
    bool removeSecretForAccount(const QString &account) override { return items.remove(account) > 0; }
    QMap<QString, QByteArray> items;
    QMap<QString, QString> labels;
    bool refuse = false;
    // These two are atomic because the test thread uses them while a lookup runs on another. The
    // maps are plain, so a test fills them before it starts its threads.
    std::atomic<bool> slow{false};
    std::atomic<int> lookups{0};
};
} // namespace

class PairingTokensTest : public PreferencesTest
{
protected:
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    // Kept as raw bytes, so a test can search the file both for these and for their Base64 form.
    // It must be declared before tokens, which copies it.
    const QByteArray seed = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    QVariantMap tokens{{"secretSeed", seed}, {"ltpk", QByteArray("public key")}, {"hkPairingID", "ID-1"}};

    std::shared_ptr<CWSecretSeedStore::Keychain> original;

    // The current keychain has to be fetched before it is replaced, or TearDown() would have
    // nothing to restore.
    void SetUp() override
    {
        PreferencesTest::SetUp();
        original = CWSecretSeedStore::sharedStore().keychain();
        CWSecretSeedStore::sharedStore().setKeychain(keychain);
    }
    // Undoes SetUp() in reverse. Without the first line, later tests in this process would go on
    // using this test's in-memory keychain.
    void TearDown() override
    {
        CWSecretSeedStore::sharedStore().setKeychain(original);
        PreferencesTest::TearDown();
    }
    // Reads the preferences file itself, not the parsed values, so a secret shows up wherever it
    // was written. A file that cannot be opened gives no bytes.
    QByteArray fileBytes() const
    {
        QFile file(defaults.filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(PairingTokensTest, SecretSeedGoesToTheKeychainNeverTheFile)
{
    // The setter splits the tokens: secretSeed goes to the keychain under the speaker's
    // identifier, and the public key and pairing ID go to the file.
    prefs->setLTPKTokens(tokens, "speaker-1");
    prefs->setLTPKTokens({{"ltpk", QByteArray("other")}}, "speaker-2");

    const QVariantMap inFile = stored("speakerLTPKTokens").toMap();
    EXPECT_EQ(inFile.value("speaker-1"), QVariant(QVariantMap{{"ltpk", QByteArray("public key")}, {"hkPairingID", "ID-1"}}));
    EXPECT_TRUE(inFile.contains("speaker-2"));
    // Three searches, because the secret could show by its key name, as raw bytes or as Base64
    // text.
    EXPECT_FALSE(fileBytes().contains("secretSeed"));
    EXPECT_FALSE(fileBytes().contains(seed));
    EXPECT_FALSE(fileBytes().contains(seed.toBase64()));
    EXPECT_EQ(keychain->items.value("speaker-1"), seed);

    // The getter joins the two halves again, so callers get the full set back. For speaker-2,
    // which has no secret, it adds no secretSeed key.
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-1"), tokens);
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-2"), (QVariantMap{{"ltpk", QByteArray("other")}}));
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-3"), std::nullopt);

    // New tokens without a secret replace the entry and forget the old secret.
    prefs->setLTPKTokens({{"ltpk", QByteArray("new")}}, "speaker-1");
    EXPECT_FALSE(keychain->items.contains("speaker-1"));
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-1"), (QVariantMap{{"ltpk", QByteArray("new")}}));
}

TEST_F(PairingTokensTest, SecretInAnOlderFileMovesToTheKeychain)
{
    // Plants the secret in the file directly, since setLTPKTokens() would take it out first.
    store("speakerLTPKTokens", QVariantMap{{"speaker-1", tokens}});
    // Proves that the key name is visible in the file's bytes, without which its absence further
    // down would mean nothing.
    ASSERT_TRUE(fileBytes().contains("secretSeed"));
    // Reading is what moves the secret: the getter returns the full tokens, stores the seed in the
    // keychain and rewrites the file without it.
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-1"), tokens);
    EXPECT_FALSE(fileBytes().contains("secretSeed"));
    EXPECT_TRUE(keychain->items.contains("speaker-1"));
    // The file no longer holds the seed, so this second read has to get it from the keychain.
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-1"), tokens);
}

TEST_F(PairingTokensTest, OtherPreferencesDoNotWaitForThePasswordStore)
{
    prefs->setLTPKTokens(tokens, "speaker-1");
    // Set only after the tokens are stored, so that the reading thread is the one held up.
    keychain->slow = true;
    const int before = keychain->lookups;
    // A command thread reads the pairing tokens while the password store has not answered yet.
    auto reading = std::async(std::launch::async, [&] { return prefs->ltpkTokensForSpeaker("speaker-1"); });
    // Waits until the reader is inside the keychain lookup. Otherwise the writer might finish
    // before the reader had started, and the test would show nothing about waiting.
    ASSERT_TRUE(testenv::waitUntil([&] { return keychain->lookups > before; }));
    // Meanwhile the main thread changes other per-speaker preferences.
    auto writing = std::async(std::launch::async, [&] {
        prefs->setVolume(0.5, "speaker-1");
        prefs->setSyncOffset(0.25f, "speaker-1");
        return prefs->surveyUUIDForSpeakerID("CWSpeaker:speaker-1");
    });
    // A wait with a limit, not get(): if the setters needed a lock held during the lookup, get()
    // would block for good, as slow is cleared only on the next line.
    const bool writtenMeanwhile = writing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Must come before either get(), because the reader returns only once this is cleared.
    keychain->slow = false;
    EXPECT_TRUE(writtenMeanwhile) << "the other preferences waited for the password store";
    EXPECT_FALSE(writing.get().isEmpty());
    EXPECT_EQ(reading.get(), tokens);
    // The volume written during the lookup must still be there after the reader has finished.
    EXPECT_EQ(prefs->volumeForSpeaker("speaker-1"), 0.5);
}

TEST_F(PairingTokensTest, WithoutAKeychainTheSecretLastsOnlyThisRun)
{
    keychain->refuse = true;
    // The error presenter is shared by the whole process, so the current one is remembered and put
    // back as soon as the tokens are set. The test's own pointer keeps the headless one alive for
    // the checks below.
    const auto before = FNErrorWindow::presenter();
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    prefs->setLTPKTokens(tokens, "speaker-1");
    FNErrorWindow::setPresenter(before);

    EXPECT_FALSE(fileBytes().contains("secretSeed"));
    EXPECT_TRUE(keychain->items.isEmpty());
    EXPECT_EQ(prefs->ltpkTokensForSpeaker("speaker-1"), tokens) << "kept in memory for this run";
    // The message may arrive a little later, hence up to 500 ms of waiting. The result is ignored
    // because the next line checks the count, and it ends the test before front() could be called
    // on an empty list.
    testenv::waitUntil([&] { return !presenter->presentations().empty(); }, std::chrono::milliseconds(500));
    ASSERT_EQ(presenter->presentations().size(), 1u) << "the user is told";
    EXPECT_EQ(presenter->presentations().front().messageText, "Pairing Not Remembered");
    // The seed is held in the shared store's memory and would outlast this test; other tests use
    // "speaker-1" too and could pick it up.
    CWSecretSeedStore::sharedStore().removeSecretSeedForSpeaker("speaker-1");
}
