// The receiving application as a person runs it: the program started offscreen inside the test
// environment, configured only through its preferences file and the Secret Service, advertised
// over the environment's DNS-SD daemon and playing into a null sink of the sound server, recorded
// from the sink's monitor. Senders: PulseAudio's RAOP sink, PipeWire's RAOP sink (with the
// password) and the system's own sender (encrypted, with a track title that the program announces
// on the session bus, and that the sending side's track information reads from it: in the test's
// process, and in the sending application that has the program as its source).

#include "RSATestKeyPair.h"
#include "RTPTestPackets.h"
#include "ReceiverTestSupport.h"
#include "DnssdTestSupport.h"
#include "GdbusImage.h"
#include "HostileRemoteSender.h"
#include "LoopbackUDPSocket.h"
#include "OwnSenderFixture.h"
#include "SendingApplication.h"
#include "SessionTestSupport.h"
#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"
#include "peers/ShairportReceiver.h"
#include "support/PulseTestSupport.h"

#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "foundation/UserDefaults.h"
#include "keychain/Keychain.h"
#include "scripting/DistributedNotificationCenter.h"
#include "foundation/NotificationCenter.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/Vudoruza.h"
#include "zirorez/RTPFramesPerPacket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>
#include <iostream>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using namespace enginetest;
using namespace receivere2e;

namespace {

const QString kDomain = QStringLiteral("com.rizudoza.DezovurOdarazar");

/// The "_raop._tcp" services whose name ends with "@name", as avahi-browse resolves them.
std::vector<dnssdtest::BrowsedService> browse(const QString &name)
{
    std::vector<dnssdtest::BrowsedService> found;
    for (const auto &service : dnssdtest::browse(QStringLiteral("_raop._tcp")))
        if (service.name.endsWith(QLatin1Char('@') + name))
            found.push_back(service);
    return found;
}

class ReceivingProgram : public OwnSenderFixture
{
protected:
    ReceivingProgram() : OwnSenderFixture(1.5, 6.0, 3.0) {}

    void SetUp() override
    {
        OwnSenderFixture::SetUp();
        testenv::require("PULSE_SERVER");
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        signalFile = signalWaveFile(signal, leadIn, tail);
        ASSERT_FALSE(signalFile.isEmpty());
    }

    void TearDown() override
    {
        stopProgram();
        Keychain().deleteGenericPassword(QStringLiteral("Davudov Ovuraruza"), QStringLiteral("serverPassword"));
        for (int module : modules)
            pulsetest::unloadModule(module);
        if (tray.state() != QProcess::NotRunning)
            testenv::stopProcess(tray);
        if (xvfb.state() != QProcess::NotRunning)
            testenv::stopProcess(xvfb);
        OwnSenderFixture::TearDown();
    }

    /// A null sink of the test's own on the sound server the program plays on.
    QString nullSink(const QString &base)
    {
        const QString name = QStringLiteral("%1_%2").arg(base).arg(::getpid());
        const int module = pulsetest::loadNullSink(name);
        EXPECT_GE(module, 0);
        modules << module;
        return name;
    }

