// The remote-control unit in the test environment: its flags from the stored form, the DACP server
// it runs while enabled, a receiver's volume and mute on the speaker that sent them (values read
// strictly), and transport commands through the user's handler program, one at a time.

#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"

#include "engine/CWRemoteSpeaker.h"
#include "foundation/RunLoop.h"
#include "remote/CWDACPServer.h"
#include "remote/CWRemoteControlError.h"
#include "remote/CWRemoteControlUnit.h"
#include "speakers/CWAudioSource.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNFileRef.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Every unit in these tests gets this as its DACP identifier.
const QString kIdentifier = QStringLiteral("00112233445566AA");
// The one Active-Remote ID the fixture's lookup knows; any other, such as "999" or an empty one,
// finds no speaker.
const QString kActiveRemote = QStringLiteral("3141592653");

/// What the unit told its Dodovevazu server.
struct RecordingDodovevazuServer : CWRemoteControlDodovevazuServer
{
    // The list is borrowed: it must outlive the unit that owns this server. The fixture sees to
    // that by dropping the unit in TearDown, while its list still stands.
    explicit RecordingDodovevazuServer(QStringList *calls) : calls(calls) {}
    quint16 port() const override { return 49999; }
    // A bool put into "%1" reads as 1 or 0, so allowing remote control is logged as "remoteControl
    // 1" and forbidding it as "remoteControl 0".
    void setAllowRemoteControl(bool allow) override { *calls << QStringLiteral("remoteControl %1").arg(allow); }
    void setAllowReverseConnect(bool allow) override { *calls << QStringLiteral("reverseConnect %1").arg(allow); }
    void willSleep() override { *calls << "willSleep"; }
    void didWake() override { *calls << "didWake"; }
    QStringList *calls;
};

/// Turns the event loop once (steps scheduled for the next pass run).
void nextPass()
{
    // Even with a delay of 0 the step is queued rather than run on the spot; waitUntil then
    // handles events until the flag shows that the pass has happened.
    bool ran = false;
    RunLoop::main().performAfterDelay(0, [&ran] { ran = true; });
    testenv::waitUntil([&] { return ran; });
}

// The unit's surroundings are closures over this fixture: a test sets sourceID or installs a
// program, feeds requests in with command(), and reads the outcome from the speaker, the call list
// or the program's log.
class RemoteControlUnitTest : public testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        // The presenter is shared by the whole process. This one keeps what would have been shown,
        // so a test can check that no error window came up.
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
        // The speaker is built straight from a made-up service record, so no receiver has to be
        // found on the network first.
        speaker = CWRemoteSpeaker::speakerWithNetServices(
            {enginetest::raopRecord(QStringLiteral("020000000042@Unit Speaker"), {})}, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The unit goes first: its closures point into this fixture, and an error raised while it
        // ends still meets the headless presenter.
        unit.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    // A flag missing from the stored form counts as on, so the default here stores both as off: a
    // test that does not ask for it gets no DACP server. The flags take hold one pass later, which
    // is why this turns the loop before it returns.
    void makeUnit(const QVariant &stored = QVariantMap{{"enabled", false}, {"reverseConnectEnabled", false}})
    {
        CWRemoteControlUnit::Environment environment;
        environment.dacpIdentifier = [] { return kIdentifier; };
        environment.speakerWithActiveRemoteID = [this](const QString &id) {
            return id == kActiveRemote ? std::static_pointer_cast<CWSpeaker>(speaker) : nullptr;
        };
        // Read anew at each call, as is the handler program below, so a test can change sourceID
        // after the unit is built.
        environment.sourceApplicationID = [this] { return sourceID; };
        environment.handlerProgram = [this] {
            // The folder has to be the one installHandlerProgram writes under, or an installed
            // program would never be found.
            return CWAudioSource::remoteControlHandlerScript(sourceID, QString(), dataHome.filePath("zizarid"));
        };
        environment.dodovevazuServer = [this](CWRemoteControlUnit &) {
            return std::make_unique<RecordingDodovevazuServer>(&dodovevazuCalls);
        };
        // The port goes into the same list as the server's calls, so comparing the list also
        // checks the order between them.
        environment.setDodovevazuRemotePortNumber = [this](quint32 port) { dodovevazuCalls << QStringLiteral("port %1").arg(port); };
        unit = std::make_unique<CWRemoteControlUnit>(std::move(environment));
        unit->setPlistRepresentation(stored);
        nextPass();
    }

    // Hands the unit a request in the form the DACP server posts it, without a connection. With no
    // value the key is left out altogether, which is not the same as a key with an empty value.
    void command(const QString &name, const std::optional<QString> &value = std::nullopt,
                 const QString &activeRemote = kActiveRemote)
    {
        QVariantMap info{{CWDACPActiveRemoteIDKey, activeRemote}, {CWDACPControlRequestKey, name}};
        if (value)
            info.insert(CWDACPControlRequestValueKey, *value);
        unit->serverDidPostNotification(Notification{CWDACPDidReceiveControlRequestNotification, nullptr, info});
    }

    /// A handler program for the source that logs each run's argument count and arguments, a
    /// start and an end line around a short sleep.
    QString installHandlerProgram(const QString &id)
    {
        // The folder and the "dacp." prefix, followed by the source's ID and no extension, are
        // what the unit's lookup expects.
        const QString folder = dataHome.filePath("zizarid/RemoteControl");
        QDir().mkpath(folder);
        const QString path = folder + "/dacp." + id;
        QFile program(path);
        program.open(QIODevice::WriteOnly);
        // "$#" shows whether the handler name came as a single argument. The sleep makes an
        // overlap visible: if two runs went at once, the second "start" would land before the
        // first "end".
        program.write("#!/bin/sh\n"
                      "echo \"start $# $1\" >> \"$0.log\"\n"
                      "sleep 0.05\n"
                      "echo \"end $1\" >> \"$0.log\"\n");
        program.close();
        // The file is run as a program, so it needs the execute permission as well.
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path + ".log";
    }

    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::shared_ptr<CWRemoteSpeaker> speaker;
    QTemporaryDir dataHome;
    // Empty until a test sets it, which stands for a source that is no application.
    QString sourceID;
    QStringList dodovevazuCalls;
    std::unique_ptr<CWRemoteControlUnit> unit;
};

} // namespace

