/*
 * Drives a PulseAudio server for tests through its command line tools: pactl changes and queries
 * it, paplay plays generated tone files into it and parec records from it, each as a child
 * process. The PULSE_SERVER variable decides which server they reach, and a private server takes
 * over by changing it for as long as it lives. The fixture takes its turn first, starts such a
 * server if wanted, and notes the default sink. Modules loaded through the fixture are remembered,
 * so that the end of the test can unload them and put the default sink back.
 */
#include "PulseTestSupport.h"

#include "dovovuzorazkit2/LMKWaveFile.h"
#include "TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pulsetest {

// A failure is recorded for the running test but does not end it. The caller decides by the result
// whether going on makes sense.
bool pactl(const QStringList &arguments)
{
    const auto result = testenv::run(QStringLiteral("pactl"), arguments);
    if (result.exitCode != 0)
        ADD_FAILURE() << "pactl " << arguments.join(QLatin1Char(' ')).toStdString() << ": " << result.err.toStdString();
    return result.exitCode == 0;
}

QString pactlOutput(const QStringList &arguments)
{
    const auto result = testenv::run(QStringLiteral("pactl"), arguments);
    EXPECT_EQ(result.exitCode, 0) << "pactl " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                                  << result.err.toStdString();
    return QString::fromUtf8(result.out).trimmed();
}

// Joins two listings: the detailed one leads from the process id to a sink's index, the short one
// from that index to its name. Empty if the process has no stream or its sink is not listed.
QString sinkOfProcess(qint64 pid)
{
    const QString inputs = pactlOutput({QStringLiteral("list"), QStringLiteral("sink-inputs")});
    const QString sinks = pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    QString sinkIndex;
    for (const QString &block : inputs.split(QStringLiteral("Sink Input #"))) {
        if (!block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
            continue;
        // The 5 is the length of "Sink:", so "Sink: 3" leaves "3". If the process has several
        // streams, the last one listed wins.
        for (const QString &line : block.split(QLatin1Char('\n')))
            if (line.trimmed().startsWith(QLatin1String("Sink:")))
                sinkIndex = line.trimmed().mid(5).trimmed();
    }
    // The short listing separates its fields by tabs, index first and name second.
    for (const QString &line : sinks.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 1 && fields[0] == sinkIndex)
            return fields[1];
    }
    return {};
}

// Searches /proc for a process running that executable whose parent is the given one, and returns
// its id, or 0 if there is none.
qint64 captureSinkWatcherOf(qint64 parent)
{
    const QByteArray parentId = QByteArray::number(parent);
    for (const QFileInfo &entry : QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Compared by the executable's link, since the command name in stat is cut to 15
        // characters and this one has 18.
        if (QFileInfo(entry.filePath() + QStringLiteral("/exe")).symLinkTarget().section(QLatin1Char('/'), -1)
            != QLatin1String("CaptureSinkWatcher"))
            continue;
        QFile stat(entry.filePath() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // After the command name in parentheses: the state, then the parent's id.
        const QByteArray line = stat.readAll();
        // The command name may itself hold spaces and parentheses, so the split starts behind the
        // last one: "12 (a b) S 77 ..." gives "S" and "77".
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == parentId)
            return entry.fileName().toLongLong();
    }
    return 0;
}

// pactl prints the new module's index, which is what unloading needs. The result is -1 if the
// command fails or prints no number.
int loadModule(const QString &name, const QStringList &arguments)
{
    const auto result = testenv::run(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module"), name} + arguments);
    if (result.exitCode != 0) {
        ADD_FAILURE() << "load-module " << name.toStdString() << ": " << result.err.toStdString();
        return -1;
    }
    bool ok = false;
    const int index = QString::fromUtf8(result.out).trimmed().toInt(&ok);
    return ok ? index : -1;
}

bool unloadModule(int index)
{
    // A negative index, as a failed load returns, gives false without running pactl.
    return index >= 0 && testenv::run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::number(index)}).exitCode == 0;
}

int loadNullSink(const QString &name)
{
    return loadModule(QStringLiteral("module-null-sink"),
                      {QStringLiteral("sink_name=") + name, QStringLiteral("rate=44100"), QStringLiteral("channels=2")});
}

