// Another computer's receiving application drives this one over the Dodovevazu remote-control
// protocol: the running program offscreen plays mpv (its MPRIS plugin loaded) and finds
// shairport-sync; the protocol's Python client finds the program through DNS-SD, lists the
// receiver among its speakers, connects it, sets its volume (shairport-sync reports it), and
// reads the title mpv publishes with the cover art beside the file as a PNG. And one hostile host
// cannot lock the protocol's real clients out or leave the program holding its memory.

#include "DodovevazuServerTestSupport.h"
#include "ScriptingTestProgram.h"

#include "dezovurodarazar/remote/SVSZizaridManager.h"
#include "peers/MPRISTestPlayer.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QRegularExpression>

#include <iostream>

#include <gtest/gtest.h>

using namespace apptest;

namespace {

const QString kTitle = QStringLiteral("Zz Remote Morning");
const QString kReceiverName = QStringLiteral("ZZ Remote Den");

QString playerctl(const QStringList &arguments)
{
    return QString::fromUtf8(testenv::run("playerctl", QStringList{"-p", "mpv"} + arguments, 5s).out).trimmed();
}

class DodovevazuRemoteEndToEnd : public ScriptingEndToEnd
{
protected:
    /// A tone tagged with the title, and a cover twice as wide as high beside it, where mpv's
    /// MPRIS plugin looks for artwork.
    QString trackWithCover()
    {
        const QString folder = testenv::tempDir();
        QImage cover(200, 100, QImage::Format_RGB32);
        cover.fill(Qt::magenta);
        EXPECT_TRUE(cover.save(folder + "/cover.png"));
        const QString path = folder + "/morning.flac";
        const auto made = testenv::run("sox", {"-n", "-r", "44100", "-c", "2", "--comment", "TITLE=" + kTitle, path, "synth",
                                               "180", "sine", "440", "vol", "0.3"});
        EXPECT_EQ(made.exitCode, 0) << made.err.toStdString();
        return path;
    }

    /// Makes mpv the program's source, as a script does.
    void chooseMPV()
    {
        const auto made = busctl({"call", kService, kRoot, kApp, "MakeSource", "ssi", "application",
                                  "/usr/share/applications/mpv.desktop", "0"});
        ASSERT_EQ(objectPaths(made.out).size(), 1) << made.out.toStdString() << made.err.toStdString();
        ASSERT_EQ(busctl({"set-property", kService, kRoot, kApp, "CurrentSource", "o", objectPaths(made.out)[0]}).exitCode, 0);
    }

    /// mpv playing the tagged track with its cover, shairport-sync found by the program, and mpv
    /// the program's source.
    void startPlayingMPV()
    {
        mpv = std::make_unique<peers::MPVPlayer>(peers::MPVOptions{{trackWithCover()}, true});
        ASSERT_TRUE(testenv::waitUntil([] { return playerctl({"metadata", "title"}) == kTitle; }, 15s))
            << "mpv does not publish the title: " << playerctl({"metadata", "title"}).toStdString();
        ASSERT_TRUE(playerctl({"metadata", "mpris:artUrl"}).endsWith("/cover.png")) << playerctl({"metadata"}).toStdString();

        peers::ShairportOptions options;
        options.name = kReceiverName;
        options.port = 7960;
        options.udpPortBase = 7970;
        receiver = std::make_unique<peers::ShairportReceiver>(options);
        speaker = startWithReceiver(*receiver);
        ASSERT_FALSE(speaker.isEmpty()) << "the program does not list the receiver";
        ASSERT_NO_FATAL_FAILURE(chooseMPV());
    }