// Both flags are on unless stored off, and only from the next pass of the loop; on, the DACP
// server runs and the Dodovevazu server hears of it.
TEST_F(RemoteControlUnitTest, FlagsComeFromTheStoredFormOnePassLater)
{
    // Only "enabled" is stored, so reverse connect falls back to on.
    makeUnit(QVariantMap{{"enabled", false}});
    EXPECT_FALSE(unit->isEnabled());
    EXPECT_TRUE(unit->isReverseConnectEnabled());
    EXPECT_FALSE(unit->DACPServer());
    EXPECT_EQ(unit->DACPPort(), 0);
    // The server's port is passed on before the flag, and remote control being off is not reported
    // at all: there is no "remoteControl 0".
    EXPECT_EQ(dodovevazuCalls, (QStringList{"port 49999", "reverseConnect 1"}));
    EXPECT_EQ(unit->plistRepresentation(), QVariant(QVariantMap{{"enabled", false}, {"reverseConnectEnabled", true}}));

    dodovevazuCalls.clear();
    // Built by hand because makeUnit waits for the pass, and the state before it is what counts
    // here. The port closure is left unset, so the list below has no "port" line.
    CWRemoteControlUnit::Environment fresh;
    fresh.dacpIdentifier = [] { return kIdentifier; };
    fresh.dodovevazuServer = [this](CWRemoteControlUnit &) { return std::make_unique<RecordingDodovevazuServer>(&dodovevazuCalls); };
    unit = std::make_unique<CWRemoteControlUnit>(std::move(fresh));
    unit->setPlistRepresentation(QVariantMap());
    EXPECT_FALSE(unit->isEnabled()) << "on at once";
    nextPass();
    EXPECT_TRUE(unit->isEnabled());
    EXPECT_TRUE(unit->isReverseConnectEnabled());
    ASSERT_TRUE(unit->DACPServer());
    EXPECT_EQ(unit->DACPPort(), unit->DACPServer()->port());
    // A running server's port lies strictly above kPortBeforeFirst, while 0 stands for no server.
    EXPECT_GT(unit->DACPPort(), CWDACPServer::kPortBeforeFirst);
    EXPECT_EQ(dodovevazuCalls, (QStringList{"remoteControl 1", "reverseConnect 1"}));

    // The second call changes nothing, so the list holds one "reverseConnect 0".
    unit->setReverseConnectTemporarilyDisabled(true);
    unit->setReverseConnectTemporarilyDisabled(true);
    // Sleep stops the DACP server and waking starts it again without touching the enabled flag.
    // The Dodovevazu server hears just "willSleep" and "didWake", and reverse connect stays off
    // after waking.
    unit->willSleep();
    EXPECT_FALSE(unit->DACPServer());
    EXPECT_EQ(unit->DACPPort(), 0);
    unit->didWake();
    EXPECT_TRUE(unit->DACPServer());
    unit->setEnabled(false);
    EXPECT_FALSE(unit->DACPServer());
    EXPECT_EQ(dodovevazuCalls, (QStringList{"remoteControl 1", "reverseConnect 1", "reverseConnect 0", "willSleep",
                                            "didWake", "remoteControl 0"}));
}

