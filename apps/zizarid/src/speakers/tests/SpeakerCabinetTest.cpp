// The speaker cabinet over the offline devices and preferences of the test's own: the initial
// speakers, saved groups as they come from the preferences file, Bluetooth devices coming and
// going, hiding, volumes kept and linked, the collection commands, the sort order, the
// identifiers, the idle tick and the stored form.

#include "QuietDiscovery.h"
#include "RecordingSpeaker.h"

#include "AudioTestFixture.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/CWSystemVolume.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVGroupSpeaker.h"

#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace {

using SpeakerPtr = std::shared_ptr<CWSpeaker>;

// Runs each test against a speaker cabinet built over an offline audio backend and a preferences
// suite with a random name, so that what one test saves is not found by the next. SetUp fixes the
// system volume at 0.4, makeCabinet builds the cabinet and hands it to the app controller, and the
// tests then change devices, speakers or preferences and read the outcome from the cabinet.
// Calling makeCabinet again within a test plays the next launch: the cabinet is new, the
// preferences stay. Device changes reach the cabinet some time after the call that makes them, so
// tests wait for the effect before they check it.
class SpeakerCabinetTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        // The system volume follows the default output: one with a volume of its own.
        systemOutput = addOutput();
        // The volume is set before the device becomes the default, so that 0.4 is what the system
        // volume finds when it switches over.
        backend()->updateDevice(systemOutput, false, [](LMKFileAudioBackend::DeviceDescription &description) { description.volume = 0.4f; });
        backend()->setDefaultDevice(systemOutput, false);
        // The switch arrives later than the calls above. Tests that link volumes compare with
        // exactly this 0.4, so none may start before it is in place.
        ASSERT_TRUE(testenv::waitUntil([] {
            return CWSystemVolume::sharedController().hasVolume()
                && std::fabs(CWSystemVolume::sharedController().volume() - 0.4f) < 1e-6f;
        }));
    }

    void TearDown() override
    {
        // Devices a test took away with removeBluetoothOutput have left this list already; these
        // are the ones still on it.
        for (const QString &uid : bluetoothDevices)
            backend()->removeDevice(uid, false);
        // The controller is declared before the preferences and so destroyed after them. A cabinet
        // it still held would outlive the preferences it points to, which is why both references
        // go here.
        controller.setSpeakerCabinet(nullptr);
        cabinet.reset();
    }

    /// A cabinet over the test's preferences, with its initial speakers in.
    std::shared_ptr<CWSpeakerCabinet> makeCabinet(const QVariant &plist = {})
    {
        CWSpeakerCabinet::Environment environment;
        // A plain pointer without ownership: the preferences must live as long as the cabinet
        // does.
        environment.preferences = &prefs;
        environment.discovery.discovery = std::make_shared<QuietDiscovery>();
        // Replaces the fixture's cabinet, so speakers added to an earlier one have to be added
        // again.
        cabinet = CWSpeakerCabinet::cabinetWithPlistRepresentation(plist, nullptr, environment);
        controller.setSpeakerCabinet(cabinet); // where group speakers look for their members
        // The initial speakers come in after the factory has returned; a local speaker shows that
        // they have arrived. EXPECT is used since ASSERT cannot be in a function that returns a
        // value.
        EXPECT_TRUE(testenv::waitUntil([&] { return cabinet->localSpeaker() != nullptr; }))
            << "the initial speakers were not added";
        return cabinet;
    }

    // The uid returned is new on each call, even for the same name, and is also the long
    // identifier of the speaker the cabinet makes for the device. Callers still have to wait for
    // that speaker.
    QString addBluetoothOutput(const QString &name)
    {
        LMKFileAudioBackend::DeviceDescription description;
        description.uid = uniqueName("bt");
        description.name = name;
        description.isBluetooth = true;
        backend()->addDevice(description);
        bluetoothDevices << description.uid;
        EXPECT_TRUE(device(description.uid, false));
        return description.uid;
    }

    void removeBluetoothOutput(const QString &uid)
    {
        backend()->removeDevice(uid, false);
        bluetoothDevices.removeAll(uid);
        // Waits for the device center only. The cabinet may drop the speaker later, so callers
        // wait for that themselves.
        testenv::waitUntil([&] { return LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, false) == nullptr; });
    }

    // Searches only what the cabinet currently shows, so a hidden speaker or group gives null here
    // even while the cabinet still knows it.
    SpeakerPtr speakerWithIdentifier(const QString &identifier) const
    {
        for (const auto &speaker : cabinet->allSpeakers()) {
            if (speaker->longIdentifier() == identifier)
                return speaker;
        }
        return nullptr;
    }

    std::shared_ptr<RecordingSpeaker> addRecording(const QString &identifier, const QString &name,
                                                   unsigned type = CWSpeakerTypeRemote)
    {
        auto speaker = std::make_shared<RecordingSpeaker>(identifier, name);
        // Set before the speaker is added, so that the cabinet sees the right type from the start.
        speaker->type = type;
        cabinet->addSpeaker(speaker);
        return speaker;
    }

    // Takes variants instead of strings so that a test can also build malformed entries, such as
    // one whose identifier is the number 42.
    static QVariantMap group(const QVariant &identifier, const QVariant &name, const QVariant &members)
    {
        return {{"longIdentifier", identifier}, {"name", name}, {"speakers", members}};
    }

    // Members are built in this order and destroyed in reverse: the preferences need the defaults,
    // the defaults need the suite name, and the cabinet, declared last, goes before the
    // preferences it points to.
    CWAppController controller{[] { return QStringLiteral("Host"); }};
    QString suite = QStringLiteral("zz.cabinet.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    QString systemOutput;
    QStringList bluetoothDevices;
    std::shared_ptr<CWSpeakerCabinet> cabinet;
};

} // namespace

