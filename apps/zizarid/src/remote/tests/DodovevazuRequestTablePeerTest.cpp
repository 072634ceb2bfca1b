// The Dodovevazu remote-control server against a client written by a hand that had read nothing of
// ours (peers/dodovevazu_request_table_client.py): the whole request table, the notifications, the
// refusals and the version gates, for each peer version. The server runs here on the loopback with
// the fixture's speakers, now-playing data and sources, under a remote-control unit whose transport
// commands go to a handler program of the test's; the client is told of the world in a JSON file,
// and asks (a "CUE" line) for the changes it needs, which this test carries out ("DONE").

#include "DodovevazuServerTestSupport.h"
#include "TestEnv.h"

#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "remote/CWDodovevazuRemoteServer.h"
#include "remote/CWRemoteControlUnit.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "virirez/FNErrorWindow.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace dodovevazu_server_test;

namespace {

const QString kSourceID = QStringLiteral("org.example.TablePlayer");

const QHash<unsigned, QString> kTypeNames{{1, "local"}, {2, "group"}, {3, "airplay"}, {4, "bluetooth"}, {5, "chromecast"}};

/// The text form of a socket address's IP address.
QString addressText(const QByteArray &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    sa_family_t family;
    std::memcpy(&family, address.constData(), sizeof family);
    if (family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address.constData(), sizeof in);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else {
        sockaddr_in6 in6;
        std::memcpy(&in6, address.constData(), sizeof in6);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return QString::fromLatin1(text);
}

class DodovevazuRequestTablePeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A microphone, which a client may list but not choose, and one recent application.
        LMKAudioDeviceInfo info;
        info.uid = QStringLiteral("zz-test-microphone");
        info.isInput = true;
        info.name = QStringLiteral("Test Microphone");
        microphone = std::make_shared<LMKAudioDevice>(info, true);
        world.environment.audioDeviceTargets = [this] {
            return QList<std::shared_ptr<CWAudioTarget>>{CWAudioTarget::audioDeviceTarget(microphone)};
        };
        QImage icon(64, 64, QImage::Format_ARGB32);
        icon.fill(Qt::darkCyan);
        ASSERT_TRUE(icon.save(folder.path() + "/player.png"));
        application = folder.path() + "/org.example.TablePlayer.desktop";
        QFile entry(application);
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Table Player\nExec=/bin/true\nIcon=%1/player.png\n")
                        .arg(folder.path())
                        .toUtf8());
        entry.close();
        world.environment.recentApplications = [this] { return QVariantList{application}; };