    /// The program with a name, playing on `sink` (none: the default output) at full volume;
    /// waits until it is advertised.
    void startProgram(const QString &name, const QString &sink, const QVariantMap &more = {})
    {
        UserDefaults defaults(kDomain);
        defaults.setObject(name, QStringLiteral("serverName"));
        defaults.setFloat(1.0f, QStringLiteral("playbackVolume"));
        if (!sink.isEmpty())
            defaults.setObject(QVariantMap{{QStringLiteral("uid"), sink}, {QStringLiteral("isInput"), false}},
                               QStringLiteral("playbackDeviceArchive"));
        for (auto it = more.begin(); it != more.end(); ++it)
            defaults.setObject(it.value(), it.key());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (display.isEmpty()) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
            program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        } else {
            // On a screen, with its error log kept: what an alert says is read back from there.
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
            environment.insert(QStringLiteral("DISPLAY"), display);
            program.setStandardErrorFile(config.filePath(QStringLiteral("program.log")));
        }
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        program.setProcessEnvironment(environment);
        program.start(QString::fromLocal8Bit(qgetenv("ZIZARID_BINARY_DIR")) + QStringLiteral("/bin/davudov-ovuraruza"), {});
        ASSERT_TRUE(program.waitForStarted(10000)) << program.errorString().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] { return !(advertised = browse(name)).empty(); }, 30s))
            << "not advertised as " << name.toStdString();
    }

    void stopProgram()
    {
        if (program.state() == QProcess::NotRunning)
            return;
        if (program.processId() > 0)
            ::kill(pid_t(program.processId()), SIGTERM);
        if (!program.waitForFinished(15000))
            program.kill();
        program.waitForFinished(5000);
    }

    int port() const { return advertised.empty() ? 0 : advertised.front().port; }

    /// A virtual X display of the test's own (ended with the test) that the program is started on.
    void startDisplay()
    {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb.setChildProcessModifier([fd = pipeFds[1]] { ::dup2(fd, 3); });
        xvfb.start(QStringLiteral("Xvfb"), testenv::virtualDisplayArguments(3));
        ::close(pipeFds[1]);
        ASSERT_TRUE(xvfb.waitForStarted()) << xvfb.errorString().toStdString();
        QByteArray number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        ASSERT_FALSE(number.isEmpty()) << "Xvfb named no display";
        display = QStringLiteral(":") + QString::fromLatin1(number);
    }

    /// A tray on the test's display (ended with the test) for the program's status item.
    void startTray()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        tray.setProcessEnvironment(environment);
        tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tray.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                                              QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                                              QStringLiteral("24")});
        ASSERT_TRUE(tray.waitForStarted()) << tray.errorString().toStdString();
    }

    /// Chooses the last item (Quit) of the status item's menu, as a person does with the mouse.
    void chooseQuitFromStatusItem()
    {
        QString icon;
        ASSERT_TRUE(testenv::waitUntil([&] {
            for (const QString &window : onDisplay(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                                QStringLiteral("--pid"), QString::number(program.processId()),
                                                                                QStringLiteral("--name"), QStringLiteral(".*")})
                                             .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                if (onDisplay(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}).contains(QStringLiteral("Width: 24")))
                    icon = window;
            return !icon.isEmpty();
        }, 20s)) << "no status item in the tray";
        onDisplay(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("8"), QStringLiteral("8"),
                                              QStringLiteral("click"), QStringLiteral("3")});
        testenv::waitUntil([] { return false; }, 1s);
        onDisplay(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
    }

    /// Answers the program's one open dialog with `key`.
    void answerDialog(const QString &key)
    {
        QStringList dialogs;
        ASSERT_TRUE(testenv::waitUntil([&] { return (dialogs = dialogWindows()).size() == 1; }, 10s)) << "no question asked";
        onDisplay(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialogs.front()});
        onDisplay(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
    }

    /// Runs an X client on the test's display; answers its output.
    QString onDisplay(const QString &tool, const QStringList &arguments)
    {
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        client.setProcessEnvironment(environment);
        client.start(tool, arguments);
        EXPECT_TRUE(client.waitForFinished(10000)) << tool.toStdString();
        return QString::fromUtf8(client.readAllStandardOutput());
    }

    /// The program's dialog windows shown on the display now.
    QStringList dialogWindows()
    {
        QStringList dialogs;
        const QStringList windows = onDisplay(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                           QStringLiteral("--pid"), QString::number(program.processId()),
                                                                           QStringLiteral("--name"), QStringLiteral(".")})
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &window : windows)
            if (onDisplay(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_WINDOW_TYPE")})
                    .contains(QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG")))
                dialogs << window;
        return dialogs;
    }

    /// The whole screen as a PNG at `path` (for a look at what the user is shown).
    void screenshot(const QString &path)
    {
        QProcess shot;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        shot.setProcessEnvironment(environment);
        shot.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("xwd -root -silent | convert xwd:- png:\"$0\""), path});
        shot.waitForFinished(20000);
    }

    /// The test's receiver key (the private half) in a file of mode 0600, for "receiverKeyFile".
    QString writeReceiverKey()
    {
        const QString path = config.filePath(QStringLiteral("receiver-key.pem"));
        QFile key(path);
        EXPECT_TRUE(key.open(QIODevice::WriteOnly));
        key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        key.write(RSATestKeyPair::shared().privateKeyPEM());
        return path;
    }

    /// The system's own sender playing the test's signal, encrypted, into the program with
    /// kOwnTitle, its artist and album; null (with the failure told) when it does not connect.
    std::shared_ptr<CWRemoteSpeaker> playOwnSender()
    {
        auto provider = std::make_shared<TestMetadataProvider>();
        provider->title = kOwnTitle;
        provider->artist = QStringLiteral("The Artist");
        provider->album = QStringLiteral("An Album");
        const CWServiceRecordRef record = resolveRecord(advertised.front().name, QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(record) << "the program's service does not resolve";
        if (!record)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, provider, nullptr);
        speaker->setVolume(1.0f);
        speakers.append(speaker);
        EXPECT_EQ(speaker->personality().audioFormat(), CWAudioFormatEncryptedALAC);
        speaker->personality().setAcceptsMetadata(2);
        startEncryptingFeeder();
        if (HasFatalFailure())
            return nullptr;
        speaker->connect();
        if (!waitForState(*speaker, kConnected)) {
            ADD_FAILURE() << "the own sender does not connect to the program";
            return nullptr;
        }
        return speaker;
    }

    /// The system's own sender playing the signal as `feed` says (its signal and lead-in filled
    /// in here) to the program's service `record`, connected; null (with the failure told) when it
    /// does not connect.
    std::shared_ptr<CWRemoteSpeaker> connectSender(const CWServiceRecordRef &record, CWTestAudioFeeder::Options feed)
    {
        feed.signal = signal;
        feed.leadInSeconds = leadIn;
        startFeeder(std::move(feed));
        if (HasFatalFailure())
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
        speaker->setVolume(1.0f);
        speakers.append(speaker);
        speaker->connect();
        if (!waitForState(*speaker, kConnected)) {
            ADD_FAILURE() << "the own sender does not connect to the program";
            return nullptr;
        }
        return speaker;
    }

    static inline const QString kOwnTitle = QStringLiteral("Caf\u00e9 Bus Song");

    QString programLog() const
    {
        QFile log(config.filePath(QStringLiteral("program.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    /// gdbus calls `method` (with its arguments) on the program's scripting object, by the
    /// program's own connection: another program of the suite may hold the application's name.
    /// The program has more than one connection to the bus; the one with the object answers.
    QString callProgram(const QStringList &method)
    {
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        QStringList errors;
        for (const QString &name : names->registeredServiceNames().value()) {
            if (!name.startsWith(QLatin1Char(':')) || names->servicePid(name).value() != uint(program.processId()))
                continue;
            QProcess gdbus;
            gdbus.start(QStringLiteral("gdbus"), QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                                             name, QStringLiteral("--object-path"),
                                                             QStringLiteral("/com/rizudoza/DezovurOdarazar/application"),
                                                             QStringLiteral("--method")}
                                                     + method);
            EXPECT_TRUE(gdbus.waitForFinished(20000));
            if (gdbus.exitStatus() == QProcess::NormalExit && gdbus.exitCode() == 0)
                return QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed();
            errors << name + QStringLiteral(": ") + QString::fromUtf8(gdbus.readAllStandardError()).trimmed();
        }
        ADD_FAILURE() << "no connection of the program answers " << method.join(QLatin1Char(' ')).toStdString() << ": "
                      << errors.join(QStringLiteral("; ")).toStdString();
        return {};
    }

    /// PulseAudio's RAOP sink `name` pointed at the program, its probe answered.
    void loadRAOPSink(const QString &name)
    {
        const int raop = pulsetest::loadModule(QStringLiteral("module-raop-sink"),
                                               {QStringLiteral("server=127.0.0.1:%1").arg(port()), QStringLiteral("sink_name=") + name,
                                                QStringLiteral("protocol=UDP"), QStringLiteral("encryption=none"),
                                                QStringLiteral("codec=ALAC")});
        ASSERT_GE(raop, 0);
        modules.prepend(raop);
        testenv::waitUntil([] { return false; }, 2s);
    }

    /// Whether a tone sounds on the sink whose monitor is `source` (1.5 s recorded).
    static bool loud(const QString &source)
    {
        const std::vector<float> samples = pulsetest::record(source, 1.5);
        float peak = 0;
        for (float s : samples)
            peak = std::max(peak, std::fabs(s));
        return peak > 0.1f;
    }

    QTemporaryDir config;
    QString signalFile;
    QProcess program;
    QString display;
    QProcess xvfb;
    QProcess tray;
    std::vector<dnssdtest::BrowsedService> advertised;
    QList<int> modules;
};

/// Checks that the recording holds the whole signal, and says how much of it bit for bit.
void expectSignal(const std::vector<int16_t> &played, const std::vector<int16_t> &signal, const char *what, bool lossless)
{
    const auto start = findSignalStart(played, signal);
    ASSERT_TRUE(start) << what << ": the signal is not in the recording";
    const SignalFollowing following = followSignal(played, signal, *start);
    std::cout << what << ": " << start->matchedFrames << " of " << signal.size() / 2 << " frames bit for bit from its start; "
              << describe(following) << std::endl;
    EXPECT_EQ(following.missingBlocks, 0u) << describe(following);
    if (lossless) {
        // A lossless path. The player keeps the sender's timeline on the sink's clock a frame at a
        // time, once the two are apart by more than it lets pass (the sender's timeline moves, and
        // a null sink's clock runs tens of parts per million off real time): from its first such
        // step the output is the signal moved by whole frames. When that step comes is not the
        // player's to say (seen from 1.6 s in to never, and once 1.9994 s under the whole suite),
        // so the signal to the bit is promised for its first half second, which a path that
        // changed the samples at all would not give, and after it single-frame steps only.
        EXPECT_GE(start->matchedFrames, std::min<size_t>(signal.size() / 2, 44100 / 2)) << describeJoins(joinsOf(played, signal));
        EXPECT_EQ(following.jumps, 0u) << describe(following);
        EXPECT_LE(following.largestLagStep, 1) << describe(following);
    }
}

TEST_F(ReceivingProgram, AdvertisesItselfAndPlaysPulseAudiosRAOPSink)
{
    // PulseAudio's RAOP sink can end the server it runs in: the program and it get one of their own.
    pulsetest::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady()) << server.logTail().toStdString();
    const QString sink = nullSink(QStringLiteral("zz_program_out"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Room"), sink));
    ASSERT_EQ(advertised.size(), 1u);
    const QStringList txt = advertised.front().txt;
    // At its defaults it holds no key and offers no encryption: senders that choose by the
    // advertisement send in the clear.
    for (const char *entry : {"txtvers=1", "pw=false", "tp=UDP", "sr=44100", "ss=16", "ch=2", "cn=0,1", "et=0", "ksst=svs", "md=0,1,2"})
        EXPECT_TRUE(txt.contains(QString::fromLatin1(entry))) << entry << " not in " << txt.join(QLatin1Char(' ')).toStdString();

    ASSERT_NO_FATAL_FAILURE(loadRAOPSink(QStringLiteral("zz_program_raop")));
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-sink-volume"), QStringLiteral("zz_program_raop"), QStringLiteral("100%")}));
    MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
    ASSERT_TRUE(recorder.isRecording());
    // The sink connects to the program only once paplay plays into it. On a loaded machine the
    // session once stood later than the fixture's 1.5 s of lead-in, and the signal's start was
    // not in the recording: this file leads in with 5 s of silence.
    const QString file = signalWaveFile(signal, 5.0, tail);
    ASSERT_FALSE(file.isEmpty());
    FilePlayer paplay(QStringLiteral("zz_program_raop"), file);
    ASSERT_EQ(paplay.waitUntilPlayed(60s), 0) << paplay.errors().toStdString();
    testenv::waitUntil([] { return false; }, 2s);
    const std::vector<int16_t> played = recorder.stop();
    expectSignal(played, signal, "PulseAudio RAOP sink through the program", true);
    EXPECT_EQ(program.state(), QProcess::Running);
}

// Both applications as a new user has them: fresh settings, neither told of a key. The sending
// application captures the system output and plays it at once to the receiving application (which
// holds no key, offers no encryption and so gets the audio in the clear) and to shairport-sync
// (which holds the key every AirPlay 1 sender wraps for, and gets it encrypted): bit for bit at both.
TEST_F(ReceivingProgram, PlaysTheSendingApplicationBesideShairportSyncWithBothAtTheirDefaults)
{
    testenv::require("ZZ_TESTENV_RUN");
    // Capturing makes a sink of the sender's the default output: the test has the server to itself,
    // and gives the default back at its end.
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString before = QString::fromUtf8(testenv::run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")}).out).trimmed();
    const auto restore = qScopeGuard([&] { pulsetest::pactl({QStringLiteral("set-default-sink"), before}); });
    const QString user = nullSink(QStringLiteral("zz_both_user"));
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), user}));
    const QString room = nullSink(QStringLiteral("zz_both_room"));
    const QString roomName = QStringLiteral("ZZ Both Room");
    ASSERT_NO_FATAL_FAILURE(startProgram(roomName, room));
    EXPECT_TRUE(advertised.front().txt.contains(QStringLiteral("et=0")));

    peers::ShairportReceiver kitchen({.name = QStringLiteral("ZZ Both Kitchen"), .port = 6710, .udpPortBase = 6720});
    QString error;
    ASSERT_TRUE(kitchen.start(&error)) << error.toStdString();

    QTemporaryDir senderConfig;
    ASSERT_TRUE(senderConfig.isValid());
    sendingapp::SenderProcess sender;
    ASSERT_NO_FATAL_FAILURE(sender.start(senderConfig.path()));
    const QString roomPath = sender.speaker(roomName);
    const QString kitchenPath = sender.speaker(kitchen.options().name);
    ASSERT_FALSE(roomPath.isEmpty()) << "the sending application does not list the receiving application";
    ASSERT_FALSE(kitchenPath.isEmpty()) << "the sending application does not list shairport-sync";

    using sendingapp::busctl;
    const QStringList system = sendingapp::senderObjects(busctl({QStringLiteral("get-property"), sendingapp::kService, sendingapp::kRoot,
                                                                 sendingapp::kApplication, QStringLiteral("SystemAudioSources")}));
    ASSERT_EQ(system.size(), 1);
    busctl({QStringLiteral("set-property"), sendingapp::kService, sendingapp::kRoot, sendingapp::kApplication,
            QStringLiteral("CurrentSource"), QStringLiteral("o"), system[0]});
    // The speakers' volume follows the system's, which is full: the receiving application, which
    // plays at the volume it is sent, plays what it receives unchanged.
    busctl({QStringLiteral("set-property"), sendingapp::kService, sendingapp::kRoot, sendingapp::kApplication,
            QStringLiteral("VolumeLinked"), QStringLiteral("b"), QStringLiteral("true")});
    for (const QString &path : {roomPath, kitchenPath})
        busctl({QStringLiteral("call"), sendingapp::kService, path, sendingapp::kSpeaker, QStringLiteral("Connect"), QStringLiteral("s"), QString()});
    for (const QString &path : {roomPath, kitchenPath})
        EXPECT_EQ(busctl({QStringLiteral("get-property"), sendingapp::kService, path, sendingapp::kSpeaker, QStringLiteral("Connected")}),
                  QStringLiteral("b true"))
            << path.toStdString();
    QString capture;
    ASSERT_TRUE(testenv::waitUntil([&] {
        capture = QString::fromUtf8(testenv::run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")}).out).trimmed();
        return capture != user;
    }, 20s)) << "the sending application does not capture the system output";

    MonitorRecorder recorder(room + QStringLiteral(".monitor"));
    ASSERT_TRUE(recorder.isRecording());
    FilePlayer desktop(capture, signalFile);
    ASSERT_EQ(desktop.waitUntilPlayed(60s), 0) << desktop.errors().toStdString();
    std::optional<enginetest::SignalJoin> join;
    EXPECT_TRUE(testenv::waitUntil([&] {
        const QByteArray audio = kitchen.audio();
        join = enginetest::joinPlayedToSignal(
            std::span(reinterpret_cast<const int16_t *>(audio.constData()), size_t(audio.size()) / 2), signal);
        return join && join->matchedFrames * 2 >= signal.size();
    }, 30s)) << "shairport-sync did not play the signal bit for bit"
             << (join ? " (" + std::to_string(join->matchedFrames) + " frames matched)" : std::string());
    if (join) {
        EXPECT_EQ(join->signalFrame, 0u) << "shairport-sync played the signal from its start";
    }
    const std::vector<int16_t> played = recorder.stop();
    expectSignal(played, signal, "the sending application through the receiving application", true);
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ReceivingProgram, PasswordFromTheSecretServiceGuardsTheReceiver)
{
    ASSERT_FALSE(Keychain().addGenericPassword({QStringLiteral("Davudov Ovuraruza"), QStringLiteral("serverPassword"), {}},
                                               QStringLiteral("Davudov Ovuraruza"), "door-Key-7"));
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_pw"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Guarded"), sink));
    EXPECT_TRUE(advertised.front().txt.contains(QStringLiteral("pw=true")));
    {
        QFile file(UserDefaults(kDomain).filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("door-Key-7")) << "the preferences file holds the password";
    }

    // A sender without the password is asked for it.
    const int fd = receivertest::connectToPort(port());
    ASSERT_GE(fd, 0);
    const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nm=audio 0 RTP/AVP 96\r\n"
                           "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
    const QByteArray answer = receivertest::exchange(
        fd, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: "
                + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp);
    ::close(fd);
    EXPECT_TRUE(answer.startsWith("RTSP/1.0 401")) << answer.constData();

    // PipeWire with a wrong password plays nothing; with the right one it plays.
    for (const QString &password : {QStringLiteral("door-Key-7"), QStringLiteral("wrong-one")}) {
        SCOPED_TRACE(password.toStdString());
        MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
        PipeWireRAOPSender sender({port(), QStringLiteral("none"), password});
        QString why;
        ASSERT_TRUE(sender.isReady(&why)) << why.toStdString() << "\n" << sender.log().toStdString();
        ASSERT_TRUE(sender.play(signalFile));
        ASSERT_TRUE(testenv::waitUntil([&] { return !sender.isPlaying(); }, 60s));
        testenv::waitUntil([] { return false; }, 2s);
        const std::vector<int16_t> played = recorder.stop();
        int peak = 0;
        for (int16_t s : played)
            peak = std::max(peak, std::abs(int(s)));
        if (password == QLatin1String("wrong-one")) {
            EXPECT_LT(peak, 4) << "a sender with the wrong password was heard";
        } else {
            // Not a lossless path, and here not even the signal's shape at its start (its graph
            // resamples it on the way), so the sound is checked by its level: the signal's peak.
            int signalPeak = 0;
            for (int16_t s : signal)
                signalPeak = std::max(signalPeak, std::abs(int(s)));
            std::cout << "PipeWire RAOP sink with the password through the program: peak " << peak << " of the signal's "
                      << signalPeak << "; " << soundFrames(played) << " frames of sound for the signal's " << signal.size() / 2
                      << std::endl;
            EXPECT_GT(peak, signalPeak / 2) << "PipeWire with the password was not heard\n" << sender.log().toStdString();
            // This sender sends its packets only a quarter of a second ahead: an output that asks for
            // its audio further ahead than that plays silence for nearly all of them.
            EXPECT_GE(soundFrames(played) * 2, signal.size() / 2) << "less than half the signal was heard";
        }
    }
}