TEST_F(SpeakerCabinetTest, TheLocalSpeakerComesFirstAndTheCabinetIsWhatGroupsAsk)
{
    makeCabinet();
    const auto speakers = cabinet->allSpeakers();
    ASSERT_FALSE(speakers.isEmpty());
    EXPECT_EQ(speakers.first(), std::static_pointer_cast<CWSpeaker>(cabinet->localSpeaker()));
    auto remote = addRecording("remote", "Remote");
    remote->connect();
    // Asked through the interface, the cabinet lists the remote speaker alone: the local one is
    // present but not connected.
    std::shared_ptr<CWSpeakerCabinetInterface> asked = cabinet;
    EXPECT_EQ(asked->connectedSpeakers(), QList<SpeakerPtr>{remote});
}

// Saved groups come from a file anybody can edit: every entry that is not a dictionary with a
// string identifier, a string name and a dictionary of members is skipped, members that are not
// strings are skipped, a repeated identifier is one group, and a group never contains a group
// (itself or another), so switching one on cannot come back to it.
TEST_F(SpeakerCabinetTest, SavedGroupsAreReadEntryByEntryWithoutGroupsInsideGroups)
{
    const QString a = "com.rizudoza.group.A", b = "com.rizudoza.group.B";
    // The first four entries each break one rule: not a dictionary, a number as identifier, no
    // name, and a list where the dictionary of members belongs. They are stored before the cabinet
    // is made because it reads them while it is set up.
    prefs.setSavedGroups(QVariantList{
        QStringLiteral("not a dictionary"),
        group(42, "Number", QVariantMap{}),
        QVariantMap{{"longIdentifier", "com.rizudoza.group.noname"}, {"speakers", QVariantMap{}}},
        group("com.rizudoza.group.nomembers", "No members", QVariantList{"x"}),
        group(a, "Kitchen", QVariantMap{{"speaker-1", "One"}, {"speaker-2", 7}, {b, "B"}, {a, "Itself"}}),
        group(b, "Garden", QVariantMap{{a, "A"}, {"speaker-3", "Three"}}),
        group(a, "Kitchen again", QVariantMap{{"speaker-4", "Four"}}),
    });
    makeCabinet();

    struct Expected {
        QString identifier;
        QString name;
        QMap<QString, QString> members;
    };
    // Kitchen keeps only speaker-1: speaker-2 has the number 7 for a name, and the other two
    // members are groups. Garden is dropped from Kitchen although it comes later in the list, so
    // the check cannot look only at groups already read. The second entry with Kitchen's
    // identifier is ignored whole: its name is not taken and speaker-4 is not merged in.
    const std::vector<Expected> expected{
        {a, "Kitchen", {{"speaker-1", "One"}}},
        {b, "Garden", {{"speaker-3", "Three"}}},
    };
    const auto groups = cabinet->groups();
    // Must stop the test on a mismatch, since the loop indexes both lists by the same number.
    ASSERT_EQ(groups.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].identifier.toStdString());
        EXPECT_EQ(groups[i]->longIdentifier(), expected[i].identifier);
        EXPECT_EQ(groups[i]->name(), expected[i].name);
        EXPECT_EQ(groups[i]->speakers(), expected[i].members);
        EXPECT_TRUE(cabinet->allSpeakers().contains(groups[i]));
    }

    // Switching both on and off again ends (the groups would otherwise switch each other).
    auto one = addRecording("speaker-1", "One");
    groups[0]->connect();
    groups[1]->connect();
    // Only Kitchen has speaker-1, so connecting Garden must not reach it. Had the groups kept each
    // other as members, it could be connected again through Garden.
    EXPECT_EQ(one->connects, 1);
    groups[0]->disconnect();
    EXPECT_EQ(one->state(), uint32_t(CWSpeakerStateIdle));
}