// Volume and mute from a receiver act on its own speaker: steps of 0.05 within 0 and 1, the
// receiver's own volume values read strictly (junk, NaN and infinities change nothing, never full
// volume), and anything from an unknown receiver is ignored.
TEST_F(RemoteControlUnitTest, VolumeAndMuteActOnTheSpeakerThatSent)
{
    // Remote control is stored off here, yet requests given to the unit still reach the speaker.
    makeUnit();
    // 0.97 + 0.05 would be 1.02, so the step has to stop at 1.
    speaker->setVolume(0.97f);
    command("volumeup");
    EXPECT_FLOAT_EQ(speaker->volume(), 1.0f);
    speaker->setVolume(0.05f);
    command("volumedown");
    EXPECT_FLOAT_EQ(speaker->volume(), 0.0f);
    speaker->setVolume(0.5f);
    // Neither ID finds a speaker in the lookup, so the volume stays at 0.5.
    command("volumeup", std::nullopt, QStringLiteral("999"));
    command("volumeup", std::nullopt, QString());
    EXPECT_FLOAT_EQ(speaker->volume(), 0.5f);

    const bool muted = speaker->muted();
    command("mutetoggle");
    EXPECT_EQ(speaker->muted(), !muted);
    command("mutetoggle");
    EXPECT_EQ(speaker->muted(), muted);

    // "dmcp.volume" is a percentage: 50 gives 0.5. "dmcp.device-volume" fits 1 + value / 30: -15
    // gives 0.5 and 0 gives 1. "1e999" is too large for a double, and "%35%30" would be 50 if it
    // were percent-decoded, which it is not.
    const struct {
        std::optional<QString> value;
        float volume; // after starting from 0.3
    } cases[] = {
        {QStringLiteral("dmcp.volume=50"), 0.5f},
        {QStringLiteral("dmcp.device-volume=-15"), 0.5f},
        {QStringLiteral("dmcp.device-volume=0"), 1.0f},
        {QStringLiteral("dmcp.volume="), 0.3f},
        {QStringLiteral("dmcp.device-volume="), 0.3f},
        {QStringLiteral("dmcp.device-volume=nan"), 0.3f},
        {QStringLiteral("dmcp.device-volume=inf"), 0.3f},
        {QStringLiteral("dmcp.device-volume=-inf"), 0.3f},
        {QStringLiteral("dmcp.volume=1e999"), 0.3f},
        {QStringLiteral("dmcp.volume=abc"), 0.3f},
        {QStringLiteral("dmcp.volume=50abc"), 0.3f},
        {QStringLiteral("dmcp.volume=%35%30"), 0.3f},
        {QStringLiteral("dmcp.other=1"), 0.3f},
        {std::nullopt, 0.3f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.value_or("(none)").toStdString());
        // Set back for each case, so that ending at 0.3 means the value was turned down and not
        // left over from the case before.
        speaker->setVolume(0.3f);
        command("setproperty", c.value);
        EXPECT_FLOAT_EQ(speaker->volume(), c.volume);
    }
}