TEST_F(ReceivingProgram, OwnSenderPlaysEncryptedAndItsTitleIsAnnouncedOnTheBus)
{
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_own"));
    const QString keyFile = writeReceiverKey();
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"), QStringLiteral("type='signal',interface='com.rizudoza.DistributedNotification'")});
    ASSERT_TRUE(monitor.waitForStarted());
    // And as the track information of other programs hears it.
    QList<QVariantMap> heard;
    DistributedNotificationObserver observer(QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying"),
                                             [&](const QString &, const QVariantMap &info) { heard << info; });
    ASSERT_TRUE(observer.isObserving());
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Own"), sink, {{QStringLiteral("receiverKeyFile"), keyFile}}));

    MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
    const auto speaker = playOwnSender();
    ASSERT_TRUE(speaker);
    ASSERT_TRUE(waitForFed(leadIn + 6.0 + tail, 60s));
    {
        // Scripts read the track from the program on the session bus.
        EXPECT_EQ(callProgram({QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("com.rizudoza.DezovurOdarazar.Application"),
                               QStringLiteral("trackTitle")}),
                  QStringLiteral("(<'Caf\u00e9 Bus Song'>,)"));
        // And the sending side, with the program as its source application, reads the track
        // from it without any script of the user's: the grabber its metadata provider makes.
        const auto grabber = TMTrackInfoFactory().grabberForBundleId(kDomain);
        EXPECT_TRUE(grabber) << "no grabber for the program";
        if (grabber) {
            std::optional<TMTrackInformation> read;
            NotificationObserver observer;
            observer.observe(TMTrackTitleMonitorTrackInformationNotification, grabber->notificationObject(), [&](const Notification &n) {
                read = n.userInfo.value(TMVudoruzaMonitorTrackInformationUserInfoKey).value<TMTrackInformation>();
            });
            grabber->startGrabbing();
            EXPECT_TRUE(testenv::waitUntil([&] { return read.has_value(); }, 10s)) << "the grabber read nothing";
            grabber->stopGrabbing();
            EXPECT_EQ(read.value_or(TMTrackInformation()).name(), QStringLiteral("Caf\u00e9 Bus Song"));
            EXPECT_EQ(read.value_or(TMTrackInformation()).artist(), QStringLiteral("The Artist"));
            EXPECT_EQ(read.value_or(TMTrackInformation()).album(), QStringLiteral("An Album"));
        }
    }
    speaker->disconnect();
    EXPECT_TRUE(waitForState(*speaker, kIdle));
    const std::vector<int16_t> played = recorder.stop();
    expectSignal(played, signal, "the system's own sender, encrypted, through the program", true);

    ASSERT_TRUE(testenv::waitUntil([&] { return monitor.bytesAvailable() > 0 || monitor.canReadLine(); }, 5s));
    testenv::waitUntil([] { return false; }, 500ms);
    monitor.terminate();
    monitor.waitForFinished(5000);
    const QString bus = QString::fromUtf8(monitor.readAllStandardOutput());
    EXPECT_TRUE(bus.contains(QStringLiteral("member=Notification"))) << bus.toStdString();
    EXPECT_TRUE(bus.contains(QStringLiteral("string \"com.rizudoza.DezovurOdarazar.nowPlaying\""))) << bus.toStdString();
    EXPECT_TRUE(bus.contains(QStringLiteral("Caf\u00e9 Bus Song"))) << bus.toStdString();
    const QVariantMap track{{QStringLiteral("title"), QStringLiteral("Caf\u00e9 Bus Song")},
                            {QStringLiteral("artist"), QStringLiteral("The Artist")},
                            {QStringLiteral("album"), QStringLiteral("An Album")}};
    EXPECT_TRUE(heard.contains(track)) << heard.size() << " notifications heard";
}

// The sending application with the program as its source application reads the track the
// program plays from the program's own bus object, without any script of the user's, and shows
// it to remote controls in its remote-control service's record (reverse connect is on by default).
TEST_F(ReceivingProgram, ItsTrackIsTheSourcesTrackInTheSendingApplication)
{
    testenv::require("ZZ_TESTENV_RUN");
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_source"));
    // No sending application is linked by a name remembered from elsewhere: what the program
    // plays is the own sender's.
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Source"), sink,
                                         {{QStringLiteral("lastSelectedZizarid"), QStringLiteral("ZZ Nobody")},
                                          {QStringLiteral("receiverKeyFile"), writeReceiverKey()}}));
    // The program's launcher under its own id, as its package installs it.
    const QString launcher = config.filePath(kDomain + QStringLiteral(".desktop"));
    {
        QFile entry(launcher);
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Davudov Ovuraruza\nExec=" + testenv::binaryDir().toUtf8()
                    + "/bin/davudov-ovuraruza\n");
    }
    sendingapp::SenderProcess sender;
    ASSERT_NO_FATAL_FAILURE(sender.start(config.path()));
    ASSERT_NO_FATAL_FAILURE(sender.chooseApplicationSource(launcher));

    const auto speaker = playOwnSender();
    ASSERT_TRUE(speaker);
    const QString type = QStringLiteral("_dodovevazurem._tcp");
    QStringList record;
    EXPECT_TRUE(testenv::waitUntil([&] {
        for (const auto &service : dnssdtest::browse(type))
            if (service.txt.contains(QStringLiteral("nowplaying-bundleid=") + kDomain))
                record = service.txt;
        return record.contains(QStringLiteral("nowplaying-title=") + kOwnTitle);
    }, 20s)) << "the sending application shows no track of the program's: " << record.join(QLatin1Char(' ')).toStdString() << "\n"
             << dnssdtest::describeBrowsed(type, QString()).toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("nowplaying-artist=The Artist"))) << record.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(record.contains(QStringLiteral("nowplaying-album=An Album"))) << record.join(QLatin1Char(' ')).toStdString();
    speaker->disconnect();
    EXPECT_TRUE(waitForState(*speaker, kIdle));
}