    /// What the client asks the fixture to look at; empty when it holds.
    QString look(const QStringList &command, peers::ShairportReceiver &receiver, const QString &speaker)
    {
        const QString verb = command.value(0);
        if (verb == "connected") {
            if (busctl({"get-property", kService, speaker, kSpeaker, "Connected"}).out.trimmed() != "b true")
                return "the program does not report the speaker connected";
            if (!testenv::waitUntil([&] { return receiver.audio().size() > 44100 * 4; }, 15s))
                return "the receiver got no second of audio:\n" + QString::fromUtf8(receiver.log());
            return {};
        }
        if (verb == "volume") {
            const double expected = command.value(1).toDouble();
            if (testenv::waitUntil([&] { return receiver.volumes().contains(expected); }, 10s))
                return {};
            QStringList sent;
            for (double volume : receiver.volumes())
                sent << QString::number(volume);
            return "volumes the receiver was sent: " + sent.join(", ");
        }
        if (verb == "artwork") {
            const QImage art = QImage::fromData(QByteArray::fromBase64(command.value(1).toLatin1()), "PNG");
            if (art.size() != QSize(128, 128))
                return QStringLiteral("the artwork is %1x%2").arg(art.width()).arg(art.height());
            // The 2:1 cover fits the square's width, centred: magenta in the middle, clear above.
            const QColor middle = art.pixelColor(64, 64);
            if (middle.red() < 240 || middle.green() > 15 || middle.blue() < 240 || middle.alpha() != 255)
                return "the middle of the artwork is " + middle.name(QColor::HexArgb);
            if (art.pixelColor(64, 8).alpha() != 0)
                return "the band above the cover is " + art.pixelColor(64, 8).name(QColor::HexArgb);
            return {};
        }
        return "no such look: " + command.join(' ');
    }

    std::unique_ptr<peers::MPVPlayer> mpv;
    std::unique_ptr<peers::ShairportReceiver> receiver;
    QString speaker;
};

} // namespace

TEST_F(DodovevazuRemoteEndToEnd, ARemoteClientConnectsAReceiverSetsItsVolumeAndReadsTheTrack)
{
    ASSERT_NO_FATAL_FAILURE(startPlayingMPV());

    const QString output = dodovevazu_server_test::runRemoteClient(
        {"--scenario", "running", "--speaker", kReceiverName, "--title", kTitle},
        [&](const QStringList &command) { return look(command, *receiver, speaker); });
    for (const char *step : {"connect the receiver", "its connection is told once", "the receiver got the volume", "the title playing",
                             "the artwork is the player's cover", "its disconnection is told"})
        EXPECT_TRUE(output.contains(QStringLiteral("PASS ") + step)) << step << "\n" << output.toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] {
        return busctl({"get-property", kService, speaker, kSpeaker, "Connected"}).out.trimmed() == "b false";
    }, 10s)) << "the client's disconnect did not reach the program";
}

// The same road with the receiving side's own sender manager and client in place of the Python
// client: the program is found by the title in its TXT record, and the client's requests reach
// shairport-sync through it.
TEST_F(DodovevazuRemoteEndToEnd, TheReceiverEnginesClientConnectsAReceiverSetsItsVolumeAndReadsTheTrack)
{
    ASSERT_NO_FATAL_FAILURE(startPlayingMPV());

    SVSZizaridManager manager;
    manager.start();
    std::shared_ptr<NetService> program;
    ASSERT_TRUE(testenv::waitUntil([&] {
        for (const auto &service : manager.zizaridsIncludingClosed(false)) {
            if (const auto metadata = manager.metadataForZizarid(service); metadata && metadata->trackTitle() == kTitle)
                program = service;
        }
        return program != nullptr;
    }, 30s)) << "no sender publishes the title playing";

    CWRClient::setMetadataScaleFactor(2);
    ASSERT_TRUE(manager.selectZizarid(program));
    CWRClient *client = manager.currentZizarid();
    std::shared_ptr<SVSRemoteSpeaker> remote;
    ASSERT_TRUE(testenv::waitUntil([&] {
        for (const auto &s : client->remoteSpeakerList().speakers())
            if (s->name() == kReceiverName)
                remote = s;
        return remote != nullptr;
    }, 30s)) << "the client does not list the receiver";
    EXPECT_EQ(remote->type(), "airplay");
    EXPECT_FALSE(remote->isConnected());
    EXPECT_TRUE(client->canRemoteControl());
    EXPECT_TRUE(client->canReverseConnect());

    ASSERT_TRUE(client->connectToSpeakerWithIdentifier(remote->longIdentifier()));
    ASSERT_TRUE(testenv::waitUntil([&] { return remote->isConnected(); }, 30s)) << "the connection is not told";
    EXPECT_EQ(look({"connected"}, *receiver, speaker), QString());

    client->setSpeakerVolume(0.6, remote->longIdentifier());
    ASSERT_TRUE(testenv::waitUntil([&] { return qAbs(remote->volume() - 0.6f) < 1e-6f; }, 10s));
    EXPECT_EQ(look({"volume", "-12"}, *receiver, speaker), QString());

    ASSERT_TRUE(testenv::waitUntil([&] {
        return client->currentMetadata().trackTitle() == kTitle && !client->currentMetadata().albumArt().isNull();
    }, 20s)) << "title " << client->currentMetadata().trackTitle().toStdString();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(client->currentMetadata().albumArt().save(&buffer, "PNG"));
    EXPECT_EQ(look({"artwork", QString::fromLatin1(png.toBase64())}, *receiver, speaker), QString());

    ASSERT_TRUE(testenv::waitUntil([&] { return client->sourceList() && !client->sourceList()->systemAudio().isEmpty(); }, 10s));
    // mpv, chosen as the source, is the first of the recent applications.
    ASSERT_FALSE(client->sourceList()->recentApplications().isEmpty());
    EXPECT_TRUE(client->sourceList()->recentApplications().first().friendlyName().contains("mpv", Qt::CaseInsensitive))
        << client->sourceList()->recentApplications().first().friendlyName().toStdString();

    ASSERT_TRUE(client->disconnectSpeakerWithIdentifier(remote->longIdentifier()));
    EXPECT_TRUE(testenv::waitUntil([&] {
        return busctl({"get-property", kService, speaker, kSpeaker, "Connected"}).out.trimmed() == "b false";
    }, 10s)) << "the client's disconnect did not reach the program";
    manager.stop();
}