TEST_F(SpeakerCabinetTest, GroupsAddedAndRemovedAreSavedAndARemovedGroupNoLongerAutoStarts)
{
    makeCabinet();
    auto kitchen = std::make_shared<SVGroupSpeaker>("Kitchen", "com.rizudoza.group.K");
    // Added before the group goes into the cabinet, so the form saved by addGroup already holds
    // the member.
    kitchen->addSpeaker("speaker-1", "One");
    cabinet->addGroup(kitchen);
    EXPECT_TRUE(cabinet->allSpeakers().contains(kitchen));
    const QVariantList saved = prefs.savedGroups().value_or(QVariantList());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].toMap(), group("com.rizudoza.group.K", "Kitchen", QVariantMap{{"speaker-1", "One"}}));

    prefs.setAutoStart(true, kitchen->longIdentifier(), kitchen->name());
    cabinet->removeGroup(kitchen);
    EXPECT_FALSE(cabinet->allSpeakers().contains(kitchen));
    // The fallback list has one element, so a missing preference fails the check: removing the
    // last group has to store an empty list.
    EXPECT_TRUE(prefs.savedGroups().value_or(QVariantList{1}).isEmpty());
    EXPECT_FALSE(prefs.autoStartForSpeakerIdentifier(kitchen->longIdentifier()));
}

// Auto-start: the speaker's own setting, or membership of a connected group that auto-starts; a
// group never auto-starts through another group.
TEST_F(SpeakerCabinetTest, AutoStartFollowsTheSpeakerOrAConnectedAutoStartGroup)
{
    makeCabinet();
    auto member = addRecording("member", "Member");
    auto outsider = addRecording("outsider", "Outsider");
    auto own = addRecording("own", "Own");
    prefs.setAutoStart(true, "own", "Own");
    auto kitchen = std::make_shared<SVGroupSpeaker>("Kitchen", "com.rizudoza.group.K");
    // Only "member" belongs to the group; "outsider" shows later that an auto-starting group does
    // not affect speakers outside it.
    kitchen->addSpeaker("member", "Member");
    cabinet->addGroup(kitchen);

    EXPECT_TRUE(cabinet->autoStartForSpeaker(own));
    EXPECT_FALSE(cabinet->autoStartForSpeaker(member)) << "the group is not connected";
    // Connecting meets the first of two conditions. The member auto-starts only once the group is
    // connected and has its own auto-start set, which the steps below add one at a time.
    kitchen->connect();
    EXPECT_FALSE(cabinet->autoStartForSpeaker(member)) << "the group does not auto-start";
    prefs.setAutoStart(true, kitchen->longIdentifier(), kitchen->name());
    EXPECT_TRUE(cabinet->autoStartForSpeaker(member));
    EXPECT_FALSE(cabinet->autoStartForSpeaker(outsider));
    EXPECT_TRUE(cabinet->autoStartForSpeaker(kitchen));
}