namespace {

/// The UDP sockets process `pid` holds now (IPv4 and IPv6): their inodes (a socket opened anew
/// on the same port is another one) and local ports.
std::map<QString, uint16_t> udpSocketsOf(qint64 pid)
{
    std::set<QString> inodes;
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget().section(QLatin1Char('/'), -1);
        if (target.startsWith(QLatin1String("socket:[")))
            inodes.insert(target.mid(8).chopped(1));
    }
    std::map<QString, uint16_t> sockets;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && inodes.count(QString::fromLatin1(fields[9])))
                sockets[QString::fromLatin1(fields[9])] = uint16_t(fields[1].mid(fields[1].lastIndexOf(':') + 1).toUInt(nullptr, 16));
        }
    }
    return sockets;
}

} // namespace

TEST_F(ReceivingProgram, PlaysAStreamBeginningBelowTheSyncLatencyAfterAnotherSocketOfTheSendersHostSpokeFirst)
{
    // Three sessions of the system's own sender, whose streams begin at timestamps 0, 1,000 and
    // 70,000: below the 1.75 s its syncs run ahead, so that what plays first lies before
    // timestamp 0 (such a session once played nothing). As each session's ports open, before the
    // sender can use them, another program on the sender's host sends them twenty audio packets
    // and a sync (taking the first socket heard from once shut the sender out). Each plays the
    // whole signal.
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_early"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Early"), sink));
    const CWServiceRecordRef record = resolveRecord(advertised.front().name, QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(record);
    for (const uint32_t first : {0u, 1000u, 70000u}) {
        SCOPED_TRACE(first);
        // The neighbour watches for the program's new sockets (a probe's and the session's) and
        // speaks to them at once.
        std::set<QString> done;
        for (const auto &[inode, port] : udpSocketsOf(program.processId()))
            done.insert(inode);
        std::atomic<bool> stop{false};
        std::atomic<int> spokenTo{0};
        std::thread neighbour([&, pid = program.processId()] {
            testenv::LoopbackUDPSocket socket;
            std::mt19937 random(first);
            while (!stop) {
                for (const auto &[inode, port] : udpSocketsOf(pid)) {
                    if (!done.insert(inode).second)
                        continue;
                    for (int i = 0; i < 20; ++i) {
                        QByteArray packet(12 + 352 * 4, char(0x11));
                        packet[0] = char(0x80);
                        packet[1] = char(0x60);
                        qToBigEndian<uint16_t>(uint16_t(random()), packet.data() + 2);
                        qToBigEndian<uint32_t>(uint32_t(random()), packet.data() + 4);
                        socket.sendTo(port, packet);
                    }
                    socket.sendTo(port, QByteArray::fromHex("80d40007") + QByteArray(16, char(0x22)));
                    ++spokenTo;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto joinNeighbour = qScopeGuard([&] {
            stop = true;
            neighbour.join();
        });
        CWTestAudioFeeder::Options feed;
        feed.firstTimestamp = first;
        MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
        const auto speaker = connectSender(record, std::move(feed));
        ASSERT_TRUE(speaker);
        EXPECT_GE(spokenTo.load(), 2) << "the neighbour found no new ports of the program";
        ASSERT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 60s));
        speaker->disconnect();
        EXPECT_TRUE(waitForState(*speaker, kIdle));
        const std::vector<int16_t> played = recorder.stop();
        // Such a session once played nothing at all. How closely a sound server's sink follows a
        // stream on a loaded machine is not this test's to say (the sink's own tests judge it):
        // the signal is there, from its start, nearly every block of it.
        const auto start = findSignalStart(played, signal);
        ASSERT_TRUE(start) << "the signal is not in the recording";
        const SignalFollowing following = followSignal(played, signal, *start);
        std::cout << "a stream from timestamp " << first << " through the program: " << start->matchedFrames
                  << " frames bit for bit from its start; " << describe(following) << std::endl;
        EXPECT_GE(start->matchedFrames, size_t(RTPFramesPerPacket));
        EXPECT_LE(following.missingBlocks * 10, following.blocks) << describe(following);
        speakers.clear();
    }
    EXPECT_EQ(program.state(), QProcess::Running);
}

TEST_F(ReceivingProgram, FollowsTheOutputWhenItsSinkGoesAndTheDefaultChanges)
{
    pulsetest::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady()) << server.logTail().toStdString();
    const QString chosen = nullSink(QStringLiteral("zz_program_chosen"));
    const QString fallback = nullSink(QStringLiteral("zz_program_default"));
    const QString other = nullSink(QStringLiteral("zz_program_other"));
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), fallback}));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Moves"), chosen));

    ASSERT_NO_FATAL_FAILURE(loadRAOPSink(QStringLiteral("zz_program_moves_raop")));
    pulsetest::Player tone(QStringLiteral("zz_program_moves_raop"), 440.0, 40);
    // (The sink's first session can take a while on a loaded machine; its server's log tells
    // whether the sink brought it down, as it now and then does.)
    ASSERT_TRUE(testenv::waitUntil([&] { return loud(chosen + QStringLiteral(".monitor")); }, 45s))
        << "nothing on the chosen sink; the sound server " << (server.isRunning() ? "runs" : "has ended")
        << ", the end of its log:\n" << server.logTail().toStdString();

    // The chosen sink goes away mid-play: the default plays, and the program lives on.
    pulsetest::unloadModule(modules.takeAt(1));
    EXPECT_TRUE(testenv::waitUntil([&] { return loud(fallback + QStringLiteral(".monitor")); }, 20s)) << "nothing on the default sink";
    EXPECT_EQ(program.state(), QProcess::Running);

    // While the chosen one is gone the default is followed.
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), other}));
    EXPECT_TRUE(testenv::waitUntil([&] { return loud(other + QStringLiteral(".monitor")); }, 20s)) << "the new default is silent";
    EXPECT_FALSE(loud(fallback + QStringLiteral(".monitor"))) << "the old default still plays";
    tone.stop();
    EXPECT_EQ(program.state(), QProcess::Running);
}

// On a screen: the sink it plays on goes away mid-play, and the user is told in an alert window.
TEST_F(ReceivingProgram, OnAScreenAlertsWhenItsPlaybackDeviceGoes)
{
    ASSERT_NO_FATAL_FAILURE(startDisplay());
    pulsetest::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady()) << server.logTail().toStdString();
    const QString chosen = nullSink(QStringLiteral("zz_program_alert"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Alert"), chosen));
    ASSERT_TRUE(dialogWindows().isEmpty());
    ASSERT_NO_FATAL_FAILURE(loadRAOPSink(QStringLiteral("zz_program_alert_raop")));
    pulsetest::Player tone(QStringLiteral("zz_program_alert_raop"), 440.0, 40);
    ASSERT_TRUE(testenv::waitUntil([&] { return loud(chosen + QStringLiteral(".monitor")); }, 45s)) << "nothing on the chosen sink";

    pulsetest::unloadModule(modules.takeAt(1));
    QStringList dialogs;
    EXPECT_TRUE(testenv::waitUntil([&] { return !(dialogs = dialogWindows()).isEmpty(); }, 20s)) << "no alert window";
    for (const QString &dialog : dialogs)
        EXPECT_EQ(onDisplay(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), dialog}).trimmed(), QStringLiteral("Davudov Ovuraruza"));
    EXPECT_TRUE(programLog().contains(QStringLiteral("Davudov Ovuraruza Playback Device Disconnected"))) << programLog().toStdString();
    if (const QByteArray shots = qgetenv("ZZ_SCREENSHOT_DIR"); !shots.isEmpty())
        screenshot(QString::fromLocal8Bit(shots) + QStringLiteral("/receiver-alert-playback-device-disconnected.png"));
    // OK closes it.
    ASSERT_NO_FATAL_FAILURE(answerDialog(QStringLiteral("Return")));
    EXPECT_TRUE(testenv::waitUntil([&] { return dialogWindows().isEmpty(); }, 10s)) << "the alert stays after OK";
    tone.stop();
    EXPECT_EQ(program.state(), QProcess::Running);
}