QString toneFile(double frequency, double seconds, double rate, double amplitude)
{
    const QString path = QDir(testenv::tempDir()).filePath(QStringLiteral("tone-%1-%2-%3.wav").arg(frequency).arg(seconds).arg(rate));
    if (QFile::exists(path))
        return path;
    LMKWaveData wave;
    wave.channels = 2;
    wave.rate = rate;
    const size_t frames = size_t(seconds * rate);
    wave.samples.resize(frames * 2);
    // Both channels carry the same sample. The phase is computed from the frame number, so no
    // error builds up over a long file.
    for (size_t i = 0; i < frames; ++i)
        wave.samples[2 * i] = wave.samples[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
    if (ErrorOr error = LMKWriteWaveFile(path, wave))
        ADD_FAILURE() << error->debugDescription().toStdString();
    return path;
}

Player::Player(const QString &sink, double frequency, double seconds, const QStringList &extra)
{
    // A deep buffer: on a loaded machine a player with a short one runs dry, and the gaps it leaves
    // in its own tone would be taken for a capture that lost audio.
    QStringList arguments{QStringLiteral("--latency-msec=500")};
    if (!sink.isEmpty())
        arguments << QStringLiteral("--device=%1").arg(sink);
    arguments << extra << toneFile(frequency, seconds);
    m_process.start(QStringLiteral("paplay"), arguments);
    if (!m_process.waitForStarted(5000))
        ADD_FAILURE() << "paplay did not start: " << m_process.errorString().toStdString();
}

Player::~Player()
{
    stop();
}

void Player::stop()
{
    testenv::stopProcess(m_process, std::chrono::seconds(3));
}

Recording::Recording(const QString &source, double rate) : m_rate(rate)
{
    m_parec.start(QStringLiteral("parec"), {QStringLiteral("--device=%1").arg(source), QStringLiteral("--format=float32le"),
                                            QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=2"),
                                            QStringLiteral("--latency-msec=20")});
    m_started = m_parec.waitForStarted(5000);
    // Started even if parec failed to start. finish() checks m_started before it uses the clock.
    m_clock.start();
    if (!m_started)
        ADD_FAILURE() << "parec did not start";
}

Recording::~Recording()
{
    testenv::stopProcess(m_parec);
}

// Waits until the recording reaches the given number of seconds past this call, ends parec and
// returns interleaved stereo. A second call returns nothing, as the first clears m_started.
std::vector<float> Recording::finish(double seconds)
{
    if (!m_started)
        return {};
    // Counted from when parec started: what it has not passed on yet is still on its way (the
    // server keeps it), and a stream that started a little later only makes the wait longer.
    const qint64 wanted = qint64((double(m_clock.elapsed()) / 1000.0 + seconds) * m_rate) * 8;
    // A stereo frame of floats has 8 bytes: called 0.5 s after the start for 2 s at 44100, it
    // waits for 882000 bytes. The time limit, 7 s in that case, ends the wait if audio stops
    // coming, and whatever did arrive is returned.
    testenv::waitUntil([&] {
        m_bytes += m_parec.readAllStandardOutput();
        return m_bytes.size() >= wanted;
    }, std::chrono::milliseconds(int(seconds * 1000) + 5000));
    testenv::stopProcess(m_parec, std::chrono::seconds(3));
    // Picks up what parec wrote between the last poll and its end.
    m_bytes += m_parec.readAllStandardOutput();
    m_started = false;
    // Rounds down to whole stereo frames: 23 bytes hold 5 floats, of which 4 are kept. The copy
    // below takes its length from this size and so never reads past the bytes.
    std::vector<float> samples(size_t(m_bytes.size()) / sizeof(float) / 2 * 2);
    std::memcpy(samples.data(), m_bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// Asks the device center again until the device shows up. Null if the time runs out first.
std::shared_ptr<LMKAudioDevice> waitForDevice(const QString &uid, bool isInput, std::chrono::milliseconds timeout)
{
    std::shared_ptr<LMKAudioDevice> device;
    testenv::waitUntil([&] { return (device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, isInput)) != nullptr; },
                       timeout);
    return device;
}

std::vector<float> record(const QString &source, double seconds, double rate)
{
    return Recording(source, rate).finish(seconds);
}

// Raises the server's main thread for this object's lifetime. A step that fails leaves the
// constructor early with m_raised still false, so the priority stays as it was.
SoundServerAtRealTimePriority::SoundServerAtRealTimePriority(qint64 serverPid)
{
    bool ok = serverPid > 0;
    // Without a process id from the caller, the environment names the server. A missing or
    // unreadable number clears ok.
    m_pid = ok ? int(serverPid) : qEnvironmentVariableIntValue("ZZ_TESTENV_PULSE_PID", &ok);
    if (!ok || m_pid <= 0)
        return;
    m_policy = ::sched_getscheduler(m_pid);
    sched_param previous{};
    if (m_policy < 0 || ::sched_getparam(m_pid, &previous) != 0)
        return;
    m_priority = previous.sched_priority;
    // Its way back must not depend on this process ending well: a test ended at its time-out
    // runs no destructor. A process of its own waits for this one's end, however it comes (the
    // pipe's last writer goes with it), and puts the thread back then.
    int pipe[2];
    // Close-on-exec keeps players and recorders started later from inheriting the write end. One
    // of them holding it open would keep the restorer waiting after the test is gone.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    const pid_t pid = m_pid;
    const int policy = m_policy, priority = m_priority;
    const pid_t restorer = ::fork();
    if (restorer == 0) {
        // Only calls that are safe after a fork of a threaded process, from here on.
        ::close(pipe[1]);
        ::setsid(); // out of the test's process group, which a time-out may end with the test
        // Nothing is ever written to the pipe, so read() returns only when the last write end is
        // closed. The child closed its own copy above, or it would wait for itself. A signal
        // merely repeats the read.
        char byte;
        while (::read(pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        sched_param back{};
        back.sched_priority = priority;
        ::sched_setscheduler(pid, policy, &back);
        ::_exit(0);
    }
    ::close(pipe[0]);
    // No restorer, no raise: the priority is changed only when its way back is already in place.
    if (restorer < 0) {
        ::close(pipe[1]);
        return;
    }
    m_restorer = restorer;
    m_restorerPipe = pipe[1];
    // The priority the server gives its sink threads. Threads the main thread starts meanwhile
    // start as they would have.
    sched_param raised{};
    raised.sched_priority = testenv::kSoundServerRealTimePriority;
    m_raised = ::sched_setscheduler(m_pid, SCHED_RR | SCHED_RESET_ON_FORK, &raised) == 0;
}

SoundServerAtRealTimePriority::~SoundServerAtRealTimePriority()
{
    // The priority is put back here first. Closing the pipe then lets the restorer go, which sets
    // the same values once more and exits, and waitpid() collects it. Waiting before closing would
    // never end.
    if (m_raised) {
        sched_param previous{};
        previous.sched_priority = m_priority;
        ::sched_setscheduler(m_pid, m_policy, &previous);
    }
    if (m_restorerPipe >= 0)
        ::close(m_restorerPipe);
    if (m_restorer > 0)
        ::waitpid(m_restorer, nullptr, 0);
}

PrivateSoundServer::PrivateSoundServer()
{
    m_dir = testenv::tempDir();
    const QString socket = m_dir + QStringLiteral("/native");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Its own state and runtime folders: nothing shared with the environment's server.
    environment.insert(QStringLiteral("HOME"), m_dir);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir);
    // The session bus has one sound server's name already.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir + QStringLiteral("/pulseaudio.log"));
    // The sinks take their names from the environment's variables, so a test finds the same names
    // on this server as on the shared one.
    const auto sink = [](const char *variable, const char *description) {
        return QStringLiteral("module-null-sink sink_name=%1 rate=44100 channels=2 sink_properties=device.description=%2")
            .arg(qEnvironmentVariable(variable), QLatin1String(description));
    };
    m_process.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
                     QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                     QStringLiteral("-L"), sink("ZZ_TESTENV_SINK", "ZizaridTestOutput"),
                     QStringLiteral("-L"), sink("ZZ_TESTENV_SINK2", "ZizaridTestAux")});
    if (!m_process.waitForStarted()) {
        ADD_FAILURE() << "pulseaudio did not start: " << m_process.errorString().toStdString();
        return;
    }
    // Saved only once the process has started. After a failed start it stays null, and the
    // destructor leaves the variable alone.
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    // A started process does not answer at once, so pactl is tried until it gets through.
    m_ready = testenv::waitUntil([] { return testenv::run(QStringLiteral("pactl"), {QStringLiteral("info")}).exitCode == 0; },
                                 std::chrono::seconds(15));
    if (m_ready)
        m_ready = testenv::run(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"),
                                                         qEnvironmentVariable("ZZ_TESTENV_SINK")}).exitCode == 0;
}

