/*
 * Pins down the observable behaviour of the CWSpeaker base class: its defaults, how it limits
 * values and posts changes, its equality and hash, its transmit toggle and the thread its
 * connected flag belongs to. Most tests build fresh speakers, drive a setter and then read back
 * both the getter and the notifications gathered by Posted. ToggleSpeaker and QueueSpeaker replace
 * or expose members so that calls can be seen or made from a test. The statistics manager is a
 * shared instance, so that test looks up its own speaker's address before and after destruction.
 */
#include "speakers/CWSpeaker.h"

#include "RecordingSpeaker.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWStatisticsManager.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// Counts the notifications of one name that one speaker posts.
struct Posted
{
    Posted(const QString &name, CWSpeaker *speaker)
    {
        // The callback captures this, so a Posted must stay where it was built: a copy or move
        // would leave the observer writing to the old object.
        observer.observe(name, speaker, [this](const Notification &n) { notes << n; });
    }
    NotificationObserver observer;
    QList<Notification> notes;
};

// Records which operation toggleTransmit chose.
class ToggleSpeaker : public CWSpeaker
{
public:
    // Writes the two flags as they stand at the moment of the call, auto start first, so "connect
    // 1 0" means auto-started and interactive. Neither override changes the state, so a test sets
    // it itself.
    void connect() override { calls << QStringLiteral("connect %1 %2").arg(didAutoStart()).arg(isNonInteractive()); }
    void disconnect() override { calls << "disconnect"; }
    QStringList calls;
};

} // namespace

TEST(CWSpeaker, Defaults)
{
    CWSpeaker speaker;
    EXPECT_FALSE(speaker.muted());
    EXPECT_FLOAT_EQ(speaker.volume(), 0.75f);
    EXPECT_EQ(speaker.state(), CWSpeakerStateIdle);
    EXPECT_EQ(speaker.syncOffset(), 0.0f);
    EXPECT_EQ(speaker.speakerType(), 0u);
    EXPECT_EQ(speaker.authorizationType(), 0);
    // isNull is stricter than isEmpty: a QString holding "" would fail here.
    EXPECT_TRUE(speaker.name().isNull());
    EXPECT_TRUE(speaker.longIdentifier().isNull());
    EXPECT_TRUE(speaker.surveyDeviceTags().isEmpty());
    EXPECT_TRUE(speaker.icon().isNull());
    EXPECT_FALSE(speaker.hasTransmissionProblem());
    EXPECT_FALSE(speaker.didAutoStart());
    EXPECT_FALSE(speaker.isNonInteractive());
    EXPECT_EQ(speaker.className(), "CWSpeaker");

    RecordingSpeaker named("id-1", "Kitchen");
    EXPECT_EQ(named.displayName(), "Kitchen");
    EXPECT_EQ(named.scriptingIdentifier(), "id-1");
    EXPECT_EQ(named.macAddress(), "id-1");
    EXPECT_EQ(named.className(), "RecordingSpeaker");
}

TEST(CWSpeaker, VolumeTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char *name;
        float set;
        float stored;
        int posts;
    };
    // Each row starts from the default volume of 0.75, which is why the rejected values still read
    // 0.75 and why setting 0.75 counts as no change. Finite values are limited to 0 to 1, with
    // anything under 0.01 stored as 0; non-finite ones are ignored, not limited.
    const Case cases[] = {
        {"below 0.01 becomes silence", 0.005f, 0.0f, 1},
        {"negative becomes silence", -0.3f, 0.0f, 1},
        {"0.01 is kept", 0.01f, 0.01f, 1},
        {"above 1 becomes 1", 1.7f, 1.0f, 1},
        {"an ordinary value", 0.5f, 0.5f, 1},
        {"the stored value again posts nothing", 0.75f, 0.75f, 0},
        {"not-a-number changes nothing", nan, 0.75f, 0},
        {"infinity changes nothing", inf, 0.75f, 0},
        {"minus infinity changes nothing", -inf, 0.75f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new speaker for each row keeps one row's stored volume from deciding whether the next
        // one posts.
        CWSpeaker speaker;
        Posted volume(CWSpeakerDidChangeVolumeNotification, &speaker);
        speaker.setVolume(c.set);
        EXPECT_FLOAT_EQ(speaker.volume(), c.stored);
        EXPECT_EQ(volume.notes.size(), c.posts);
    }

    // 1.7 then 1.0 again: the second is no change.
    CWSpeaker speaker;
    Posted volume(CWSpeakerDidChangeVolumeNotification, &speaker);
    speaker.setVolume(1.7f);
    speaker.setVolume(1.0f);
    // 2.0 is limited to 1.0, which is already stored. The comparison must therefore use the
    // limited value, not the argument, or this would post again.
    speaker.setVolume(2.0f);
    EXPECT_EQ(volume.notes.size(), 1);
}