// On a screen: Quit from the status item while receiving asks first; the default answer keeps it
// receiving, and "Quit" (the escape button) ends it.
TEST_F(ReceivingProgram, OnAScreenQuitWhileReceivingAsksFirst)
{
    ASSERT_NO_FATAL_FAILURE(startDisplay());
    ASSERT_NO_FATAL_FAILURE(startTray());
    pulsetest::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady()) << server.logTail().toStdString();
    const QString sink = nullSink(QStringLiteral("zz_program_quit"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Quit"), sink));
    ASSERT_NO_FATAL_FAILURE(loadRAOPSink(QStringLiteral("zz_program_quit_raop")));
    pulsetest::Player tone(QStringLiteral("zz_program_quit_raop"), 440.0, 40);
    ASSERT_TRUE(testenv::waitUntil([&] { return loud(sink + QStringLiteral(".monitor")); }, 45s)) << "nothing on the sink";

    ASSERT_NO_FATAL_FAILURE(chooseQuitFromStatusItem());
    ASSERT_NO_FATAL_FAILURE(answerDialog(QStringLiteral("Return")));
    EXPECT_FALSE(program.waitForFinished(2000)) << "quit without being asked, or on \"Don't Quit\"";
    if (const QByteArray shots = qgetenv("ZZ_SCREENSHOT_DIR"); !shots.isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(chooseQuitFromStatusItem());
        testenv::waitUntil([&] { return !dialogWindows().isEmpty(); }, 10s);
        screenshot(QString::fromLocal8Bit(shots) + QStringLiteral("/receiver-alert-quit-while-receiving.png"));
        ASSERT_NO_FATAL_FAILURE(answerDialog(QStringLiteral("Return")));
    }
    ASSERT_NO_FATAL_FAILURE(chooseQuitFromStatusItem());
    ASSERT_NO_FATAL_FAILURE(answerDialog(QStringLiteral("Escape")));
    EXPECT_TRUE(program.waitForFinished(10000)) << "still running after \"Quit\"";
    tone.stop();
}

TEST_F(ReceivingProgram, WithoutAChosenSinkTheDefaultIsFollowed)
{
    pulsetest::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady()) << server.logTail().toStdString();
    const QString first = nullSink(QStringLiteral("zz_program_first"));
    const QString second = nullSink(QStringLiteral("zz_program_second"));
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), first}));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Default"), QString()));
    ASSERT_NO_FATAL_FAILURE(loadRAOPSink(QStringLiteral("zz_program_default_raop")));
    pulsetest::Player tone(QStringLiteral("zz_program_default_raop"), 440.0, 40);
    ASSERT_TRUE(testenv::waitUntil([&] { return loud(first + QStringLiteral(".monitor")); }, 20s)) << "nothing on the default sink";
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), second}));
    EXPECT_TRUE(testenv::waitUntil([&] { return loud(second + QStringLiteral(".monitor")); }, 20s)) << "the new default is silent";
    EXPECT_FALSE(loud(first + QStringLiteral(".monitor"))) << "the old default still plays";
    tone.stop();
    EXPECT_EQ(program.state(), QProcess::Running);
}

namespace {

/// What anyone on the path sees of the sessions on loopback: every UDP datagram, as a packet
/// socket of the test's own in the test environment's namespace reads it, handed to `seen` on
/// a thread of its own as it comes.
class LoopbackSniffer
{
public:
    struct Datagram
    {
        QByteArray from; // the source's socket address
        uint16_t fromPort = 0;
        uint16_t toPort = 0;
        QByteArray payload;
    };
    explicit LoopbackSniffer(std::function<void(const Datagram &)> seen) : mSeen(std::move(seen))
    {
        mSocket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_ALL);
        link.sll_ifindex = int(::if_nametoindex("lo"));
        if (mSocket >= 0 && ::bind(mSocket, reinterpret_cast<const sockaddr *>(&link), sizeof link) != 0) {
            ::close(mSocket);
            mSocket = -1;
        }
        if (mSocket >= 0)
            mThread = std::thread([this] { _read(); });
    }
    ~LoopbackSniffer()
    {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
        if (mSocket >= 0)
            ::close(mSocket);
    }
    bool isValid() const { return mSocket >= 0; }

private:
    void _read()
    {
        std::vector<uint8_t> buffer(65536);
        while (!mStop) {
            pollfd readable{mSocket, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            sockaddr_ll link{};
            socklen_t length = sizeof link;
            const ssize_t got = ::recvfrom(mSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&link), &length);
            // On loopback each datagram passes twice: going out and coming in.
            if (got <= 0 || link.sll_pkttype == PACKET_OUTGOING)
                continue;
            const std::span<const uint8_t> ip(buffer.data(), size_t(got));
            Datagram datagram;
            size_t udp = 0;
            if ((ip[0] >> 4) == 4 && ip.size() >= 20 && ip[9] == IPPROTO_UDP) {
                udp = size_t(ip[0] & 0x0F) * 4;
                sockaddr_in from{};
                from.sin_family = AF_INET;
                std::memcpy(&from.sin_addr, ip.data() + 12, 4);
                datagram.from = QByteArray(reinterpret_cast<const char *>(&from), sizeof from);
            } else if ((ip[0] >> 4) == 6 && ip.size() >= 40 && ip[6] == IPPROTO_UDP) {
                udp = 40;
                sockaddr_in6 from{};
                from.sin6_family = AF_INET6;
                std::memcpy(&from.sin6_addr, ip.data() + 8, 16);
                datagram.from = QByteArray(reinterpret_cast<const char *>(&from), sizeof from);
            } else {
                continue;
            }
            if (udp + 8 > ip.size())
                continue;
            datagram.fromPort = qFromBigEndian<uint16_t>(ip.data() + udp);
            datagram.toPort = qFromBigEndian<uint16_t>(ip.data() + udp + 2);
            datagram.payload = QByteArray(reinterpret_cast<const char *>(ip.data() + udp + 8), qsizetype(ip.size() - udp - 8));
            mSeen(datagram);
        }
    }

    std::function<void(const Datagram &)> mSeen;
    int mSocket = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

/// What another program on the sender's host does to the program's session while the sender
/// plays, seeing the stream on the way (numbers, timestamps, syncs) but holding no session key.
enum class PathAttack {
    NextThenJump, // the sender's next packet before it, then one 20,000 ahead (three times)
    Syncs,        // every sync of the sender again from another port, and one half a second later
    CopiesFirst,  // every packet's successor, numbered and stamped as the sender's, before the sender's
};

} // namespace

// The system's own sender plays to the program, in the clear and encrypted, while another socket
// of the sender's host attacks the session with what it sees of it: a packet that takes the
// sender's next number and then one that jumps far ahead (which once ended the session), syncs
// from another port with 5 % of the session's datagrams lost (which once diverted every resend
// request there and moved the output by half a second), copies numbered as the sender's that
// arrive before its own (which once played instead of them). The whole signal plays, and none of
// the injected tone; no request goes to the other port.
TEST_F(ReceivingProgram, PlaysOnlyTheSendersSignalWhateverAnotherSocketOfItsHostSends)
{
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_hostile"));
    ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Program Hostile"), sink, {{QStringLiteral("receiverKeyFile"), writeReceiverKey()}}));
    const CWServiceRecordRef record = resolveRecord(advertised.front().name, QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(record);
    const auto injectedSample = [](int i) { return int16_t(i % 2 ? 20000 : -20000); };
    const std::vector<uint8_t> injectedFrame = receivertest::verbatimALAC(352, 0, injectedSample);
    for (const PathAttack attack : {PathAttack::NextThenJump, PathAttack::Syncs, PathAttack::CopiesFirst})
        for (const bool encrypted : {false, true}) {
            const char *const names[] = {"next then a jump", "syncs from another port", "copies first"};
            const std::string what = std::string(names[int(attack)]) + (encrypted ? ", encrypted" : ", in the clear");
            SCOPED_TRACE(what);
            CWTestAudioFeeder::Options feed;
            if (encrypted)
                feed.keys.receiverPublicKeyPEM = RSATestKeyPair::shared().publicKeyPEM();
            MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
            const auto speaker = connectSender(record, std::move(feed));
            ASSERT_TRUE(speaker);
            EXPECT_EQ(speaker->personality().audioFormat(), encrypted ? CWAudioFormatEncryptedALAC : CWAudioFormatALAC);

            // The session's datagrams: from this process's sockets to the program's.
            std::set<uint16_t> programPorts, ourPorts;
            for (const auto &[inode, port] : udpSocketsOf(program.processId()))
                programPorts.insert(port);
            for (const auto &[inode, port] : udpSocketsOf(::getpid()))
                ourPorts.insert(port);
            std::unique_ptr<testenv::UDPLoss> loss;
            if (attack == PathAttack::Syncs) {
                loss = std::make_unique<testenv::UDPLoss>(QList<int>(programPorts.begin(), programPorts.end()), 5);
                ASSERT_TRUE(loss->isActive());
            }
            std::unique_ptr<HostNeighbour> neighbour;
            std::atomic<int> injected{0}, requestsToNeighbour{0};
            // Each request that reached the other socket, and how far the sender's audio was then.
            std::mutex neighbourRequestsLock;
            std::string neighbourRequests;
            int senderPackets = 0, jumps = 0;
            const auto packet = [&](uint16_t number, uint32_t timestamp) {
                const std::vector<uint8_t> payload = encrypted ? receivertest::encrypt(QByteArray(16, '\x5a'), QByteArray(16, '\x3c'), injectedFrame)
                                                                : injectedFrame;
                const std::vector<uint8_t> bytes = receivertest::rtpPacket(0x60, number, timestamp, payload);
                return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
            };
            LoopbackSniffer sniffer([&](const LoopbackSniffer::Datagram &d) {
                if (!programPorts.count(d.toPort) || !ourPorts.count(d.fromPort) || d.payload.size() < 12)
                    return;
                if (!neighbour)
                    neighbour = std::make_unique<HostNeighbour>(d.from);
                if (!neighbour->isValid() || d.fromPort == neighbour->port())
                    return;
                const uint8_t type = uint8_t(d.payload[1]) & 0x7F;
                if (type == 0x60)
                    ++senderPackets;
                // Past the sender's first burst, into the signal.
                if (senderPackets < 250)
                    return;
                const auto number = qFromBigEndian<uint16_t>(d.payload.constData() + 2);
                const auto timestamp = qFromBigEndian<uint32_t>(d.payload.constData() + 4);
                if (attack == PathAttack::Syncs && type == 0x54 && d.payload.size() == 20) {
                    injected += neighbour->sendTo(d.toPort, d.payload);
                    QByteArray later = d.payload;
                    qToBigEndian<uint32_t>(timestamp + 22050, later.data() + 4);
                    qToBigEndian<uint32_t>(qFromBigEndian<uint32_t>(d.payload.constData() + 16) + 22050, later.data() + 16);
                    injected += neighbour->sendTo(d.toPort, later);
                } else if (type == 0x60 && (attack == PathAttack::CopiesFirst || (attack == PathAttack::NextThenJump && senderPackets % 150 == 0 && jumps < 3))) {
                    injected += neighbour->sendTo(d.toPort, packet(uint16_t(number + 1), timestamp + 352));
                    if (attack == PathAttack::NextThenJump) {
                        ++jumps;
                        injected += neighbour->sendTo(d.toPort, packet(uint16_t(number + 1 + 20000), timestamp + (1 + 20000) * 352u));
                    }
                }
                while (const auto request = neighbour->receive()) {
                    ++requestsToNeighbour;
                    std::lock_guard guard(neighbourRequestsLock);
                    neighbourRequests += " [" + request->toHex(' ').toStdString() + " after the sender's packet "
                                         + std::to_string(senderPackets) + "]";
                }
            });
            ASSERT_TRUE(sniffer.isValid()) << "no packet socket in the test environment";
            ASSERT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 60s));
            speaker->disconnect();
            EXPECT_TRUE(waitForState(*speaker, kIdle));
            loss.reset();
            const std::vector<int16_t> played = recorder.stop();
            EXPECT_GT(injected.load(), 2) << "the attack did not happen";
            {
                std::lock_guard guard(neighbourRequestsLock);
                EXPECT_EQ(requestsToNeighbour.load(), 0) << "requests went to another socket:" << neighbourRequests;
            }
            // The injected tone, at full volume or near it (the sink may resample).
            size_t injectedFrames = 0;
            for (size_t f = 0; f + 1 < played.size() / 2; ++f)
                injectedFrames += std::abs(played[f * 2] + 20000) < 400 && std::abs(played[f * 2 + 1] - 20000) < 400;
            EXPECT_LT(injectedFrames, 32u) << "the injected tone played";
            // The whole signal from its start, and no move of the timeline that a sync half a
            // second off would make. How closely a sound server's sink follows the stream on a
            // loaded machine (a few frames, the odd block) is the sink's own tests' to judge.
            const auto start = findSignalStart(played, signal);
            ASSERT_TRUE(start) << "the signal is not in the recording";
            const SignalFollowing following = followSignal(played, signal, *start);
            std::cout << what << ": " << start->matchedFrames << " frames bit for bit from its start; " << describe(following)
                      << "; " << injectedFrames << " frames of the injected tone" << std::endl;
            EXPECT_GE(start->matchedFrames, size_t(RTPFramesPerPacket));
            EXPECT_LE(following.missingBlocks * 100, following.blocks) << describe(following);
            EXPECT_LT(following.largestLagStep, 4410) << describe(following);
            speakers.clear();
        }
    EXPECT_EQ(program.state(), QProcess::Running);
}