// Where an added speaker's volume comes from, in order: the system volume while linked, the
// volume saved for it, the stored form's entry under its MAC address, its own default.
TEST_F(SpeakerCabinetTest, AnAddedSpeakerTakesItsVolumeFromTheFirstSourceThatHasOne)
{
    struct Case {
        const char *what;
        bool linked;
        std::optional<double> saved;
        std::optional<double> stored;
        float expected;
    };
    // Each row takes away the source that won in the row before. In the first, 0.9 is saved and
    // 0.3 stored, yet the linked system volume of 0.4 wins; in the last nothing is left but the
    // speaker's own 0.75.
    const std::vector<Case> cases{
        {"linked", true, 0.9, 0.3, 0.4f},
        {"saved", false, 0.9, 0.3, 0.9f},
        {"stored under its MAC address", false, std::nullopt, 0.3, 0.3f},
        {"its own", false, std::nullopt, std::nullopt, 0.75f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new identifier for each case, because the end of the loop saves 0.55 under it and the
        // next case would otherwise find that volume.
        const QString identifier = uniqueName("speaker");
        if (c.saved)
            prefs.setVolume(*c.saved, identifier);
        QVariantMap plist{{"<all>", QVariantMap{{"volumeTracksSystemVolume", c.linked}}}};
        if (c.stored)
            plist.insert("AA:BB:CC:DD:EE:FF", QVariantMap{{"volume", *c.stored}});
        makeCabinet(plist);
        EXPECT_EQ(cabinet->linksVolumeToSystem(), c.linked);

        // Reports the address used as the key in the stored form, which is how the 0.3 is found;
        // the long identifier differs from it.
        class MACSpeaker : public RecordingSpeaker
        {
        public:
            using RecordingSpeaker::RecordingSpeaker;
            QString macAddress() const override { return "AA:BB:CC:DD:EE:FF"; }
        };
        auto speaker = std::make_shared<MACSpeaker>(identifier, "Speaker");
        cabinet->addSpeaker(speaker);
        EXPECT_FLOAT_EQ(speaker->volume(), c.expected);

        speaker->setVolume(0.55f);
        cabinet->removeSpeaker(speaker);
        // The volume goes from float to double on its way to the preferences, so the expected
        // value is the widened 0.55f, which is not the double 0.55.
        EXPECT_DOUBLE_EQ(prefs.volumeForSpeaker(identifier).value_or(-1), double(0.55f)) << "saved as it left";
    }
}

TEST_F(SpeakerCabinetTest, LinkingFollowsTheSystemVolumeUntilAVolumeCommandUnlinks)
{
    makeCabinet();
    auto a = addRecording("a", "A");
    auto b = addRecording("b", "B");
    // Far from 0.4, so that the check after linking shows the volume was really replaced.
    a->setVolume(0.98f);
    int linkChanges = 0;
    NotificationObserver observer;
    observer.observe(CWSpeakerCabinetDidChangeLinksVolumeNotification, cabinet->notificationObject(),
                     [&](const Notification &) { ++linkChanges; });

    cabinet->setLinksVolumeToSystem(true);
    EXPECT_TRUE(cabinet->linksVolumeToSystem());
    EXPECT_EQ(linkChanges, 1);
    for (const auto &speaker : cabinet->allSpeakers())
        EXPECT_FLOAT_EQ(speaker->volume(), 0.4f) << speaker->name().toStdString();
    cabinet->setLinksVolumeToSystem(true);
    EXPECT_EQ(linkChanges, 1) << "an unchanged flag posts nothing";

    backend()->updateDevice(systemOutput, false, [](LMKFileAudioBackend::DeviceDescription &description) { description.volume = 0.6f; });
    // The new system volume reaches linked speakers later, so the test waits for it instead of
    // reading at once.
    ASSERT_TRUE(testenv::waitUntil([&] { return std::fabs(b->volume() - 0.6f) < 1e-6f; })) << b->volume();

    a->setVolume(0.98f);
    // One step is 0.05. For a, 0.98 + 0.05 would be 1.03 and is held at 1.0; b goes from 0.6 to
    // 0.65. The command also ends the link, which posts the second notification.
    cabinet->volumeUp();
    EXPECT_FALSE(cabinet->linksVolumeToSystem());
    EXPECT_EQ(linkChanges, 2);
    EXPECT_FLOAT_EQ(a->volume(), 1.0f);
    EXPECT_FLOAT_EQ(b->volume(), 0.65f);
    // Steps from the limited value: a goes from 1.0 to 0.95, not back to 0.98. The link has
    // already ended, so nothing more is posted.
    cabinet->volumeDown();
    EXPECT_EQ(linkChanges, 2);
    EXPECT_FLOAT_EQ(a->volume(), 0.95f);
    EXPECT_FLOAT_EQ(b->volume(), 0.6f);

    // A default output without a volume cannot be linked to, and ends a link.
    cabinet->setLinksVolumeToSystem(true);
    EXPECT_EQ(linkChanges, 3);
    const QString fixed = addOutput();
    // The volume is taken away before the device becomes the default, so the cabinet meets an
    // output without one at the switch.
    backend()->updateDevice(fixed, false, [](LMKFileAudioBackend::DeviceDescription &description) { description.hasVolume = false; });
    backend()->setDefaultDevice(fixed, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !cabinet->linksVolumeToSystem(); }));
    EXPECT_EQ(linkChanges, 4);
    // The request is refused: the flag stays false, and since nothing changed the count stays at
    // 4.
    cabinet->setLinksVolumeToSystem(true);
    EXPECT_FALSE(cabinet->linksVolumeToSystem());
    EXPECT_EQ(linkChanges, 4);
}