TEST(CWSpeaker, MuteAndStateNotifyOnlyOnChange)
{
    RecordingSpeaker speaker("id");
    Posted volume(CWSpeakerDidChangeVolumeNotification, &speaker);
    Posted state(CWSpeakerDidChangeStateNotification, &speaker);

    // Muting is announced through the volume notification. Of the three calls only false to true
    // and true to false are changes, hence two posts.
    speaker.setMuted(true);
    speaker.setMuted(true);
    speaker.setMuted(false);
    EXPECT_EQ(volume.notes.size(), 2);

    speaker.setSpeakerState(CWSpeakerStateConnecting);
    speaker.setSpeakerState(CWSpeakerStateConnecting);
    // Must be an ASSERT, since first() below needs a non-empty list.
    ASSERT_EQ(state.notes.size(), 1);
    const QVariantMap info = state.notes.first().userInfo;
    // The stored type is checked separately because toUInt would also convert an int or a numeric
    // string.
    EXPECT_EQ(info.value("oldState").metaType(), QMetaType::fromType<uint>());
    // Raw numbers instead of the constants: renumbering the idle or connecting state fails here.
    EXPECT_EQ(info.value("oldState").toUInt(), 0xDEADu);
    EXPECT_EQ(info.value("newState").toUInt(), 0xFACEu);
    EXPECT_EQ(state.notes.first().objectAs<CWSpeaker>(), &speaker);

    speaker.setSyncOffset(0.25f);
    EXPECT_FLOAT_EQ(speaker.syncOffset(), 0.25f);
    EXPECT_EQ(volume.notes.size(), 2) << "a sync offset is only stored";
}

TEST(CWSpeaker, UnknownStateIsAProgrammingError)
{
    // This style runs the test again in a new process instead of only forking, which matters once
    // other threads exist. GoogleTest restores its flags after each test, so every death test has
    // to set it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs only in the child process, so the speaker is built inside it. The text is
    // matched against the child's stderr.
    EXPECT_DEATH(
        {
            CWSpeaker speaker;
            speaker.setSpeakerState(0x1234);
        },
        "Invalid parameter not satisfying");
}

TEST(CWSpeaker, ErrorsArePostedUnchanged)
{
    CWSpeaker speaker;
    Posted errors(CWSpeakerDidReceiveErrorNotification, &speaker);
    const Error error("CWZizaridErrorDomain", -2600, {{NSLocalizedDescriptionKey, "No output device"}});
    speaker.reportErrorToDelegate(error);
    ASSERT_EQ(errors.notes.size(), 1);
    EXPECT_EQ(errors.notes.first().userInfo.value("error").value<Error>(), error);
}

TEST(CWSpeaker, EqualityTable)
{
    auto a = std::make_shared<RecordingSpeaker>("same");
    auto b = std::make_shared<RecordingSpeaker>("same");
    auto c = std::make_shared<RecordingSpeaker>("other");
    auto sub = std::make_shared<OtherRecordingSpeaker>("same");
    auto noId1 = std::make_shared<RecordingSpeaker>();
    auto noId2 = std::make_shared<RecordingSpeaker>();
    struct Case
    {
        const char *name;
        CWSpeaker *left;
        CWSpeaker *right;
        bool equal;
    };
    // Equality needs the same class and the same identifier, and a missing identifier matches no
    // other speaker. The last row still holds because an object equals itself whatever its
    // identifier. Class and subclass are tried both ways round to keep the comparison symmetric.
    const Case cases[] = {
        {"same class, same identifier", a.get(), b.get(), true},
        {"same class, other identifier", a.get(), c.get(), false},
        {"subclass with the same identifier", a.get(), sub.get(), false},
        {"base class against subclass", sub.get(), a.get(), false},
        {"nil argument", a.get(), nullptr, false},
        {"two speakers without identifier", noId1.get(), noId2.get(), false},
        {"a speaker and itself", noId1.get(), noId1.get(), true},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        EXPECT_EQ(cs.left->isEqual(cs.right), cs.equal);
    }
    EXPECT_EQ(a->hash(), b->hash());
    // The hash comes from the identifier alone, so these two collide although they are not equal;
    // that is allowed, the reverse would not be.
    EXPECT_EQ(a->hash(), sub->hash());
    EXPECT_EQ(a->hash(), qHash(QString("same")));
    // The functors look through the shared pointers: a and b are different objects yet count as
    // one key in a hashed container.
    EXPECT_TRUE(CWSpeakerEqual()(a, b));
    EXPECT_EQ(CWSpeakerHash()(a), CWSpeakerHash()(b));
}

