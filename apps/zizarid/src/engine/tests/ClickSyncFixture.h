#pragma once
// What the click-timing tests against shairport-sync share: a fixture that plays a click train
// to speakers found through DNS-SD, with a null sink of the sound server for shairport-sync whose
// monitor is recorded with the server's timing snapshots, and how near the clicks must be.

#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "support/ClickTrain.h"
#include "support/PulseTestSupport.h"
#include "support/TimedMonitorRecorder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

namespace clicksync {

using namespace std::chrono_literals;
using namespace enginetest;
using audiotest::clickFrames;
using audiotest::clickTrain;
using pulsetest::TimedMonitorRecorder;

/// Silence before the first click. A shairport-sync goes on settling for seconds after its
/// stream starts: with 8 s, the two of a session were now and then both still 1 to 2.4 ms late at
/// the first clicks, closing in over the train (3 runs of 17 failed the 1 ms mean that way).
constexpr double kLeadIn = 14.0;
constexpr int kClicks = audiotest::ClickTrainShape{}.clicks;

/// How far each click played from when it was due (seconds), judged as shairport-sync keeps time:
/// it plays its first seconds as its timeline says, then puts frames in or takes them out
/// whenever it thinks it strays, which its own latency estimate moves by up to a millisecond. So
/// the clicks together must be within a millisecond of due, and each within the two that
/// shairport-sync's own default tolerance allows.
inline void expectClicksInTime(const std::vector<double> &offsets, const char *what)
{
    ASSERT_FALSE(offsets.empty());
    double worst = 0;
    double sum = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        std::cout << what << ": click " << i << " " << std::showpos << offsets[i] * 1000.0 << std::noshowpos << " ms\n";
        worst = std::max(worst, std::fabs(offsets[i]));
        sum += offsets[i];
    }
    const double mean = sum / double(offsets.size());
    std::cout << what << ": on average " << std::showpos << mean * 1000.0 << std::noshowpos << " ms, at most "
              << worst * 1000.0 << " ms off\n";
    EXPECT_LE(std::fabs(mean), 0.001) << what;
    EXPECT_LE(worst, 0.002) << what;
}


class ClickSyncFixture : public RemoteSpeakerFixture
{
protected:
    ClickSyncFixture() : RemoteSpeakerFixture(kLeadIn, clickTrain()) {}

    void TearDown() override
    {
        RemoteSpeakerFixture::TearDown();
        for (const int module : m_sinkModules)
            pulsetest::unloadModule(module);
        m_ownServerPriority.reset();
        m_ownServer.reset();
    }

    /// The null sinks, their recorders and the shairport-syncs started after this on a sound
    /// server of the test's own: the environment's serves every test that runs beside, and what
    /// they do there (streams, modules loaded and unloaded) then has no part in the references'
    /// timing. Its main thread, which tells each stream its latency, answers at real-time
    /// priority, as the environment's does for the receiver's timing test: at its desktop priority,
    /// with a build beside the test, the two shairport-syncs of a session played up to 4.7 ms apart.
    void useOwnSoundServer()
    {
        m_ownServer = std::make_unique<pulsetest::PrivateSoundServer>();
        ASSERT_TRUE(m_ownServer->isReady()) << "a sound server of the test's own did not start:\n"
                                            << m_ownServer->logTail().toStdString();
        m_ownServerPriority = std::make_unique<pulsetest::SoundServerAtRealTimePriority>(m_ownServer->processId());
        ASSERT_TRUE(m_ownServerPriority->raised()) << "the sound server must answer the references on time";
    }

    /// A null sink for shairport-sync, whose monitor a TimedMonitorRecorder records.
    QString nullSink(const QString &name)
    {
        const int module = pulsetest::loadModule(QStringLiteral("module-null-sink"),
                                                 {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100")});
        if (module < 0)
            return QString();
        m_sinkModules.push_back(module);
        return name;
    }

    std::vector<int> m_sinkModules;
    std::unique_ptr<pulsetest::PrivateSoundServer> m_ownServer;
    std::unique_ptr<pulsetest::SoundServerAtRealTimePriority> m_ownServerPriority;
};

} // namespace clicksync