// A transport command runs the handler of its name in the user's program for the source, with the
// handler name as its one argument; one handler at a time, in the order the commands came; a
// command outside the table runs "remote_other". Nothing runs while remote control is off.
TEST_F(RemoteControlUnitTest, TransportCommandsRunTheUsersHandlerProgramInTurn)
{
    sourceID = QStringLiteral("org.example.Player");
    const QString log = installHandlerProgram(sourceID);
    makeUnit();
    EXPECT_FALSE(unit->remoteControlAvailable()) << "available while remote control is off";
    // While remote control is off the request is dropped early: not even a script handler is made.
    unit->performRemoteControlRequest(QStringLiteral("playpause"));
    EXPECT_FALSE(unit->scriptHandler());

    // Unlike the stored form, setEnabled takes effect at once, with no pass of the loop in
    // between.
    unit->setEnabled(true);
    EXPECT_TRUE(unit->remoteControlAvailable());
    // "playresume" ends a seek, so it maps to "remote_end_seek". The last name is in no table: the
    // program is given "remote_other" and never sees the sender's text. Asked for directly like
    // this, "volumeup" goes to the program instead of a speaker.
    for (const QString name : {"playpause", "nextitem", "beginff", "playresume", "restartitem", "volumeup", "x; touch /tmp/zz"})
        unit->performRemoteControlRequest(name);
    // These two come in by the notification instead of a direct call and must queue behind the
    // seven above.
    command("previtem");
    command("shufflesongs");
    ASSERT_TRUE(unit->scriptHandler());
    // The runs go on after the requests return, so the log is complete only once the queue is
    // empty: nine runs, eighteen lines.
    unit->scriptHandler()->waitUntilIdle();
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList expected;
    for (const QString handler : {"remote_play", "remote_next_item", "remote_begin_seek_forward", "remote_end_seek",
                                  "remote_restart_item", "remote_volume_up", "remote_other", "remote_previous_item",
                                  "remote_shuffle"})
        expected << "start 1 " + handler << "end " + handler;
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), expected);
    EXPECT_TRUE(presenter->presentations().empty());
}

// Without a program of the user's and without an application as source, commands have nowhere to
// go; an application as source sends them to its player.
TEST_F(RemoteControlUnitTest, TheSourceApplicationsPlayerTakesCommandsWithoutAProgram)
{
    // No source application is set yet, so being enabled alone does not make remote control
    // available.
    makeUnit(QVariantMap{{"enabled", true}});
    EXPECT_FALSE(unit->remoteControlAvailable());
    unit->performRemoteControlRequest(QStringLiteral("nextitem"));
    EXPECT_FALSE(unit->scriptHandler());

    sourceID = QStringLiteral("io.example.Tunes");
    ASSERT_TRUE(unit->remoteControlAvailable());
    ASSERT_TRUE(unit->scriptHandler()->player());
    // The desktop entry is matched by the whole ID, the bus name by its last part:
    // "io.example.Tunes" gives "Tunes".
    EXPECT_EQ(unit->scriptHandler()->player()->desktopEntries, QStringList{"io.example.Tunes"});
    EXPECT_EQ(unit->scriptHandler()->player()->busNames, QStringList{"Tunes"});
    EXPECT_FALSE(unit->scriptHandler()->fileRef());

    // A program installed later takes over; a name that is not a plain id finds none.
    installHandlerProgram(sourceID);
    ASSERT_TRUE(unit->remoteControlAvailable());
    EXPECT_TRUE(unit->scriptHandler()->fileRef());
    // An ID with slashes is not looked up as a program, but remote control stays available because
    // the source still counts as an application with a player.
    sourceID = QStringLiteral("../RemoteControl/dacp.io.example.Tunes");
    ASSERT_TRUE(unit->remoteControlAvailable());
    EXPECT_FALSE(unit->scriptHandler()->fileRef());
}

// An ErrorOr is true when it holds an error. A runner with neither program nor player reports one
// at once, whereas a runner whose player is merely absent from the bus returns none.
TEST(CWRemoteControlScriptHandler, WithoutAHandlerEveryCommandFails)
{
    CWRemoteControlScriptHandler runner;
    const ErrorOr error = runner.handleRemoteControlRequest(QStringLiteral("playpause"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(CWZizaridErrorDomain, 29));
    EXPECT_EQ(error->localizedDescription(), "The AppleScript handler was called with no AppleScript.");
}

TEST(CWRemoteControlError, CodesCarryTheirMessages)
{
    // 25 and 34 lie just outside the codes with messages, and 31 and 32 are gaps among them. Such
    // a code is kept as it is and gets the "Unknown error" text.
    const struct {
        qint64 code;
        const char *message;
    } cases[] = {
        {26, "The service publisher could not set the TXT record for the net service."},
        {27, "The service publisher could not create the net service."},
        {28, "The service publisher could not create the TXT record data from the dictionary."},
        {29, "The AppleScript handler was called with no AppleScript."},
        {30, "The AppleScript handler received an unknown error when trying to run the AppleScript."},
        {31, "Unknown error"},
        {32, "Unknown error"},
        {33, "The DACP server cannot find a free listening port."},
        {25, "Unknown error"},
        {34, "Unknown error"},
    };
    for (const auto &c : cases) {
        const Error error = CWErrorWithCode(c.code);
        EXPECT_EQ(error.domain(), "CWZizaridErrorDomain");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.localizedDescription(), QLatin1String(c.message)) << c.code;
    }
}

