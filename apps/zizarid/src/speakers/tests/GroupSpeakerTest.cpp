/*
 * Exercises group speakers against members that merely record what is asked of them. The fixture
 * gives an application controller a cabinet that is a plain list, and each test fills the list
 * with recording speakers and groups. A group is told only the identifiers and names of its
 * members, so a connect or disconnect can reach just those the cabinet lists at that moment. The
 * tests then read the members' counters and states, and the group's own state, which does not
 * follow its members. The tests without the fixture cover identifiers, renaming, null names and
 * the offline speaker, and need no cabinet.
 */
#include "speakers/SVGroupSpeaker.h"
#include "speakers/SVOfflineSpeaker.h"

#include "RecordingSpeaker.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWAppController.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

// The list is public so that a test decides who is present simply by appending to it.
class ListCabinet : public CWSpeakerCabinetInterface
{
public:
    // Answers by value, so a speaker appended later shows up only in the next call.
    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const override { return speakers; }
    QList<std::shared_ptr<CWSpeaker>> speakers;
};

} // namespace

class GroupSpeakerTest : public ::testing::Test
{
protected:
    CWAppController controller{[] { return QString("Host"); }};
    std::shared_ptr<ListCabinet> cabinet = std::make_shared<ListCabinet>();

    // The cabinet is handed over still empty. Speakers added later are seen because the fixture
    // keeps a pointer to the same object.
    void SetUp() override { controller.setSpeakerCabinet(cabinet); }

    std::shared_ptr<RecordingSpeaker> add(const QString &id)
    {
        auto speaker = std::make_shared<RecordingSpeaker>(id, id);
        cabinet->speakers << speaker;
        return speaker;
    }
    std::shared_ptr<SVGroupSpeaker> addGroup(const QString &name, const QStringList &members)
    {
        // The identifier is built from the name, so addGroup("B", ...) answers to
        // com.rizudoza.group.B and another group can list it before it exists.
        auto group = std::make_shared<SVGroupSpeaker>(name, "com.rizudoza.group." + name);
        for (const QString &member : members)
            group->addSpeaker(member, member);
        cabinet->speakers << group;
        return group;
    }
};

TEST_F(GroupSpeakerTest, ConnectsOnlyIdlePresentMembers)
{
    auto idle = add("idle");
    auto connected = add("connected");
    // Connected by hand first, which puts its counter at 1; a count still at 1 after the group
    // connects means the group left it alone.
    connected->connect();
    auto outsider = add("outsider");
    // "absent" matches no speaker in the cabinet, and the outsider is in the cabinet but not in
    // this list.
    auto group = addGroup("G", {"idle", "connected", "absent"});
    NotificationObserver observer;
    QList<uint> groupStates;
    observer.observe(CWSpeakerDidChangeStateNotification, group.get(),
                     [&](const Notification &n) { groupStates << n.userInfo.value("newState").toUInt(); });

    group->connectWithAutoStart(true, true);
    EXPECT_EQ(idle->connects, 1);
    EXPECT_TRUE(idle->didAutoStart()) << "members started by an auto-started group count as auto-started";
    EXPECT_TRUE(idle->isNonInteractive());
    EXPECT_EQ(connected->connects, 1) << "only its own earlier connect";
    EXPECT_EQ(outsider->connects, 0);
    EXPECT_EQ(group->state(), CWSpeakerStateConnected);
    // One change for the whole connect: no intermediate state is posted, and the members' own
    // changes are not reported under the group.
    EXPECT_EQ(groupStates, QList<uint>({0xCAFE}));

    group->connect(); // already connected: nothing
    EXPECT_EQ(idle->connects, 1);

    idle->disconnect(); // a member dropping out leaves the group connected
    EXPECT_EQ(group->state(), CWSpeakerStateConnected);
}

TEST_F(GroupSpeakerTest, ConnectsWithNoMemberPresentOrNoCabinet)
{
    // With no member found the group still becomes connected, because its state is its own and not
    // a sum of its members' states.
    auto group = addGroup("Empty", {"absent"});
    group->connect();
    EXPECT_EQ(group->state(), CWSpeakerStateConnected);

    // Without a cabinet there is nowhere to look members up, and both connect and disconnect must
    // still change the group's state.
    controller.setSpeakerCabinet(nullptr);
    SVGroupSpeaker lonely("Lonely");
    lonely.connect();
    EXPECT_EQ(lonely.state(), CWSpeakerStateConnected);
    lonely.disconnect();
    EXPECT_EQ(lonely.state(), CWSpeakerStateIdle);
}

TEST_F(GroupSpeakerTest, DisconnectsOnlyConnectedMembers)
{
    auto a = add("a");
    auto b = add("b");
    auto other = add("other");
    auto group = addGroup("G", {"a", "b"});
    group->disconnect(); // idle already: nothing
    EXPECT_EQ(a->disconnects, 0);

    group->connect();
    b->disconnect();
    // Connected but in no group, so it shows that disconnecting goes by membership and not by
    // state alone.
    other->connect();
    // The member's own disconnect has already been counted, so only what the group adds is
    // measured from here.
    const int bDisconnects = b->disconnects;
    group->disconnect();
    EXPECT_EQ(a->disconnects, 1);
    EXPECT_EQ(b->disconnects, bDisconnects) << "an idle member is not sent disconnect";
    EXPECT_EQ(other->state(), CWSpeakerStateConnected);
    EXPECT_EQ(group->state(), CWSpeakerStateIdle);
}