TEST_F(SpeakerCabinetTest, MuteMutesAllUnlessAllAreMuted)
{
    makeCabinet();
    auto a = addRecording("a", "A");
    auto b = addRecording("b", "B");
    // One muted speaker among several is the case that matters: toggling each speaker by itself
    // would unmute this one, while the command has to mute the rest and leave it muted.
    a->setMuted(true);
    EXPECT_FALSE(cabinet->volumeIsMuted());
    cabinet->volumeMute();
    for (const auto &speaker : cabinet->allSpeakers())
        EXPECT_TRUE(speaker->muted()) << speaker->name().toStdString();
    EXPECT_TRUE(cabinet->volumeIsMuted());
    cabinet->volumeMute();
    for (const auto &speaker : cabinet->allSpeakers())
        EXPECT_FALSE(speaker->muted()) << speaker->name().toStdString();
}

TEST_F(SpeakerCabinetTest, FlushReachesEverySpeakerTwice)
{
    makeCabinet();
    auto a = addRecording("a", "A");
    auto b = addRecording("b", "B");
    cabinet->flushAllSpeakers();
    // The first flush happens within the call; the second comes later, hence the wait below.
    EXPECT_EQ(a->flushes, 1);
    EXPECT_TRUE(testenv::waitUntil([&] { return a->flushes == 2 && b->flushes == 2; }));
}

TEST_F(SpeakerCabinetTest, TheLocalSpeakerSortsFirstAndNamesSortByValue)
{
    makeCabinet();
    auto b = std::make_shared<RecordingSpeaker>("b", "b speaker");
    auto a = std::make_shared<RecordingSpeaker>("a", "A speaker");
    auto ten = std::make_shared<RecordingSpeaker>("10", "Speaker 10");
    auto two = std::make_shared<RecordingSpeaker>("2", "speaker 2");
    SpeakerPtr local = cabinet->localSpeaker();
    std::vector<SpeakerPtr> speakers{b, ten, local, two, a};
    std::sort(speakers.begin(), speakers.end(), CWSpeakerCabinet::speakerSortComparator());
    // Case is ignored, so "A speaker" comes before "b speaker", and digits compare as numbers, so
    // "speaker 2" comes before "Speaker 10". A plain character comparison would put 10 before 2.
    EXPECT_EQ(speakers, (std::vector<SpeakerPtr>{local, a, b, two, ten}));
    const auto less = CWSpeakerCabinet::speakerSortComparator();
    // std::sort needs a strict order, in which nothing is less than itself. A rule that only asked
    // whether the left side is the local speaker would break this.
    EXPECT_FALSE(less(local, local));
    EXPECT_FALSE(less(a, local));
}