        // Transport commands reach the source's handler program, which writes each down.
        const QString programs = folder.path() + "/support/RemoteControl";
        ASSERT_TRUE(QDir().mkpath(programs));
        QFile program(programs + "/dacp." + kSourceID);
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\necho \"$1\" >> \"$0.log\"\n");
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        commandLog = program.fileName() + ".log";
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
        CWRemoteControlUnit::Environment unitEnvironment;
        unitEnvironment.dacpIdentifier = [] { return kDACPIdentifier; };
        unitEnvironment.sourceApplicationID = [] { return kSourceID; };
        unitEnvironment.handlerProgram = [this] {
            return CWAudioSource::remoteControlHandlerScript(kSourceID, QString(), folder.path() + "/support");
        };
        unitEnvironment.dodovevazuServer = [this](CWRemoteControlUnit &owner) {
            auto made = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(&owner, world.environment);
            server = made.get();
            return made;
        };
        unit = std::make_unique<CWRemoteControlUnit>(std::move(unitEnvironment));
        unit->setPlistRepresentation(QVariantMap{{"enabled", true}, {"reverseConnectEnabled", true}});
        ASSERT_TRUE(server);
        ASSERT_TRUE(testenv::waitUntil([this] { return unit->remoteControlAvailable() && unit->DACPPort() != 0; }));
        reset();
    }

    void TearDown() override
    {
        unit.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    void reset()
    {
        world.reset();
        server->setAllowRemoteControl(true);
        server->setAllowReverseConnect(true);
    }

    /// The world as the client is to find it.
    QString writeFixture()
    {
        QVariantList speakers;
        for (const auto &each : world.cabinet.speakers) {
            const auto speaker = std::static_pointer_cast<TestSpeaker>(each);
            QVariantList addresses;
            for (const QByteArray &address : speaker->netServiceAddresses())
                addresses << addressText(address);
            speakers << QVariantMap{
                {"longIdentifier", speaker->longIdentifier()},
                {"name", speaker->displayName()},
                {"type", kTypeNames.value(speaker->speakerType(), "unknown")},
                {"mac", speaker->macAddress().isEmpty() ? QVariant::fromValue(nullptr) : QVariant(speaker->macAddress())},
                {"volume", double(speaker->volume())},
                {"connected", speaker->state() == CWSpeakerStateConnected},
                {"password", speaker->authorizationType() == 1},
                {"connectable", !speaker->fails},
                {"addresses", addresses},
            };
        }
        const QVariantMap fixture{
            {"speakers", speakers},
            {"allowRemoteControl", true},
            {"allowReverseConnect", true},
            {"dacpIdentifier", kDACPIdentifier},
            {"dacpPort", unit->DACPPort()},
            {"nowPlaying", QVariantMap{{"title", world.metadata.title},
                                       {"artist", world.metadata.artist},
                                       {"album", world.metadata.album},
                                       {"albumArt", true},
                                       // Drawn from the icon theme, which may have none.
                                       {"machineIcon", !QIcon::fromTheme("computer").isNull()}}},
            {"sources", QVariantMap{{"audioDevices", QVariantList{QVariantMap{{"identifier", "zz-test-microphone"},
                                                                               {"friendlyName", "Test Microphone"}}}},
                                    {"recentApplications",
                                     QVariantList{QVariantMap{{"identifier", application}, {"friendlyName", "Table Player"}}}}}},
            {"refusedSources", QVariantList{QVariantMap{{"type", "audioDevices"}, {"identifier", "zz-test-microphone"}}}},
        };
        const QString path = folder.path() + "/fixture.json";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // With JSON nulls (a speaker without a MAC address), which the property-list writer has not.
        file.write(QJsonDocument::fromVariant(fixture).toJson());
        return path;
    }

    /// Carries out one cue; answers "DONE", or why not.
    QString carryOut(const QString &cue)
    {
        const QString name = cue.section(' ', 0, 0);
        // With JSON nulls (a speaker added without a MAC address).
        const QVariantMap args = QJsonDocument::fromJson(cue.section(' ', 1).toUtf8()).toVariant().toMap();
        const auto speaker = world.speaker(args.value("longIdentifier").toString());
        if (name == "set-flags") {
            server->setAllowRemoteControl(args.value("remoteControl").toBool());
            server->setAllowReverseConnect(args.value("reverseConnect").toBool());
        } else if (name == "add-speaker") {
            const unsigned type = kTypeNames.key(args.value("type").toString(), 0);
            auto added = std::make_shared<TestSpeaker>(args.value("name").toString(), args.value("longIdentifier").toString(),
                                                       type, args.value("mac").toString());
            if (args.value("volume").isValid() && !args.value("volume").isNull())
                added->setVolume(args.value("volume").toFloat());
            world.cabinet.add(added);
        } else if (name == "remove-speaker" && speaker) {
            world.cabinet.remove(speaker);
        } else if (name == "set-speaker-name" && speaker) {
            speaker->rename(args.value("name").toString());
        } else if (name == "set-speaker-volume" && speaker) {
            speaker->setVolume(args.value("volume").toFloat());
        } else if (name == "set-now-playing") {
            world.metadata.title = args.value("title").toString();
            world.metadata.changed();
        } else if (name == "reset") {
            reset();
        } else {
            ADD_FAILURE() << "a cue this test cannot carry out: " << cue.toStdString();
            return QStringLiteral("NOT %1").arg(name);
        }
        return QStringLiteral("DONE");
    }

    QTemporaryDir folder;
    World world;
    std::shared_ptr<LMKAudioDevice> microphone;
    QString application;
    QString commandLog;
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::unique_ptr<CWRemoteControlUnit> unit;
    CWDodovevazuRemoteServer *server = nullptr;
};

} // namespace

TEST_F(DodovevazuRequestTablePeer, EveryRequestNotificationAndGateForEachPeerVersion)
{
    const QString fixture = writeFixture();
    // From 127.0.0.2, the address of one of the fixture's AirPlay speakers: its own host.
    for (const char *version : {"1.1", "1.2", "1.3", "1.4", "2.0"}) {
        SCOPED_TRACE(version);
        const QString output = runPeerScript(
            QStringLiteral("dodovevazu_request_table_client.py"),
            {"--host", "127.0.0.1", "--port", QString::number(server->port()), "--version", version, "--fixture", fixture,
             "--hardened", "--bind", "127.0.0.2"},
            QStringLiteral("CUE "), [this](const QString &cue) { return carryOut(cue); }, 240);
        EXPECT_TRUE(output.contains("PASS ")) << output.toStdString();
        // What the client could not check here, for the log.
        for (const QString &line : output.split('\n'))
            if (line.startsWith("SKIP "))
                std::cout << version << ": " << line.toStdString() << "\n";
        reset();
    }
    // The transport commands the clients sent ran, not only were answered: the program is given
    // the handler of each (PlayPause, NextTrack, PreviousTrack).
    EXPECT_TRUE(testenv::waitUntil([this] {
        QFile log(commandLog);
        const QByteArray ran = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        return ran.contains("remote_play\n") && ran.contains("remote_next_item\n") && ran.contains("remote_previous_item\n");
    })) << "the handler program ran no command";
}