// One other host opens every connection it can, in the three ways a client can hold the server
// without asking anything: silent subscribers, introductions that never end, frames one byte short
// of their announced length. A real client from elsewhere is served within 5 s all the same, and
// the program gives back what they made it hold once they are gone. The hostile client is written
// from the wire format alone.
TEST_F(DodovevazuRemoteEndToEnd, OneHostileHostLocksNoClientOutAndLeavesNoMemoryBehind)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    QStringList arguments{"--pid", QString::number(app.processId())};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in quarantine and adds its own: the process's
    // size says nothing there.
    arguments << "--no-memory-checks";
    const int checks = 6;
#else
    const int checks = 18;
#endif
    const QString output = dodovevazu_server_test::runPeerScript(
        QStringLiteral("dodovevazu_hostile_client.py"), arguments, QStringLiteral("CTL "),
        [](const QString &) { return QStringLiteral("NOT asked for nothing"); }, 180);
    EXPECT_EQ(output.count(QRegularExpression(QStringLiteral("PASS [^\n]*served within 5 s"))), 6) << output.toStdString();
    EXPECT_EQ(output.count("PASS "), checks) << output.toStdString();
    // What the program held, and how fast the real client was served, for the log.
    std::cout << output.toStdString();
}

// Clients that never read their replies, one and then eight from one host, ask as fast as their
// sockets take it, each with a small receive buffer: the program holds no more than a bound for
// them (it closes a client whose unread replies pass its share, and the stalest when all of them
// together pass theirs) and is back within 20 MB of where it started once they are gone.
TEST_F(DodovevazuRemoteEndToEnd, ClientsThatNeverReadMakeTheProgramHoldNoMoreThanABound)
{
    for (const int count : {1, 8}) {
        SCOPED_TRACE(count);
        // A program of its own each time: what one case left with the allocator is not the next's.
        testenv::stopProcess(app);
        ASSERT_NO_FATAL_FAILURE(startProgram());
        QStringList arguments{"--pid", QString::number(app.processId()), "--case", "unread", "--count", QString::number(count),
                              "--unread-seconds", "10"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        arguments << "--no-memory-checks";
        const int checks = 0;
#else
        const int checks = 4;
#endif
        const QString output = dodovevazu_server_test::runPeerScript(
            QStringLiteral("dodovevazu_hostile_client.py"), arguments, QStringLiteral("CTL "),
            [](const QString &) { return QStringLiteral("NOT asked for nothing"); }, 180);
        EXPECT_EQ(output.count("PASS "), checks) << output.toStdString();
        // What the program held and gave back, for the log.
        std::cout << output.toStdString();
    }
}