// A Bluetooth device is a speaker while it is connected; what is saved for it (offset, volume)
// comes back with it, and an offset outside 0 to 1 is not taken.
TEST_F(SpeakerCabinetTest, BluetoothDevicesComeAndGoWithWhatWasSavedForThem)
{
    makeCabinet();
    const QString good = addBluetoothOutput("Headphones");
    const QString bad = addBluetoothOutput("Box");
    // Saved while the devices are connected; they are then removed and added again, because the
    // saved values are applied when a speaker is made.
    prefs.setSyncOffset(0.25f, good);
    prefs.setSyncOffset(1.5f, bad);
    removeBluetoothOutput(good);
    removeBluetoothOutput(bad);
    ASSERT_TRUE(testenv::waitUntil([&] { return !speakerWithIdentifier(good) && !speakerWithIdentifier(bad); }));
    // Saved only after the speaker has gone, because the cabinet saves a speaker's current volume
    // as it leaves and would overwrite the 0.3.
    prefs.setVolume(0.3, good);

    // The helper gives a new uid, so this is another device despite its name. It is removed again,
    // and the one with the saved settings is described by hand below.
    const QString again = addBluetoothOutput("Headphones");
    backend()->removeDevice(again, false);
    // The same device under its own identifier.
    LMKFileAudioBackend::DeviceDescription description;
    description.uid = good;
    description.name = "Headphones";
    description.isBluetooth = true;
    backend()->addDevice(description);
    // removeBluetoothOutput took this uid off the list; it goes back on so that TearDown removes
    // the device.
    bluetoothDevices << good;
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerWithIdentifier(good) != nullptr; }));
    const auto speaker = speakerWithIdentifier(good);
    EXPECT_EQ(speaker->speakerType(), unsigned(CWSpeakerTypeBluetooth));
    EXPECT_FLOAT_EQ(speaker->syncOffset(), 0.25f);
    EXPECT_FLOAT_EQ(speaker->volume(), 0.3f);

    // The description is reused, so the Bluetooth flag is still set.
    description.uid = bad;
    description.name = "Box";
    backend()->addDevice(description);
    bluetoothDevices << bad;
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerWithIdentifier(bad) != nullptr; }));
    // The saved 1.5 is ignored as a whole: limiting it to the range would have given 1.0.
    EXPECT_FLOAT_EQ(speakerWithIdentifier(bad)->syncOffset(), 0.0f);

    removeBluetoothOutput(good);
    EXPECT_TRUE(testenv::waitUntil([&] { return !speakerWithIdentifier(good); }));
    EXPECT_TRUE(speakerWithIdentifier(bad));
}

// A hidden speaker stays hidden (also in the next cabinet) and no longer auto-starts; unhiding
// brings it back and always tells.
TEST_F(SpeakerCabinetTest, AHiddenSpeakerStaysHiddenUntilUnhidden)
{
    makeCabinet();
    const QString uid = addBluetoothOutput("Headphones");
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerWithIdentifier(uid) != nullptr; }));
    const auto speaker = speakerWithIdentifier(uid);
    prefs.setAutoStart(true, uid, "Headphones");

    cabinet->hideSpeaker(speaker);
    EXPECT_FALSE(speakerWithIdentifier(uid));
    EXPECT_FALSE(prefs.autoStartForSpeakerIdentifier(uid));
    const QVariantList hidden = cabinet->hiddenSpeakerEntries();
    ASSERT_EQ(hidden.size(), 1);
    // Kept for later: the same entry, unchanged, is what brings the speaker back in the next
    // cabinet.
    const QVariantMap entry = hidden[0].toMap();
    EXPECT_EQ(entry.value("speakerType").toLongLong(), qint64(CWSpeakerTypeBluetooth));
    EXPECT_EQ(entry.value("longIdentifier").toString(), uid);
    EXPECT_EQ(entry.value("name").toString(), "Headphones");
    EXPECT_TRUE(entry.contains("displayName"));

    makeCabinet();
    EXPECT_FALSE(speakerWithIdentifier(uid)) << "a new cabinet keeps it hidden";

    int unhides = 0;
    NotificationObserver observer;
    // Observed only now because it listens to the notification object of the second cabinet; the
    // first one's would tell nothing about these calls.
    observer.observe(CWSpeakerCabinetDidUnhideSpeakerNotification, cabinet->notificationObject(),
                     [&](const Notification &) { ++unhides; });
    // Matches no hidden speaker, and the notification is still posted.
    cabinet->unhideSpeaker(QVariantMap{{"speakerType", qint64(CWSpeakerTypeRemote)}, {"longIdentifier", "nobody"}});
    EXPECT_EQ(unhides, 1);
    // The identifier is right but the type is a string where a number belongs, so nothing matches
    // and the speaker stays hidden.
    cabinet->unhideSpeaker(QVariantMap{{"speakerType", QStringLiteral("4")}, {"longIdentifier", uid}});
    EXPECT_EQ(unhides, 2) << "a malformed entry tells too";
    EXPECT_FALSE(speakerWithIdentifier(uid));
    cabinet->unhideSpeaker(entry);
    EXPECT_EQ(unhides, 3);
    EXPECT_TRUE(speakerWithIdentifier(uid));
    EXPECT_TRUE(cabinet->hiddenSpeakerEntries().isEmpty());
    EXPECT_FALSE(prefs.autoStartForSpeakerIdentifier(uid)) << "auto-start needs setting anew";
}