TEST_F(GroupSpeakerTest, MembersOfOtherGroupsAreNotConnected)
{
    auto x = add("x");
    auto y = add("y");
    auto first = addGroup("First", {"x"});
    auto second = addGroup("Second", {"y"});
    first->connect();
    EXPECT_EQ(x->state(), CWSpeakerStateConnected);
    EXPECT_EQ(y->state(), CWSpeakerStateIdle);
    EXPECT_EQ(second->state(), CWSpeakerStateIdle);
}

TEST_F(GroupSpeakerTest, GroupsNamingEachOtherDoNotRecurse)
{
    auto x = add("x");
    auto y = add("y");
    // The two groups list each other, so connecting member groups would go from A to B and back to
    // A without end.
    auto first = addGroup("A", {"com.rizudoza.group.B", "x"});
    auto second = addGroup("B", {"com.rizudoza.group.A", "y"});

    first->connect();
    EXPECT_EQ(first->state(), CWSpeakerStateConnected);
    EXPECT_EQ(x->state(), CWSpeakerStateConnected);
    EXPECT_EQ(second->state(), CWSpeakerStateIdle) << "a member group is never connected";
    EXPECT_EQ(y->state(), CWSpeakerStateIdle);

    second->connect();
    EXPECT_EQ(y->state(), CWSpeakerStateConnected);
    // B is connected and listed in A at this point, so an ordinary member in its place would now
    // be disconnected.
    first->disconnect();
    EXPECT_EQ(x->state(), CWSpeakerStateIdle);
    EXPECT_EQ(second->state(), CWSpeakerStateConnected) << "nor disconnected by the other group";
    EXPECT_EQ(y->state(), CWSpeakerStateConnected);
}

TEST(SVGroupSpeaker, FixedAnswersAndMembers)
{
    SVGroupSpeaker group("Downstairs", "com.rizudoza.group.fixed");
    EXPECT_EQ(group.speakerType(), 2u);
    EXPECT_EQ(group.name(), "Downstairs");
    EXPECT_EQ(group.displayName(), "Downstairs");
    EXPECT_EQ(group.longIdentifier(), "com.rizudoza.group.fixed");
    EXPECT_EQ(group.surveyDeviceTags(), QStringList({"Group"}));
    EXPECT_EQ(group.className(), "SVGroupSpeaker");

    group.addSpeaker("k", "Kitchen");
    // The identifier is the key, so adding "k" again replaces its name and the map stays at one
    // entry for it.
    group.addSpeaker("k", "Kitchen (renamed)");
    group.addSpeaker("d", "Den");
    QMap<QString, QString> copy = group.speakers();
    EXPECT_EQ(copy, (QMap<QString, QString>{{"k", "Kitchen (renamed)"}, {"d", "Den"}}));
    copy.clear();
    EXPECT_EQ(group.speakers().size(), 2) << "speakers answers a copy";
    group.removeSpeaker("k");
    group.removeSpeaker("never there");
    EXPECT_EQ(group.speakers().keys(), QStringList({"d"}));
}

TEST(SVGroupSpeaker, FreshIdentifiersAreNeverShared)
{
    // The one-argument constructor makes up an identifier itself; the pattern expects the prefix
    // and an upper-case UUID.
    SVGroupSpeaker first("One"), second("Two");
    const QRegularExpression form("^com\\.rizudoza\\.group\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    EXPECT_TRUE(form.match(first.longIdentifier()).hasMatch()) << qPrintable(first.longIdentifier());
    EXPECT_TRUE(form.match(second.longIdentifier()).hasMatch());
    EXPECT_NE(first.longIdentifier(), second.longIdentifier());
}

TEST(SVGroupSpeaker, RenamingPostsOnlyOnChange)
{
    SVGroupSpeaker group("Name");
    int posts = 0;
    NotificationObserver observer;
    observer.observe(CWSpeakerDidChangeNameNotification, &group, [&](const Notification &) { ++posts; });
    group.setName("Name");
    // Joined at run time to give a separate string with equal text, so the comparison has to be by
    // content.
    group.setName(QString("Na") + "me");
    EXPECT_EQ(posts, 0);
    group.setName("Other");
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(group.name(), "Other");
}

TEST(SVGroupSpeaker, NullNamesAreProgrammingErrors)
{
    // The threadsafe style runs the test binary afresh for each death test, instead of carrying on
    // from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SVGroupSpeaker{QString()}, "Invalid parameter not satisfying: name != nil");
    EXPECT_DEATH(
        {
            SVGroupSpeaker group("G");
            group.setName(QString());
        },
        "Invalid parameter not satisfying: name != nil");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_DEATH((SVOfflineSpeaker{QString(), "n"}), "Invalid parameter not satisfying: longIdentifier != nil");
    EXPECT_DEATH((SVOfflineSpeaker{"id", QString()}), "Invalid parameter not satisfying: name != nil");
}

TEST(SVOfflineSpeaker, AnswersTheNamingQuestions)
{
    const SVOfflineSpeaker offline("com.example.gone", "Attic");
    EXPECT_EQ(offline.longIdentifier(), "com.example.gone");
    EXPECT_EQ(offline.name(), "Attic");
    EXPECT_EQ(offline.displayName(), "Attic");
    EXPECT_EQ(offline.speakerType(), 6u);
    // An empty (not null) name is a name.
    EXPECT_EQ(SVOfflineSpeaker("id", "").name(), "");
}