TEST(CWSpeaker, ToggleTransmitByState)
{
    struct Case
    {
        std::uint32_t state;
        const char *call;
    };
    // Only the idle state connects; a speaker that is already disconnecting is told to disconnect
    // again.
    const Case cases[] = {
        {CWSpeakerStateIdle, "connect 0 0"},
        {CWSpeakerStateConnecting, "disconnect"},
        {CWSpeakerStateConnected, "disconnect"},
        {CWSpeakerStateDisconnecting, "disconnect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        ToggleSpeaker speaker;
        speaker.connectWithAutoStart(true, true); // flags of an earlier connect
        // Drops the "connect 1 1" entry just recorded. Both flags are still set, so "connect 0 0"
        // in the idle row proves that toggling clears them before it connects.
        speaker.calls.clear();
        speaker.setSpeakerState(c.state);
        speaker.toggleTransmit();
        EXPECT_EQ(speaker.calls, QStringList({c.call}));
    }
    ToggleSpeaker speaker;
    speaker.connectWithAutoStart(true, false);
    EXPECT_TRUE(speaker.didAutoStart());
    EXPECT_FALSE(speaker.isNonInteractive());
    // The override reads the flags during the call, so they must be set before connect() runs.
    EXPECT_EQ(speaker.calls, QStringList({"connect 1 0"}));
}

TEST(CWSpeaker, ImageNameForMachine)
{
    // Models without an image of their own, the empty one included, fall back to sv_icon_imac.
    // Matching is case-sensitive, as the lower-case row shows.
    const std::pair<const char *, const char *> cases[] = {
        {"", "sv_icon_imac"},
        {"MacBookPro18,3", "sv_icon_macbook"},
        {"PowerBook6,8", "sv_icon_macbook"},
        {"iMac21,1", "sv_icon_imac"},
        {"Macmini9,1", "sv_icon_imac"},
        {"MacPro7,1", "sv_icon_imac"},
        {"PowerMac11,2", "sv_icon_imac"},
        {"iPhone14,2", "sv_icon_ios"},
        {"iPad13,1", "sv_icon_ios"},
        {"iPod9,1", "sv_icon_ios"},
        {"Win32", "sv_icon_pc"},
        {"Android 14", "sv_icon_android"},
        {"Linux x86_64", "sv_icon_linux"},
        {"Apple TV 4K", "sv_icon_svstv"},
        {"AudioAccessory5,1", "sv_icon_imac"},
        {"macbook (lower case)", "sv_icon_imac"},
    };
    CWSpeaker speaker;
    for (const auto &[model, image] : cases)
        EXPECT_EQ(speaker.imageNameForMachine(model), image) << model;
    // A null string, unlike the empty but non-null one in the first row.
    EXPECT_EQ(speaker.imageNameForMachine(QString()), "sv_icon_imac");
}

TEST(CWSpeaker, RegisteredWithStatisticsForItsLifetime)
{
    auto speaker = std::make_shared<CWSpeaker>();
    // The manager only compares the address, never follows it.
    const auto address = reinterpret_cast<std::uintptr_t>(speaker.get());
    EXPECT_NE(CWStatisticsManager::sharedManager().collectorForSpeaker(speaker.get()), nullptr);
    speaker.reset();
    // A collector left behind would be found by a later speaker that happens to be allocated at
    // the same address.
    EXPECT_EQ(CWStatisticsManager::sharedManager().collectorForSpeaker(reinterpret_cast<const void *>(address)), nullptr);
}

TEST(CWSpeaker, SurveyUUIDIsKeptPerClassAndIdentifier)
{
    RecordingSpeaker a("same");
    OtherRecordingSpeaker b("same");
    const QString uuid = a.surveyUUID();
    EXPECT_FALSE(uuid.isEmpty());
    // A second object with the same class and identifier gets the same value, so it is not drawn
    // anew for each speaker.
    EXPECT_EQ(RecordingSpeaker("same").surveyUUID(), uuid);
    EXPECT_NE(b.surveyUUID(), uuid) << "the class name is part of the key";
}

// The using declarations inherit the constructors and make setConnected public for the test below.
class QueueSpeaker : public RecordingSpeaker
{
public:
    using RecordingSpeaker::RecordingSpeaker;
    using CWSpeaker::setConnected;
};

TEST(CWSpeaker, ConnectedFlagLivesOnTheSpeakersQueue)
{
    QueueSpeaker first("a"), second("b");
    // The fixed prefix is followed by 36 upper-case hex digits or dashes, the length of a UUID
    // without braces. The unique part keeps the labels of two speakers apart.
    const QRegularExpression form("^com\\.rizudoza\\.Zizarid\\.Speaker\\.[0-9A-F-]{36}$");
    EXPECT_TRUE(form.match(first.queueLabel()).hasMatch()) << qPrintable(first.queueLabel());
    EXPECT_NE(first.queueLabel(), second.queueLabel());
    EXPECT_EQ(first.queue().label(), first.queueLabel());

    // Starts as true so that the check for false passes only if the block really ran.
    bool seen = true;
    // sync returns after the block has finished, so seen can be captured by reference and read
    // here without a race.
    first.queue().sync([&] { seen = first.isConnected(); });
    EXPECT_FALSE(seen);
    first.queue().sync([&] { first.setConnected(true); });
    first.queue().sync([&] { seen = first.isConnected(); });
    EXPECT_TRUE(seen);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Called straight from the test's thread, not through the queue, which is what the assertion
    // must catch.
    EXPECT_DEATH(first.setConnected(false), "The connected flag belongs to the speaker's queue");
}
