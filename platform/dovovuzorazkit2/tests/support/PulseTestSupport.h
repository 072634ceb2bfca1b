#pragma once
// What the tests against the private sound server share: modules loaded for one test and
// unloaded after it, tone players and an independent recorder (the server's own command-line
// tools), and a tone source node for our graph.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace pulsetest {

/// Loads a module with `pactl load-module`; answers its index (-1 on failure).
int loadModule(const QString &name, const QStringList &arguments);
bool unloadModule(int index);
/// Runs `pactl` with the arguments; true on success.
bool pactl(const QStringList &arguments);

/// A WAV file of a stereo tone (made once per frequency and length).
QString toneFile(double frequency, double seconds, double rate = 44100, double amplitude = 0.5);

/// Plays a tone on a sink with paplay until stopped (or the file ends). The process is ours:
/// it is ended by its object, never by name.
class Player
{
public:
    Player(const QString &sink, double frequency, double seconds = 30);
    ~Player();
    qint64 processId() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    void stop();

private:
    QProcess m_process;
};

/// Records a source with parec for `seconds`; interleaved stereo float samples at `rate`.
std::vector<float> record(const QString &source, double seconds, double rate = 44100);

/// Fixture: fails (never skips) without the test environment's sound server; unloads what the
/// test loaded.
class PulseTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    int load(const QString &name, const QStringList &arguments);
    void unload(int index);

    QString mainSink;
    QString auxSink;

private:
    std::vector<int> m_modules;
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

} // namespace pulsetest
