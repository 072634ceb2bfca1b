// Notifications between programs as session bus signals: the names map to signals both ways, an
// observer hears what another program (gdbus) sends under the name with its user info, and
// nothing under another name or of another form.

#include "scripting/DistributedNotificationCenter.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(DistributedNotificationCenter, NamesMapToSignalsOnlyWhereTheBusAllows)
{
    struct Case {
        const char *name;
        const char *interface; // empty: no signal
        const char *member;
    } cases[] = {
        {"net.algoriddim.djay.nowPlaying", "net.algoriddim.djay", "nowPlaying"},
        {"com.fidelitymedia.MegaSeg.nowPlaying", "com.fidelitymedia.MegaSeg", "nowPlaying"},
        {"VLCPlayerStateDidChange", "com.rizudoza.DistributedNotification", "VLCPlayerStateDidChange"},
        {"com.example.Player-2.changed", "", ""}, // a dash is no interface character
        {"a.b.", "", ""},
        {"single.changed", "", ""}, // an interface needs two elements
        {"com.1example.changed", "", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        const auto [interface, member] = DistributedNotificationCenter::signalForName(QLatin1String(c.name));
        EXPECT_EQ(interface, QLatin1String(c.interface)) << c.name;
        EXPECT_EQ(member, QLatin1String(c.member)) << c.name;
    }
    EXPECT_EQ(DistributedNotificationCenter::addObserver(QStringLiteral("com.example.Player-2.changed"), [](const auto &) {}), nullptr);
}

TEST(DistributedNotificationCenter, AnObserverHearsAnotherProgramsSignalWithItsUserInfo)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::optional<QVariantMap>> heard;
    auto observation = DistributedNotificationCenter::addObserver(QStringLiteral("com.example.ZzPlayer.nowPlaying"),
                                                                  [&](const std::optional<QVariantMap> &userInfo) { heard.push_back(userInfo); });
    ASSERT_NE(observation, nullptr);
    const auto emit = [](const QString &signal, const QStringList &arguments = {}) {
        const auto sent = testenv::run(QStringLiteral("gdbus"),
                                       QStringList{"emit", "--session", "--object-path", "/org/example/anywhere", "--signal", signal} + arguments);
        EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    };
    emit(QStringLiteral("com.example.ZzPlayer.nowPlaying"), {"{'Title': <'Song'>, 'Time': <'3:05'>, 'Track': <7>}"});
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() == 1; }, 10s));
    ASSERT_TRUE(heard[0]);
    EXPECT_EQ(heard[0]->value("Title"), QVariant(QStringLiteral("Song")));
    EXPECT_EQ(heard[0]->value("Time"), QVariant(QStringLiteral("3:05")));
    EXPECT_EQ(heard[0]->value("Track").toInt(), 7);

    // Without arguments, or with something else than a string-keyed map: no user info.
    emit(QStringLiteral("com.example.ZzPlayer.nowPlaying"));
    emit(QStringLiteral("com.example.ZzPlayer.nowPlaying"), {"'just a string'"});
    // Another name, another interface: not ours.
    emit(QStringLiteral("com.example.ZzPlayer.stopped"), {"{'Title': <'No'>}"});
    emit(QStringLiteral("com.example.Other.nowPlaying"), {"{'Title': <'No'>}"});
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() >= 3; }, 10s));
    testenv::waitUntil([] { return false; }, 300ms);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_FALSE(heard[1]);
    EXPECT_FALSE(heard[2]);

    // Our own post is heard as anyone's; none once the observation is gone.
    ASSERT_TRUE(DistributedNotificationCenter::postNotification(QStringLiteral("com.example.ZzPlayer.nowPlaying"),
                                                                QVariantMap{{"Title", QStringLiteral("Ours")}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() == 4; }, 10s));
    EXPECT_EQ(heard[3]->value("Title"), QVariant(QStringLiteral("Ours")));
    observation.reset();
    emit(QStringLiteral("com.example.ZzPlayer.nowPlaying"), {"{'Title': <'Late'>}"});
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(heard.size(), 4u);
}

} // namespace
