// The players on the session bus as any other program there may present them: a player's signal
// sent by another program, or in another form than the interface's, is not read, and never takes
// the reader down; the player's own changes still are.

#include "scripting/MPRISPlayers.h"

#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

TEST(MPRISPlayers, ASignalFromAnotherProgramOrOfAnotherFormIsNotRead)
{
    MPRISPlayers players;
    players.start();
    const QString name = QStringLiteral("zzmprisreader%1").arg(getpid());
    peers::MPRISTestPlayer player(name, QString());
    ASSERT_TRUE(player.isReady());
    const MPRISPlayerMatch match{{}, {name}};
    const auto titleIs = [&](const QString &title) {
        const auto track = players.trackForMatch(match);
        return track && track->title == title;
    };
    ASSERT_TRUE(player.setTrack(QJsonObject{{"title", "Real"}, {"artist", QJsonArray{"A"}}, {"album", "B"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return titleIs(QStringLiteral("Real")); }, 10s));

    // Sent by other programs, not by the player: maps of strings where variants belong (dbus-send),
    // and a well-formed change that claims another title (gdbus).
    const QStringList sendSignal{"--session", "--type=signal", "/org/mpris/MediaPlayer2",
                                 "org.freedesktop.DBus.Properties.PropertiesChanged", "string:org.mpris.MediaPlayer2.Player"};
    const struct
    {
        const char *program;
        QStringList arguments;
    } senders[] = {
        {"dbus-send", sendSignal + QStringList{"dict:string:string:xesam:title,x"}},
        {"dbus-send", sendSignal + QStringList{"dict:string:string:Metadata,x", "array:string:Metadata"}},
        {"gdbus",
         {"emit", "--session", "--object-path", "/org/mpris/MediaPlayer2", "--signal",
          "org.freedesktop.DBus.Properties.PropertiesChanged", "'org.mpris.MediaPlayer2.Player'",
          "{'Metadata': <{'xesam:title': <'Forged'>}>}", "@as []"}},
    };
    for (const auto &sender : senders) {
        const auto sent = testenv::run(QString::fromLatin1(sender.program), sender.arguments);
        EXPECT_EQ(sent.exitCode, 0) << sender.program << ": " << sent.err.toStdString();
    }
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_TRUE(titleIs(QStringLiteral("Real")));

    ASSERT_TRUE(player.setTrack(QJsonObject{{"title", "Next"}, {"artist", QJsonArray{"A"}}, {"album", "B"}}));
    EXPECT_TRUE(testenv::waitUntil([&] { return titleIs(QStringLiteral("Next")); }, 10s));
}