PrivateSoundServer::~PrivateSoundServer()
{
    // Programs started from here on reach the earlier server again, before this one is stopped.
    if (!m_previousServer.isNull())
        qputenv("PULSE_SERVER", m_previousServer);
    testenv::stopProcess(m_process);
}

QString PrivateSoundServer::logTail() const
{
    QFile log(m_dir + QStringLiteral("/pulseaudio.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll().right(3000));
}

// The order matters: the turn is held before any server is touched, and the default sink is read
// last, so that it belongs to the server the test will use.
void PulseTest::SetUp()
{
    testenv::require("PULSE_SERVER");
    mainSink = testenv::require("ZZ_TESTENV_SINK");
    auxSink = testenv::require("ZZ_TESTENV_SINK2");
    m_turn = std::make_unique<testenv::SoundServerTurn>();
    ASSERT_TRUE(m_turn->held());
    if (m_wantsOwnServer) {
        m_ownServer = std::make_unique<PrivateSoundServer>();
        ASSERT_TRUE(m_ownServer->isReady()) << "a sound server of the test's own did not start:\n"
                                            << m_ownServer->logTail().toStdString();
    }
    const auto info = testenv::run(QStringLiteral("pactl"), {QStringLiteral("get-default-sink")});
    ASSERT_EQ(info.exitCode, 0) << "no sound server";
    m_defaultSink = QString::fromUtf8(info.out).trimmed();
}

// True means that the server was replaced and all that the test had loaded is gone, so the attempt
// has to be set up afresh. False if there is no own server or it still runs.
bool PulseTest::restartOwnServerIfItEnded()
{
    if (!m_ownServer || m_ownServer->isRunning())
        return false;
    std::cerr << "the test's own sound server ended during the attempt (a peer module ended it), which runs again on "
                 "a new one; the end of its log:\n"
              << m_ownServer->logTail().toStdString() << "\n";
    // The indices belonged to the ended server. On the new one they could name other modules.
    m_modules.clear();
    // The old server goes first so that its destructor puts PULSE_SERVER back before the new one
    // saves it. The other way round, the new one would save the dead socket, and the old one's end
    // would then turn the variable away from the new server.
    m_ownServer.reset();
    m_ownServer = std::make_unique<PrivateSoundServer>();
    EXPECT_TRUE(m_ownServer->isReady()) << "a sound server of the test's own did not start:\n"
                                        << m_ownServer->logTail().toStdString();
    return true;
}

void PulseTest::TearDown()
{
    if (m_ownServer && !m_ownServer->isRunning()) {
        // What the test loaded went with its server; the peer module that ended it is not ours.
        std::cerr << "the test's own sound server ended during the test; the end of its log:\n"
                  << m_ownServer->logTail().toStdString() << "\n";
        m_modules.clear();
        m_defaultSink.clear();
    }
    // Last loaded, first unloaded, so a module goes before those it may build on.
    for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
        unloadModule(*it);
    m_modules.clear();
    if (!m_defaultSink.isEmpty())
        testenv::run(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), m_defaultSink});
    // Only now, as the pactl calls above still needed this server. The turn is given up last.
    m_ownServer.reset();
    m_turn.reset();
}

