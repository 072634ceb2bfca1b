#include "ReceiverPlayback.h"

#include "EngineTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>

using namespace std::chrono_literals;

namespace apptest {

void expectReceiverPlaysSignal(peers::ShairportReceiver &receiver, double seconds)
{
    constexpr int kRate = 44100;
    const std::vector<float> music = enginetest::musicLikeSignal(size_t(seconds * kRate));
    std::vector<int16_t> signal(music.size());
    for (size_t i = 0; i < music.size(); ++i)
        signal[i] = int16_t(std::lround(music[i] * 16384.0f));
    std::vector<int16_t> played(size_t(1.5 * kRate) * 2, 0);
    played.insert(played.end(), signal.begin(), signal.end());
    played.resize(played.size() + size_t(3 * kRate) * 2, 0);
    const QString raw = testenv::tempDir() + "/signal.raw";
    {
        QFile file(raw);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char *>(played.data()), qint64(played.size() * 2));
    }
    // The application under test may live on this thread: it goes on while the client plays.
    const auto pacat = testenv::runWhileHandlingEvents(
        "pacat", {"--playback", "--raw", "--format=s16le", "--rate=44100", "--channels=2", raw},
        std::chrono::seconds(int(seconds) + 60));
    ASSERT_EQ(pacat.exitCode, 0) << pacat.err.toStdString();

    std::optional<enginetest::SignalJoin> join;
    ASSERT_TRUE(testenv::waitUntil([&] {
        const QByteArray audio = receiver.audio();
        std::span<const int16_t> out(reinterpret_cast<const int16_t *>(audio.constData()), size_t(audio.size()) / 2);
        join = enginetest::joinPlayedToSignal(out, signal);
        return join && join->matchedFrames * 2 >= signal.size();
    }, 30s)) << "the receiver did not play the signal bit for bit"
             << (join ? " (matched " + std::to_string(join->matchedFrames) + " frames)" : std::string())
             << "; the receiver's own account:\n" << receiver.log().toStdString();
    EXPECT_EQ(join->signalFrame, 0u) << "the signal played from its start";
}

} // namespace apptest