TEST_F(SpeakerCabinetTest, AHiddenGroupOrLocalSpeakerStaysOutAcrossLaunches)
{
    makeCabinet();
    auto kitchen = std::make_shared<SVGroupSpeaker>("Kitchen", "com.rizudoza.group.K");
    cabinet->addGroup(kitchen);
    cabinet->hideSpeaker(kitchen);
    cabinet->hideSpeaker(cabinet->localSpeaker());
    // makeCabinet waits for localSpeaker(), which therefore is set even while the local speaker is
    // hidden; hiding only keeps it out of allSpeakers().
    makeCabinet();
    EXPECT_FALSE(speakerWithIdentifier("com.rizudoza.group.K"));
    EXPECT_FALSE(speakerWithIdentifier(CWLocalSpeakerLongIdentifier));
    EXPECT_EQ(cabinet->groups().size(), 1u) << "the group is kept, only not shown";
    for (const QVariant &entry : cabinet->hiddenSpeakerEntries())
        cabinet->unhideSpeaker(entry.toMap());
    EXPECT_TRUE(speakerWithIdentifier("com.rizudoza.group.K"));
    ASSERT_TRUE(speakerWithIdentifier(CWLocalSpeakerLongIdentifier));
    // Once unhidden, the local speaker returns to the front of the list instead of being appended.
    EXPECT_EQ(cabinet->allSpeakers().first(), SpeakerPtr(cabinet->localSpeaker()));
}

// The DACP identifier is made once per run; the instance identifier once, and kept for the runs
// after (one stored that is no UUID is made anew).
TEST_F(SpeakerCabinetTest, IdentifiersAreMadeOncePerRunOrKept)
{
    makeCabinet();
    const QString dacp = cabinet->remoteControlDACPIdentifier();
    // Sixteen uppercase hexadecimal digits, the form the debug value below also has.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(dacp).hasMatch()) << dacp.toStdString();
    EXPECT_EQ(cabinet->remoteControlDACPIdentifier(), dacp);
    const QString instance = cabinet->instanceIdentifier();
    EXPECT_FALSE(QUuid::fromString(instance).isNull()) << instance.toStdString();
    EXPECT_EQ(cabinet->instanceIdentifier(), instance);

    EXPECT_EQ(defaults.stringForKey("instanceIdentifier"), instance);

    // Set before the next cabinet is made, which then takes it in place of a random identifier.
    // The instance identifier is not affected, as it comes from the defaults.
    defaults.setObject(QStringLiteral("0123456789ABCDEF"), "debug.dacpIdentifier");
    makeCabinet();
    EXPECT_EQ(cabinet->remoteControlDACPIdentifier(), "0123456789ABCDEF");
    EXPECT_EQ(cabinet->instanceIdentifier(), instance);
    EXPECT_NE(cabinet->remoteControlDACPIdentifier(), dacp);

    defaults.setObject(QStringLiteral("not an identifier"), "instanceIdentifier");
    makeCabinet();
    const QString made = cabinet->instanceIdentifier();
    EXPECT_FALSE(QUuid::fromString(made).isNull()) << made.toStdString();
    // The new identifier has replaced the malformed one in the defaults, so later runs will keep
    // it.
    EXPECT_EQ(defaults.stringForKey("instanceIdentifier"), made);
    EXPECT_FALSE(cabinet->speakerWithActiveRemoteID(QString()));
    EXPECT_FALSE(cabinet->speakerWithActiveRemoteID("1234"));
}