QString PulseTest::privateSink(const QString &base, const QString &properties)
{
    // The process id keeps test processes running side by side from choosing the same name: base
    // "out" in process 4321 gives "out_4321".
    const QString name = QStringLiteral("%1_%2").arg(base).arg(getpid());
    QStringList arguments{QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100"), QStringLiteral("channels=2")};
    if (!properties.isEmpty())
        arguments << QStringLiteral("sink_properties='%1'").arg(properties);
    EXPECT_GE(load(QStringLiteral("module-null-sink"), arguments), 0);
    return name;
}

int PulseTest::load(const QString &name, const QStringList &arguments)
{
    const int index = loadModule(name, arguments);
    // Only modules that did load are remembered for TearDown().
    if (index >= 0)
        m_modules.push_back(index);
    return index;
}

void PulseTest::unload(int index)
{
    EXPECT_TRUE(unloadModule(index));
    // Forgotten here so that TearDown() does not unload it a second time.
    m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), index), m_modules.end());
}

// The phase comes from the sample time alone, with no state between calls, so the tone continues
// seamlessly however the frames are divided into calls.
void ToneSourceNode::renderAudio(int64_t sampleTime, uint32_t frames)
{
    auto buffer = outputBuffer(2, frames, sampleTime);
    const double rate = renderRate();
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(sampleTime + i) / rate;
        // Reduced to a fraction of one cycle before the sine: 440 Hz at 0.0125 s is 5.5 cycles,
        // hence 0.5. This keeps the argument small and exact at late sample times.
        const float v = float(m_amplitude * std::sin(2 * M_PI * std::fmod(m_frequency * t, 1.0)));
        buffer->channel(0)[i] = v;
        buffer->channel(1)[i] = v;
    }
    writeAudio(buffer);
}

// The callback holds a pointer to this object, which must therefore stay in place for as long as
// the node can be called.
Capture::Capture()
{
    node = std::make_shared<LMCallbackSinkAudioNode>([this](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &b) {
        std::lock_guard lock(m_mutex);
        // Always stores two samples a frame: a mono buffer's only channel is used twice, and
        // channels past the second are left out.
        for (uint32_t i = 0; i < b->frames(); ++i)
            for (uint32_t c = 0; c < 2; ++c)
                m_samples.push_back(b->channel(std::min(c, b->channels() - 1))[i]);
    });
}

// Returns a copy made under the lock, so the callback may go on appending while the caller looks
// at it.
std::vector<float> Capture::samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

void runFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    // The condition itself ends the wait on time. The extra second only keeps the limit from
    // cutting it short.
    testenv::waitUntil([&] { return timer.elapsed() >= milliseconds; }, std::chrono::milliseconds(milliseconds + 1000));
}

} // namespace pulsetest