/// The program on a screen with its tray, linked to hostile senders (peers written from the wire
/// format alone, driven by commands), its main loop and its memory watched through its own debug
/// channels: how late its main loop's timer came by the program's own doing ("Main loop held up
/// for N ms"; what a busy machine kept it waiting for a processor is counted apart) and, once a
/// second after the allocator gave its free memory back, what it holds ("Memory: N kB allocated,
/// M kB resident (A kB of it anonymous), F kB free in the allocator").
class HostileSender : public ReceivingProgram
{
protected:
    void TearDown() override
    {
        peers.clear();
        qunsetenv("ZIZARID_DEBUG");
        ReceivingProgram::TearDown();
    }

    /// A hostile sender published as `name`, playing `title` until told otherwise.
    QProcess &startPeer(const QString &name, const QString &title = QStringLiteral("ZZ Calm 0"))
    {
        auto peer = std::make_unique<HostileRemoteSender>(name, title);
        EXPECT_TRUE(peer->isRunning()) << peer->errorString().toStdString();
        peers.push_back(std::move(peer));
        return *peers.back();
    }

    /// The program on a screen, remembering `senderName`; waits until it shows `title`.
    void startLinkedProgram(const QString &senderName, const QString &title = QStringLiteral("ZZ Calm 0"))
    {
        testenv::require("ZZ_TESTENV_RUN");
        ASSERT_NO_FATAL_FAILURE(startDisplay());
        ASSERT_NO_FATAL_FAILURE(startTray());
        qputenv("ZIZARID_DEBUG", "Main Loop,Memory");
        ASSERT_NO_FATAL_FAILURE(startProgram(QStringLiteral("ZZ Hostile Room"), nullSink(QStringLiteral("zz_program_hostile")),
                                             {{QStringLiteral("lastSelectedZizarid"), senderName}}));
        ASSERT_TRUE(testenv::waitUntil([&] { return showsTitle(title); }, 60s)) << "the sender is not linked";
        logRead = programLog().size();
    }

    bool showsTitle(const QString &title)
    {
        return callProgram({QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("com.rizudoza.DezovurOdarazar.Application"),
                            QStringLiteral("trackTitle")})
            == QStringLiteral("(<'%1'>,)").arg(title);
    }

    qint64 rssKB()
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(program.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

    struct Memory
    {
        qint64 allocatedKB = -1;
        qint64 residentKB = -1;
        qint64 anonymousKB = -1;
        qint64 allocatorFreeKB = -1;
    };
    /// What the program writes of its memory next (after it gave back what it does not use).
    Memory memory()
    {
        static const QRegularExpression line(
            QStringLiteral("Memory: (\\d+) kB allocated, (\\d+) kB resident \\((\\d+) kB of it anonymous\\), (\\d+) kB free"));
        const qsizetype from = programLog().size();
        Memory figures;
        EXPECT_TRUE(testenv::waitUntil([&] {
            QRegularExpressionMatch match;
            for (auto it = line.globalMatch(programLog().mid(from)); it.hasNext();)
                match = it.next();
            if (!match.hasMatch())
                return false;
            figures = {match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3).toLongLong(),
                       match.captured(4).toLongLong()};
            return true;
        }, 20s)) << "the program writes nothing of its memory";
        return figures;
    }

    /// The longest the main loop was held up since the last call.
    qint64 longestHeldUp()
    {
        static const QRegularExpression heldUp(QStringLiteral("Main loop held up for (\\d+) ms"));
        const QString log = programLog();
        qint64 longest = 0;
        for (auto it = heldUp.globalMatch(log.mid(logRead)); it.hasNext();)
            longest = std::max(longest, it.next().captured(1).toLongLong());
        logRead = log.size();
        return longest;
    }

    /// Runs the peer's command as its `n`th, `during` called while it runs; checks that it ended
    /// in time, that the program shows the marker after it and that its main loop was never held
    /// up past 100 ms. Answers the peer's "done" line.
    QByteArray runCase(QProcess &peer, const QString &command, int n, const std::function<void()> &during = {})
    {
        SCOPED_TRACE(command.toStdString());
        peer.write(command.toUtf8() + '\n');
        QByteArray done;
        EXPECT_TRUE(testenv::waitUntil([&] {
            peak = std::max(peak, rssKB());
            if (during)
                during();
            if (peer.canReadLine())
                done = peer.readLine().trimmed();
            return !done.isEmpty() || peer.state() == QProcess::NotRunning;
        }, 150s)) << "the peer did not finish";
        std::cout << command.toStdString() << ": " << done.constData() << std::endl;
        EXPECT_TRUE(done.startsWith(QStringLiteral("done %1 %2").arg(command).arg(n).toUtf8())) << done.constData();
        EXPECT_FALSE(done.contains("timeout") || done.contains("disconnected")) << done.constData();
        EXPECT_TRUE(testenv::waitUntil([&] {
            peak = std::max(peak, rssKB());
            return showsTitle(QStringLiteral("ZZ Marker %1").arg(n));
        }, 40s)) << "what the sender said after the case is not shown";
        EXPECT_EQ(program.state(), QProcess::Running);
        const qint64 longest = longestHeldUp();
        std::cout << command.toStdString() << ": the main loop held up " << longest << " ms at most, resident memory "
                  << rssKB() / 1024 << " MB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Under a sanitizer the code runs several times slower: the figure is printed, not judged.
        EXPECT_LE(longest, 100) << command.toStdString() << ": the main loop was held up";
#endif
        return done;
    }

