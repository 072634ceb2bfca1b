// A player that says what it plays only through a now-playing file: the running program captures
// it and plays it on shairport-sync, and the title and artwork the player writes into its file
// (and saves anew for the next track) reach the receiver's metadata pipe.

#include "ScriptingTestProgram.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>

using namespace apptest;

namespace {

/// The application whose now-playing file the program knows, by its desktop-entry id.
const QString kPlayerID = QStringLiteral("com.macinmind.radiologikdj");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

TEST_F(ScriptingEndToEnd, TheTitleAndArtworkOfAPlayersNowPlayingFileReachTheReceiver)
{
    // The program's data folder: the player's launcher, and its now-playing file where the player
    // keeps it.
    const QString data = testenv::tempDir();
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    ASSERT_TRUE(QDir().mkpath(data + "/applications"));
    const QString launcher = data + "/applications/" + kPlayerID + ".desktop";
    ASSERT_TRUE(writeFile(launcher, "[Desktop Entry]\nType=Application\nName=Zz Radio Logik\nExec=/bin/true\n"));
    const QString folder = data + "/Radiologik";
    ASSERT_TRUE(QDir().mkpath(folder));
    QImage cover(64, 64, QImage::Format_RGB32);
    cover.fill(QColor(0x20, 0xa0, 0x60));
    ASSERT_TRUE(cover.save(folder + "/cover.png", "PNG"));
    const QString nowPlaying = folder + "/NowPlaying.txt";
    ASSERT_TRUE(writeFile(nowPlaying, "Title: Zz Morning Show\nArtist: Zz Host\nAlbum: n/a\nTime: 3:00\nArtwork: "
                                          + QUrl::fromLocalFile(folder + "/cover.png").toEncoded() + "\n"));

    // The player's sound, under its id.
    pulsetest::Player player(QString(), 440, 60, {"--property=application.id=" + kPlayerID});
    ASSERT_TRUE(player.isRunning());

    peers::ShairportReceiver receiver({.name = "Studio Receiver", .port = 7510, .udpPortBase = 7520});
    const QString speaker = startWithReceiver(receiver);
    ASSERT_FALSE(speaker.isEmpty()) << "the program does not list the receiver";
    const auto made = busctl({"call", kService, kRoot, kApp, "MakeSource", "ssi", "application", launcher, "0"});
    ASSERT_EQ(objectPaths(made.out).size(), 1) << made.out.toStdString() << made.err.toStdString();
    ASSERT_EQ(busctl({"set-property", kService, kRoot, kApp, "CurrentSource", "o", objectPaths(made.out)[0]}).exitCode, 0);
    const auto connected = gdbus({"--object-path", speaker, "--method", kSpeaker + ".Connect", ""});
    ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();

    EXPECT_TRUE(testenv::waitUntil([&] { return receiver.metadataOf("core", "minm").contains("Zz Morning Show"); }, 30s))
        << "titles the receiver was sent: " << receiver.metadataOf("core", "minm").join(", ").toStdString() << "\n"
        << receiver.log().toStdString();
    EXPECT_TRUE(receiver.metadataOf("core", "asar").contains("Zz Host"));
    // Until the track's artwork is there the receiver is shown a picture of the computer.
    const auto showsCover = [&] {
        for (const QByteArray &picture : receiver.metadataOf("ssnc", "PICT")) {
            const QImage shown = QImage::fromData(picture);
            if (!shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2) == QColor(0x20, 0xa0, 0x60))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(testenv::waitUntil(showsCover, 20s)) << receiver.metadataOf("ssnc", "PICT").size() << " pictures, none the cover";

    // The next track, saved as a new file over the old one: seen at once, not at the next poll.
    ASSERT_TRUE(writeFile(nowPlaying + ".new", "Title: Zz Evening Show\nArtist: Zz Host\n"));
    ASSERT_EQ(std::rename(QFile::encodeName(nowPlaying + ".new").constData(), QFile::encodeName(nowPlaying).constData()), 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return receiver.metadataOf("core", "minm").contains("Zz Evening Show"); }, 8s))
        << "titles the receiver was sent: " << receiver.metadataOf("core", "minm").join(", ").toStdString();
}
