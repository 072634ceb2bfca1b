#pragma once
// What the tests against the private sound server share: modules loaded for one test and
// unloaded after it, tone players and an independent recorder (the server's own command-line
// tools), and a tone source node for our graph.

#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "TestEnv.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pulsetest {

/// Loads a module with `pactl load-module`; answers its index (-1 on failure).
int loadModule(const QString &name, const QStringList &arguments);
bool unloadModule(int index);
/// Loads a null sink named `name` (44.1 kHz stereo); answers its module's index (-1 on failure).
int loadNullSink(const QString &name);
/// Runs `pactl` with the arguments; true on success.
bool pactl(const QStringList &arguments);
/// Runs `pactl` with the arguments and answers what it printed, trimmed; a failure is a test
/// failure (it must not read as an empty list: some checks look for what is absent).
QString pactlOutput(const QStringList &arguments);
/// The sink (by name) each sink input of a client process plays on; empty when it has none.
QString sinkOfProcess(qint64 pid);
/// The watcher that a process capturing the system output started with its capture sink (a child
/// of it, in a session of its own), or 0.
qint64 captureSinkWatcherOf(qint64 parent);

/// A WAV file of a stereo tone (made once per frequency and length).
QString toneFile(double frequency, double seconds, double rate = 44100, double amplitude = 0.5);

/// Plays a tone on a sink with paplay until stopped (or the file ends). The process is ours:
/// it is ended by its object, never by name.
class Player
{
public:
    /// An empty sink plays on the server's default; `extra` goes to paplay as it is.
    Player(const QString &sink, double frequency, double seconds = 30, const QStringList &extra = {});
    ~Player();
    qint64 processId() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    void stop();

private:
    QProcess m_process;
};

/// Records a source with parec from its construction on, as interleaved stereo float samples at
/// `rate`. A recorder joining a sink lowers the sink's latency to its own, and a stream already
/// playing there is told it sounds that much earlier: a test that must not see that move starts
/// its recording first.
class Recording
{
public:
    explicit Recording(const QString &source, double rate = 44100);
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    /// Records until `seconds` after now (by the frames that came in since parec started; a few
    /// seconds more at most), then ends and answers everything recorded.
    std::vector<float> finish(double seconds);

private:
    QProcess m_parec;
    QByteArray m_bytes;
    QElapsedTimer m_clock;
    double m_rate;
    bool m_started = false;
};

/// Records a source with parec for `seconds`; interleaved stereo float samples at `rate`.
std::vector<float> record(const QString &source, double seconds, double rate = 44100);

/// While it lives, the environment's sound server answers its clients at real-time priority: its
/// main thread, which tells every stream how far its audio has played, runs round robin at the
/// priority of the server's own sink threads, and goes back to how it ran when this ends. A
/// player that places its output by its stream's latency (shairport-sync as a reference clock)
/// moved its output by milliseconds, its clock steady, while busy loops held every core and the
/// thread ran at its desktop priority; far less often with the thread raised. `raised()` is false
/// when the environment names no server or the priority was refused. The thread goes back when
/// the test process ends, however it ends. `serverPid` names another server (a test's own) in place
/// of the environment's.
class SoundServerAtRealTimePriority
{
public:
    explicit SoundServerAtRealTimePriority(qint64 serverPid = 0);
    ~SoundServerAtRealTimePriority();
    SoundServerAtRealTimePriority(const SoundServerAtRealTimePriority &) = delete;
    SoundServerAtRealTimePriority &operator=(const SoundServerAtRealTimePriority &) = delete;
    bool raised() const { return m_raised; }

private:
    int m_pid = 0;
    int m_policy = 0;
    int m_priority = 0;
    int m_restorer = -1;
    int m_restorerPipe = -1;
    bool m_raised = false;
};

/// A sound server of the test's own, with the environment's two null sinks, for peers whose
/// modules can bring their server down: PulseAudio's RAOP sink aborts the whole server (an
/// assertion in its thread) now and then when a session it set up fails. While it lives, this
/// process's sound-server clients (pactl, paplay, libpulse) go to it.
class PrivateSoundServer
{
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer &) = delete;
    PrivateSoundServer &operator=(const PrivateSoundServer &) = delete;
    /// It answered, and the process's clients now reach it.
    bool isReady() const { return m_ready; }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 processId() const { return m_process.processId(); }
    /// The end of its log, for a failure message.
    QString logTail() const;

private:
    QString m_dir;
    QProcess m_process;
    QByteArray m_previousServer;
    bool m_ready = false;
};

/// Fixture: fails (never skips) without the test environment's sound server; unloads what the
/// test loaded and puts the default sink back. Tests of this fixture change what the whole
/// server does (its default, where streams play), so they take turns: each holds a lock file in
/// the environment's run folder while it runs, also when ctest runs tests side by side.
class PulseTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    /// Called from the fixture's constructor: its tests run on a sound server of their own.
    void useOwnSoundServer() { m_wantsOwnServer = true; }
    int load(const QString &name, const QStringList &arguments);
    void unload(int index);
    /// A null sink of this test's own (44.1 kHz stereo); answers its name.
    QString privateSink(const QString &base, const QString &properties = {});

    /// The test's own server, while it has one.
    PrivateSoundServer *ownServer() const { return m_ownServer.get(); }

    /// Runs `attempt` on the test's own sound server. When a peer module brought that server down
    /// during it, what the attempt found is not the code under test's doing: its failures are
    /// dropped, a new server is started and the attempt runs once more, this time for good.
    template <typename Attempt>
    auto runOnOwnServer(Attempt &&attempt) -> decltype(attempt())
    {
        if (m_ownServer) {
            ::testing::TestPartResultArray failures;
            std::optional<decltype(attempt())> result;
            {
                ::testing::ScopedFakeTestPartResultReporter intercept(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                result.emplace(attempt());
            }
            if (!restartOwnServerIfItEnded()) {
                for (int i = 0; i < failures.size(); ++i) {
                    const ::testing::TestPartResult &failure = failures.GetTestPartResult(i);
                    ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : "?", failure.line_number())
                        << failure.message();
                }
                return std::move(*result);
            }
        }
        return attempt();
    }

    QString mainSink;
    QString auxSink;

private:
    /// The test's own server ended: says so with the end of its log, forgets what went with it
    /// and starts another. False while it runs.
    bool restartOwnServerIfItEnded();

    std::vector<int> m_modules;
    QString m_defaultSink;
    std::unique_ptr<testenv::SoundServerTurn> m_turn;
    bool m_wantsOwnServer = false;
    std::unique_ptr<PrivateSoundServer> m_ownServer;
};

/// A source node that plays a sine on every channel, phase-continuous.
class ToneSourceNode : public LMInOutAudioNode
{
public:
    ToneSourceNode(double frequency, double amplitude) : m_frequency(frequency), m_amplitude(amplitude) {}

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;

private:
    const double m_frequency;
    const double m_amplitude;
};

/// A callback sink that keeps everything it gets (interleaved stereo).
class Capture
{
public:
    Capture();
    std::shared_ptr<LMCallbackSinkAudioNode> node;
    std::vector<float> samples() const;

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
};

/// The device list's entry for `uid` once it has one (its snapshots arrive on the main thread,
/// and a sink loaded after the list was made is learnt from the server's event), or nullptr after
/// `timeout`.
std::shared_ptr<LMKAudioDevice> waitForDevice(const QString &uid, bool isInput,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Spins the event loop for a while (graphs run on their own threads meanwhile).
void runFor(int milliseconds);

} // namespace pulsetest