// How a request reads: the command is the path's last component, the value its query.
TEST(CWDACPConnection, ReadsCommandsFromGETRequestsWithActiveRemote)
{
    // Post is for a GET under /ctrl-int that names a command and carries Active-Remote, in either
    // case of letters. Another path, or /ctrl-int alone, is Answer; a missing Active-Remote,
    // another method or a response is Refuse. A trailing slash is dropped from the command, and a
    // bare "?" gives an empty value where no "?" gives no value key.
    const struct {
        const char *request;
        CWDACPControlRequest::Disposition disposition;
        const char *command;
        const char *value; // null: no value key
    } cases[] = {
        {"GET /ctrl-int/1/playpause HTTP/1.1\r\nActive-Remote: 1\r\n\r\n", CWDACPControlRequest::Post, "playpause", nullptr},
        {"GET /ctrl-int/1/setproperty?dmcp.device-volume=-12.5 HTTP/1.1\r\nActive-Remote: 1\r\n\r\n",
         CWDACPControlRequest::Post, "setproperty", "dmcp.device-volume=-12.5"},
        {"GET /ctrl-int/1/nextitem/ HTTP/1.1\r\nactive-remote: 1\r\n\r\n", CWDACPControlRequest::Post, "nextitem", nullptr},
        {"GET /ctrl-int/1/beginff? HTTP/1.1\r\nActive-Remote: 1\r\n\r\n", CWDACPControlRequest::Post, "beginff", ""},
        {"GET /other/1/playpause HTTP/1.1\r\nActive-Remote: 1\r\n\r\n", CWDACPControlRequest::Answer, nullptr, nullptr},
        {"GET /ctrl-int HTTP/1.1\r\nActive-Remote: 1\r\n\r\n", CWDACPControlRequest::Answer, nullptr, nullptr},
        {"GET /ctrl-int/1/playpause HTTP/1.1\r\nDACP-ID: 1\r\n\r\n", CWDACPControlRequest::Refuse, nullptr, nullptr},
        {"POST /ctrl-int/1/playpause HTTP/1.1\r\nActive-Remote: 1\r\nContent-Length: 0\r\n\r\n", CWDACPControlRequest::Refuse, nullptr, nullptr},
        {"HTTP/1.1 200 OK\r\nActive-Remote: 1\r\nContent-Length: 0\r\n\r\n", CWDACPControlRequest::Refuse, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // A fresh parser for each case, so nothing of the previous message carries over.
        HWHTTPParser parser;
        const QByteArray bytes(c.request);
        ASSERT_EQ(parser.appendBytes(bytes.constData(), bytes.size()), HWHTTPParserStatusComplete);
        const CWDACPControlRequest request = CWDACPConnection::controlRequestFromMessage(*parser.message());
        EXPECT_EQ(request.disposition, c.disposition);
        if (c.command) {
            EXPECT_EQ(request.userInfo.value(CWDACPControlRequestKey).toString(), QLatin1String(c.command));
            EXPECT_EQ(request.userInfo.value(CWDACPActiveRemoteIDKey).toString(), "1");
        }
        // Checked for every case: an answered or refused request must not carry a value key
        // either.
        EXPECT_EQ(request.userInfo.contains(CWDACPControlRequestValueKey), c.value != nullptr);
        if (c.value)
            EXPECT_EQ(request.userInfo.value(CWDACPControlRequestValueKey).toString(), QLatin1String(c.value));
    }
    // Trailing slashes do not count, so "/a/b//" gives "b"; a path of slashes alone gives "/", and
    // an empty one stays empty.
    for (const auto &[path, last] : std::vector<std::pair<QString, QString>>{
             {"", ""}, {"/", "/"}, {"//", "/"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"a", "a"}, {"/ctrl-int/", "ctrl-int"}})
        EXPECT_EQ(CWDACPConnection::lastPathComponent(path), last) << path.toStdString();
}