// A debug identifier of the wrong form would make every receiver's DACP request miss us: it is
// replaced by a random one of the right form.
TEST_F(SpeakerCabinetTest, AWrongDebugDACPIdentifierIsReplacedByARandomOne)
{
    // Too short with 4 characters, too long with 17, a G that is no hexadecimal digit, a line
    // break as the sixteenth character, so that the length alone looks right, and a path.
    for (const QString bad : {"0123", "0123456789ABCDEFF", "0123456789ABCDEG", "0123456789abcde\n", "../../etc/passwd"}) {
        SCOPED_TRACE(bad.toStdString());
        defaults.setObject(bad, "debug.dacpIdentifier");
        makeCabinet();
        const QString dacp = cabinet->remoteControlDACPIdentifier();
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(dacp).hasMatch()) << dacp.toStdString();
    }
}

TEST_F(SpeakerCabinetTest, TheStoredFormKeepsWhatItWasGivenAndTheLinkFlag)
{
    // Neither entry belongs to a known speaker, and the second is not even a dictionary; both have
    // to come back unchanged.
    const QVariantMap stored{{"AA:BB:CC:DD:EE:FF", QVariantMap{{"volume", 0.3}}}, {"other", 5}};
    makeCabinet(stored);
    QVariantMap expected = stored;
    // The link flag is written even though the given form had none, and is false by default.
    expected.insert("<all>", QVariantMap{{"volumeTracksSystemVolume", false}});
    EXPECT_EQ(cabinet->plistRepresentation(), expected);
    // This can succeed only because SetUp made an output with a volume the default.
    cabinet->setLinksVolumeToSystem(true);
    expected.insert("<all>", QVariantMap{{"volumeTracksSystemVolume", true}});
    EXPECT_EQ(cabinet->plistRepresentation(), expected);

    makeCabinet(QStringLiteral("not a dictionary"));
    // Anything but a dictionary counts as an empty one, leaving just the link flag.
    EXPECT_EQ(cabinet->plistRepresentation(), (QVariantMap{{"<all>", QVariantMap{{"volumeTracksSystemVolume", false}}}}));
}

TEST_F(SpeakerCabinetTest, TerminationSavesEachVolumeAndTellsEachSpeaker)
{
    makeCabinet();
    auto a = addRecording("a", "A");
    a->setVolume(0.2f);
    cabinet->willTerminate();
    EXPECT_EQ(a->terminations, 1);
    EXPECT_DOUBLE_EQ(prefs.volumeForSpeaker("a").value_or(-1), double(0.2f));
    // The test never set this speaker's volume, so only its being saved is checked, not its value.
    EXPECT_TRUE(prefs.volumeForSpeaker(CWLocalSpeakerLongIdentifier));
}

TEST_F(SpeakerCabinetTest, TheIdleTickCountsConnectedSpeakersInTheSurvey)
{
    makeCabinet();
    auto a = addRecording("a", "A");
    cabinet->idleTick();
    EXPECT_TRUE(prefs.surveyStatistics().isEmpty()) << "nothing connected, nothing noted";
    a->connect();
    cabinet->idleTick();
    const QVariantMap statistics = prefs.surveyStatistics();
    const QVariantMap entry = statistics.value(a->surveyUUID()).toMap();
    // One tick with the speaker connected adds 30. The earlier tick, made while nothing was
    // connected, must not count, or this would be 60.
    EXPECT_EQ(entry.value("active").toLongLong(), 30);
}
