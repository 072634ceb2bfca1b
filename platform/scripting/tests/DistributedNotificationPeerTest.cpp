// Notifications between programs as another program on the session bus sends them (gdbus): an
// observer hears its own name with the user info, nested values made plain, and nothing under
// another name, of another form, or once it is gone; the sender's bus name comes with each.

#include "scripting/DistributedNotificationCenter.h"

#include "TestEnv.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

/// Sends the signal as gdbus does, with `arguments` in its text form.
void emitSignal(const QStringList &arguments, const QString &path = DistributedNotificationCenter::objectPath,
                const QString &signal = DistributedNotificationCenter::interfaceName + QLatin1Char('.') + DistributedNotificationCenter::signalName)
{
    const auto sent = testenv::run(QStringLiteral("gdbus"), QStringList{"emit", "--session", "--object-path", path, "--signal", signal} + arguments);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
}

TEST(DistributedNotificationPeer, AnObserverHearsItsNameFromAnyProgramAndNothingElse)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    struct Heard {
        QString sender;
        QVariantMap userInfo;
    };
    std::vector<Heard> heard;
    // A name of this run's own: the session bus is shared with tests that post players' names.
    const QString name = QStringLiteral("com.rizudoza.test.nowPlaying%1").arg(QCoreApplication::applicationPid());
    auto observer = std::make_unique<DistributedNotificationObserver>(
        name, [&](const QString &sender, const QVariantMap &userInfo) { heard.push_back({sender, userInfo}); });
    ASSERT_TRUE(observer->isObserving());

    emitSignal({"'" + name + "'", "{'DJSongTitle': <'Song'>, 'Track': <7>, 'Nested': <{'Inner': <'x'>}>}"});
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() == 1; }, 10s));
    EXPECT_EQ(heard[0].userInfo.value("DJSongTitle"), QVariant(QStringLiteral("Song")));
    EXPECT_EQ(heard[0].userInfo.value("Track").toInt(), 7);
    EXPECT_EQ(heard[0].userInfo.value("Nested").toMap().value("Inner"), QVariant(QStringLiteral("x")));
    EXPECT_TRUE(heard[0].sender.startsWith(QLatin1Char(':'))) << qPrintable(heard[0].sender);
    EXPECT_NE(heard[0].sender, QDBusConnection::sessionBus().baseService()) << "gdbus sent it, not we";

    // Not ours: another name, the name without user info, another form, the same form elsewhere.
    emitSignal({"'com.fidelitymedia.MegaSeg.nowPlaying'", "{'Title': <'No'>}"});
    emitSignal({"'" + name + "'"});
    emitSignal({"'" + name + "'", "'a string, no map'"});
    emitSignal({"'" + name + "'", "{'DJSongTitle': <'No'>}"}, QStringLiteral("/somewhere/else"));
    emitSignal({"'" + name + "'", "{'DJSongTitle': <'No'>}"}, DistributedNotificationCenter::objectPath,
               QStringLiteral("com.example.Other.Notification"));
    // An empty map is a notification without user info.
    emitSignal({"'" + name + "'", "@a{sv} {}"});
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() >= 2; }, 10s));
    testenv::waitUntil([] { return false; }, 300ms);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[1].userInfo.isEmpty());

    // Our own post is heard as anyone's; nothing once the observer is gone.
    ASSERT_TRUE(DistributedNotificationCenter::postNotification(name, {{"DJSongTitle", QStringLiteral("Ours")}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() == 3; }, 10s));
    EXPECT_EQ(heard[2].userInfo.value("DJSongTitle"), QVariant(QStringLiteral("Ours")));
    observer.reset();
    emitSignal({"'" + name + "'", "{'DJSongTitle': <'Late'>}"});
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(heard.size(), 3u);
}

} // namespace