    /// Lines of the program's log from `from` on that begin with `prefix`.
    qsizetype logLinesFrom(qsizetype from, const QString &prefix = {})
    {
        const QString log = programLog();
        qsizetype count = 0;
        for (const QStringView line : QStringView(log).mid(from).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            count += line.startsWith(prefix) ? 1 : 0;
        return count;
    }

    /// The program's own connection to the session bus that serves its scripting object.
    QString programBusName()
    {
        QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
        for (const QString &name : names->registeredServiceNames().value()) {
            if (!name.startsWith(QLatin1Char(':')) || names->servicePid(name).value() != uint(program.processId()))
                continue;
            QDBusMessage get = QDBusMessage::createMethodCall(name, QStringLiteral("/com/rizudoza/DezovurOdarazar/application"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            get << QStringLiteral("com.rizudoza.DezovurOdarazar.Application") << QStringLiteral("isConnected");
            if (QDBusConnection::sessionBus().call(get, QDBus::Block, 20000).type() == QDBusMessage::ReplyMessage)
                return name;
        }
        return {};
    }

    /// A linked sender that answers nothing for `seconds` while it keeps the program asking (its
    /// remote control said to go off and on twice a second, its metadata changed once a second):
    /// every request times out, one alert window of the kind is open at a time, and the rest are
    /// counted in the log.
    void runUnanswered(int seconds)
    {
        const QString senderName = QStringLiteral("ZZ Hostile Silent %1").arg(::getpid());
        QProcess &peer = startPeer(senderName);
        ASSERT_NO_FATAL_FAILURE(startLinkedProgram(senderName));
        const qsizetype logBefore = programLog().size();
        qsizetype mostOpen = 0;
        QElapsedTimer sinceLook;
        const auto look = [&] {
            if (sinceLook.isValid() && sinceLook.elapsed() < 2000)
                return;
            sinceLook.start();
            mostOpen = std::max(mostOpen, dialogWindows().size());
        };
        runCase(peer, QStringLiteral("unanswered-%1").arg(seconds), 1, look);
        // The last requests' time-outs are due within 15 s of the end.
        testenv::waitUntil([&] {
            look();
            return false;
        }, 16s);
        const qsizetype shown = logLinesFrom(logBefore, QStringLiteral("com.rizudoza.CWRClient.ErrorDomain 6:"));
        const qsizetype counted = logLinesFrom(logBefore, QStringLiteral("Not shown, one like it is open"));
        std::cout << "unanswered for " << seconds << " s: " << shown << " time-outs shown, " << counted
                  << " lines counting those not shown, at most " << mostOpen << " alert windows open at once" << std::endl;
        EXPECT_LE(mostOpen, 1) << "alert windows stacked up";
        EXPECT_EQ(shown, 1) << "time-outs shown in windows";
        EXPECT_GE(counted, 1) << "the time-outs not shown were not counted";
        // Closed by the user, it leaves the count in the log.
        ASSERT_NO_FATAL_FAILURE(answerDialog(QStringLiteral("Return")));
        EXPECT_TRUE(testenv::waitUntil([&] { return logLinesFrom(logBefore, QStringLiteral("Closed; ")) == 1; }, 10s));
        EXPECT_EQ(program.state(), QProcess::Running);
    }

    std::vector<std::unique_ptr<HostileRemoteSender>> peers;
    qsizetype logRead = 0;
    qint64 peak = 0;
};

// What a linked sender can do that no real one would: a megabyte title, pictures of 25 million
// pixels in a few kilobytes, four megabytes of artwork that is no picture, a hundred thousand
// "metadata changed", two hundred thousand notices for speakers that do not exist, and a hundred
// thousand messages that can only be refused and logged. The program shows each case's end, its
// main loop is never held up past 100 ms, it holds no more memory after than before (what the
// allocator keeps for later given back first), no line it logs passes 1 KB, and the refusals
// reach its log as a trickle.
TEST_F(HostileSender, AHostileLinkedSenderNeitherFreezesItNorHoldsItsMemory)
{
    const QString senderName = QStringLiteral("ZZ Hostile %1").arg(::getpid());
    QProcess &peer = startPeer(senderName);
    ASSERT_NO_FATAL_FAILURE(startLinkedProgram(senderName));
    const Memory before = memory();
    ASSERT_GT(before.residentKB, 0);
    peak = before.residentKB;

    const QStringList cases{QStringLiteral("big-title"), QStringLiteral("huge-images"), QStringLiteral("junk-artwork"),
                            QStringLiteral("flood"), QStringLiteral("notify-flood"), QStringLiteral("log-flood")};
    for (int n = 1; n <= cases.size(); ++n) {
        const qsizetype logBefore = programLog().size();
        runCase(peer, cases[n - 1], n);
        if (cases[n - 1] == QLatin1String("log-flood")) {
            // 100,000 refusals: at most the log's share for senders (100 at once, 10 a second).
            const qsizetype refusals = logLinesFrom(logBefore, QStringLiteral("Received unknown request"))
                                       + logLinesFrom(logBefore, QStringLiteral("Reply for non-existent request"));
            std::cout << "log-flood: " << refusals << " refusals written" << std::endl;
            EXPECT_GE(refusals, 1);
            EXPECT_LE(refusals, 400);
        }
        ASSERT_EQ(program.state(), QProcess::Running);
    }
    const Memory after = memory();
    std::cout << "memory: " << before.allocatedKB / 1024 << " MB allocated and " << before.residentKB / 1024
              << " MB resident before, " << peak / 1024 << " MB resident at most, " << after.allocatedKB / 1024 << " MB allocated and "
              << after.residentKB / 1024 << " MB resident after" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in quarantine: the process's size says nothing there.
    EXPECT_LE(after.residentKB, before.residentKB + 10 * 1024) << "memory held after the hostile sender's cases";
    EXPECT_LE(after.allocatedKB, before.allocatedKB + 10 * 1024) << "memory kept after the hostile sender's cases";
#endif
    for (const QString &line : programLog().split(QLatin1Char('\n')))
        EXPECT_LE(line.toUtf8().size(), 1024) << line.left(200).toStdString();
}

// A sender with 20,000 speakers in one notice of 2 MB (the program takes a thousand and makes rows
// only for those in sight), then 500 speakers changing their volume 20,000 times (gathered into
// a few redraws), 10,000 metadata round trips in two rounds of 5,000 (the second must leave as
// much allocated as the first: what a round trip leaves behind would grow with each), and a
// picture of 2048 pixels square read over the bus ten times a second (encoded once, off the main
// thread). The main loop is never held up past 100 ms, and the memory ends within 10 MB of its
// start.
TEST_F(HostileSender, SpeakersRoundTripsAndTheArtworkOnTheBusNeitherFreezeItNorGrowIt)
{
    const QString senderName = QStringLiteral("ZZ Hostile Speakers %1").arg(::getpid());
    QProcess &peer = startPeer(senderName);
    ASSERT_NO_FATAL_FAILURE(startLinkedProgram(senderName));
    const Memory before = memory();
    ASSERT_GT(before.residentKB, 0);
    peak = before.residentKB;

    runCase(peer, QStringLiteral("speakers-20000"), 1);
    runCase(peer, QStringLiteral("speaker-changes"), 2);
    runCase(peer, QStringLiteral("round-trips-5000"), 3);
    const Memory firstRound = memory();
    runCase(peer, QStringLiteral("round-trips-5000"), 4);
    const Memory secondRound = memory();
    std::cout << "allocated after 5,000 round trips " << firstRound.allocatedKB << " kB, after 10,000 " << secondRound.allocatedKB
              << " kB" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(secondRound.allocatedKB, firstRound.allocatedKB + 1024) << "each metadata round trip leaves memory behind";
#endif

    // The picture, and scripts reading it ten times a second for six seconds.
    const QString bus = programBusName();
    ASSERT_FALSE(bus.isEmpty());
    int reads = 0, pictures = 0;
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> asked;
    QElapsedTimer sinceRead;
    const auto readArtwork = [&] {
        if (sinceRead.isValid() && sinceRead.elapsed() < 100)
            return;
        sinceRead.start();
        QDBusMessage get = QDBusMessage::createMethodCall(bus, QStringLiteral("/com/rizudoza/DezovurOdarazar/application"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("com.rizudoza.DezovurOdarazar.Application") << QStringLiteral("artwork");
        auto watcher = std::make_unique<QDBusPendingCallWatcher>(QDBusConnection::sessionBus().asyncCall(get, 20000));
        QObject::connect(watcher.get(), &QDBusPendingCallWatcher::finished, [&](QDBusPendingCallWatcher *call) {
            const QDBusPendingReply<QDBusVariant> reply = *call;
            ++reads;
            if (!reply.isError() && !reply.value().variant().toByteArray().isEmpty())
                ++pictures;
        });
        asked.push_back(std::move(watcher));
    };
    runCase(peer, QStringLiteral("big-artwork"), 5, readArtwork);
    QElapsedTimer reading;
    reading.start();
    testenv::waitUntil([&] {
        readArtwork();
        return reading.elapsed() > 6000;
    }, 20s);
    EXPECT_TRUE(testenv::waitUntil([&] { return reads == int(asked.size()); }, 30s)) << reads << " of " << asked.size() << " answered";
    std::cout << "artwork read " << reads << " times, " << pictures << " with the picture" << std::endl;
    EXPECT_GE(reads, 50);
    EXPECT_GE(pictures, 1) << "the picture never came";
    const qint64 longest = longestHeldUp();
    std::cout << "artwork reads: the main loop held up " << longest << " ms at most" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(longest, 100) << "reading the artwork held the main loop up";
#endif
    // The picture goes (a few more round trips with plain metadata): what it took goes with it.
    runCase(peer, QStringLiteral("round-trips-10"), 6);
    // (The window keeps a missing picture's predecessor for 2 s, so that a short gap does not show.)
    testenv::waitUntil([] { return false; }, 3s);

    const Memory after = memory();
    std::cout << "memory: " << before.allocatedKB / 1024 << " MB allocated and " << before.residentKB / 1024
              << " MB resident before, " << peak / 1024 << " MB resident at most, " << after.allocatedKB / 1024 << " MB allocated and "
              << after.residentKB / 1024 << " MB resident after; anonymous " << before.anonymousKB / 1024 << " MB before, " << after.anonymousKB / 1024
              << " MB after, " << after.allocatorFreeKB / 1024 << " MB free in the allocator" << std::endl;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after.residentKB, before.residentKB + 10 * 1024) << "memory held after the sender's cases";
#endif
    EXPECT_EQ(program.state(), QProcess::Running);
}

// Twenty seconds of requests never answered: more than one time-out's span, dozens of requests.
TEST_F(HostileSender, ASenderThatAnswersNothingOpensOneAlertOfAKind)
{
    runUnanswered(20);
}

// The same for a minute (label slow).
TEST_F(HostileSender, ASenderThatAnswersNothingForAMinuteOpensOneAlertOfAKind)
{
    runUnanswered(60);
}

// The linked sender lets its link go, and then takes every new one without ever introducing
// itself: the program gives up on it within its bound (10 s) and links the other sender there is.
TEST_F(HostileSender, ASenderThatNeverIntroducesItselfIsGivenUpAndTheNextIsLinked)
{
    const QString senderName = QStringLiteral("ZZ Hostile Mute %1").arg(::getpid());
    QProcess &peer = startPeer(senderName);
    startPeer(QStringLiteral("ZZ Other %1").arg(::getpid()), QStringLiteral("ZZ Other 0"));
    ASSERT_NO_FATAL_FAILURE(startLinkedProgram(senderName));
    peer.write("stall-intro\n");
    QByteArray done;
    ASSERT_TRUE(testenv::waitUntil([&] {
        if (peer.canReadLine())
            done = peer.readLine().trimmed();
        return !done.isEmpty();
    }, 90s)) << "the peer did not finish";
    std::cout << "stall-intro: " << done.constData() << std::endl;
    const QRegularExpressionMatch held = QRegularExpression(QStringLiteral("held=([0-9.]+)")).match(QString::fromLatin1(done));
    ASSERT_TRUE(held.hasMatch()) << "the program never let the silent link go: " << done.constData();
    // The bound is 10 s; a loaded machine is given 5 more.
    EXPECT_LE(held.captured(1).toDouble(), 15.0) << done.constData();
    EXPECT_GE(held.captured(1).toDouble(), 9.0) << "given up before its bound";
    EXPECT_TRUE(testenv::waitUntil([&] { return showsTitle(QStringLiteral("ZZ Other 0")); }, 20s)) << "the next sender is not linked";
    const qint64 longest = longestHeldUp();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(longest, 100) << "the main loop was held up";
#endif
    EXPECT_EQ(program.state(), QProcess::Running);
}

} // namespace

// The sending application plays to the program: the program links that sender by the instance
// its session carries (not by the name it remembers, which no sender has), remembers it, and
// announces what the sender reports while the tone plays on the chosen sink.
TEST_F(ReceivingProgram, LinksTheSendingApplicationThatPlaysToIt)
{
    testenv::require("ZZ_TESTENV_RUN");
    std::unique_ptr<testenv::SoundServerTurn> turn = std::make_unique<testenv::SoundServerTurn>();
    const QString sink = nullSink(QStringLiteral("zz_program_link"));
    QList<QVariantMap> heard;
    DistributedNotificationObserver observer(QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying"),
                                             [&](const QString &, const QVariantMap &info) { heard << info; });
    // The sender wraps its audio key for the receiver key of the test.
    const QString keyFile = writeReceiverKey();
    UserDefaults(QStringLiteral("com.rizudoza.Zizarid"))
        .setObject(QString::fromLatin1(RSATestKeyPair::shared().publicKeyPEM()), QStringLiteral("airplayReceiverPublicKey"));
    const QString name = QStringLiteral("ZZ Program Link");
    ASSERT_NO_FATAL_FAILURE(startProgram(name, sink, {{QStringLiteral("lastSelectedZizarid"), QStringLiteral("ZZ Nobody")},
                                                      {QStringLiteral("receiverKeyFile"), keyFile}}));

    QProcess sender;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    sender.setProcessEnvironment(environment);
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender.start(QString::fromLocal8Bit(qgetenv("ZIZARID_BINARY_DIR")) + QStringLiteral("/bin/zizarid"), {});
    ASSERT_TRUE(sender.waitForStarted(10000)) << sender.errorString().toStdString();
    const auto stopSender = qScopeGuard([&] {
        // processId() is 0 once it has ended, and kill(0) would end this whole process group.
        if (sender.processId() > 0)
            ::kill(pid_t(sender.processId()), SIGTERM);
        if (!sender.waitForFinished(15000))
            sender.kill();
    });
    const auto busctl = [](const QStringList &arguments) {
        return QString::fromUtf8(testenv::run(QStringLiteral("busctl"), QStringList{QStringLiteral("--user"), QStringLiteral("--timeout=60")} + arguments, 70s).out).trimmed();
    };
    const QString service = QStringLiteral("com.rizudoza.Zizarid");
    const QString root = QStringLiteral("/com/rizudoza/Zizarid/application");
    const QString app = QStringLiteral("com.rizudoza.Zizarid.Application");
    const QString speakerInterface = QStringLiteral("com.rizudoza.Zizarid.Speaker");
    const QRegularExpression paths(QStringLiteral("(/com/rizudoza/Zizarid/application/[A-Za-z0-9_/]+)"));
    QString speaker;
    ASSERT_TRUE(testenv::waitUntil([&] {
        for (auto it = paths.globalMatch(busctl({QStringLiteral("get-property"), service, root, app, QStringLiteral("AllSpeakers")})); it.hasNext();) {
            const QString path = it.next().captured(1);
            if (busctl({QStringLiteral("get-property"), service, path, speakerInterface, QStringLiteral("Name")}) == QStringLiteral("s \"%1\"").arg(name))
                speaker = path;
        }
        return !speaker.isEmpty();
    }, 60s)) << "the sending application does not list the program";
    EXPECT_EQ(UserDefaults(kDomain).stringForKey(QStringLiteral("lastSelectedZizarid")), QStringLiteral("ZZ Nobody"))
        << "linked before the sender played";

    // mpv plays a tone under a title, and is the sender's source.
    const QString title = QStringLiteral("ZZ Linked Evening");
    const QString track = config.filePath(QStringLiteral("evening.flac"));
    const auto made = testenv::run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                                           QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("--comment"),
                                                           QStringLiteral("TITLE=") + title, track, QStringLiteral("synth"),
                                                           QStringLiteral("120"), QStringLiteral("sine"), QStringLiteral("440"),
                                                           QStringLiteral("vol"), QStringLiteral("0.5")});
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    // Its cover beside it, where mpv's MPRIS plugin finds it.
    QImage cover(64, 64, QImage::Format_RGB32);
    cover.fill(Qt::magenta);
    ASSERT_TRUE(cover.save(config.filePath(QStringLiteral("cover.png"))));
    peers::MPVPlayer mpv(peers::MPVOptions{{track}, true});
    ASSERT_TRUE(mpv.isRunning());
    const QString source = busctl({QStringLiteral("call"), service, root, app, QStringLiteral("MakeSource"), QStringLiteral("ssi"),
                                   QStringLiteral("application"), QStringLiteral("/usr/share/applications/mpv.desktop"), QStringLiteral("0")});
    const auto sourcePath = paths.match(source);
    ASSERT_TRUE(sourcePath.hasMatch()) << source.toStdString();
    busctl({QStringLiteral("set-property"), service, root, app, QStringLiteral("CurrentSource"), QStringLiteral("o"), sourcePath.captured(1)});
    busctl({QStringLiteral("call"), service, speaker, speakerInterface, QStringLiteral("Connect"), QStringLiteral("s"), QString()});

    // The sender whose remote-control service the session's instance names is linked and remembered.
    QStringList senders;
    ASSERT_TRUE(testenv::waitUntil([&] {
        UserDefaults defaults(kDomain);
        defaults.synchronize();
        const QString remembered = defaults.stringForKey(QStringLiteral("lastSelectedZizarid")).value_or(QString());
        if (remembered == QStringLiteral("ZZ Nobody") || remembered.isEmpty())
            return false;
        senders.clear();
        for (const auto &browsed : dnssdtest::browse(QStringLiteral("_dodovevazurem._tcp")))
            senders << browsed.name;
        return senders.contains(remembered);
    }, 60s)) << "remembered: " << UserDefaults(kDomain).stringForKey(QStringLiteral("lastSelectedZizarid")).value_or(QString()).toStdString()
             << "; senders: " << senders.join(QStringLiteral(", ")).toStdString();
    // What the linked sender reports is announced.
    EXPECT_TRUE(testenv::waitUntil([&] {
        return std::any_of(heard.begin(), heard.end(), [&](const QVariantMap &info) { return info.value(QStringLiteral("title")) == title; });
    }, 20s)) << heard.size() << " notifications heard";
    EXPECT_TRUE(testenv::waitUntil([&] { return loud(sink + QStringLiteral(".monitor")); }, 30s)) << "the sender's audio does not play";

    // Scripts read the linked sender's title and cover from the program, and its PlayPause
    // pauses mpv through the sender.
    const QString application = QStringLiteral("com.rizudoza.DezovurOdarazar.Application");
    const QString get = QStringLiteral("org.freedesktop.DBus.Properties.Get");
    EXPECT_EQ(callProgram({get, application, QStringLiteral("trackTitle")}), QStringLiteral("(<'%1'>,)").arg(title));
    QImage artwork;
    EXPECT_TRUE(testenv::waitUntil([&] {
        artwork = imageFromGdbusBytes(callProgram({get, application, QStringLiteral("artwork")}));
        return !artwork.isNull();
    }, 20s)) << "the artwork property holds no image";
    EXPECT_EQ(artwork.pixelColor(artwork.width() / 2, artwork.height() / 2), QColor(Qt::magenta));
    const auto mpvStatus = [] {
        return QString::fromUtf8(testenv::run(QStringLiteral("playerctl"), {QStringLiteral("-p"), QStringLiteral("mpv"), QStringLiteral("status")}, 5s).out)
            .trimmed();
    };
    ASSERT_EQ(mpvStatus(), QStringLiteral("Playing"));
    callProgram({application + QStringLiteral(".PlayPause")});
    EXPECT_TRUE(testenv::waitUntil([&] { return mpvStatus() == QStringLiteral("Paused"); }, 15s)) << "mpv is " << mpvStatus().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
}
