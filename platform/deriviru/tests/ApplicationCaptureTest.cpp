// Capture of one application against the test environment's sound server.

#include "deriviru/LMKApplicationSourceNode.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "foundation/NotificationCenter.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

using namespace pulsetest;

namespace {

class ApplicationCaptureTest : public PulseTest
{
protected:
    void SetUp() override
    {
        PulseTest::SetUp();
        graph.setVirtualClock(nullptr);
        sink = privateSink(QStringLiteral("zz_apps"));
    }
    void TearDown() override
    {
        graph.stop();
        PulseTest::TearDown();
    }

    /// A desktop entry of our own in the test's data home.
    static QString desktopEntry(const QString &id, const QString &name, const QString &exec)
    {
        const QString folder = QDir(testenv::require("XDG_DATA_HOME")).filePath(QStringLiteral("applications"));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(id + QStringLiteral(".desktop"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
        return path;
    }

    void startCapturing()
    {
        graph.addNode(node);
        graph.addNode(capture.node);
        node->output()->connectToInput(capture.node->input());
        observer.observe(LMApplicationSourceNodeDidHijackTargetNotification, node.get(),
                         [this](const Notification &) { ++hijacked; });
        graph.start();
        ASSERT_TRUE(node->started());
    }

    /// Waits until `frequency` shows in the capture from `from` on (frames), with 20000 frames
    /// after its onset; answers the onset, counted from `from`, or -1. A monitor stream of one
    /// stream starts delivering only after the server's first block (about a second on a null
    /// sink): wait for the tone rather than for a fixed time.
    int64_t waitForTone(double frequency, size_t from = 0)
    {
        int64_t onset = -1;
        testenv::waitUntil([&] {
            const auto all = capture.samples();
            if (all.size() / 2 <= from)
                return false;
            const std::vector<float> part(all.begin() + 2 * from, all.end());
            onset = tones::toneOnset(part, 2, 0, frequency, graph.sampleRate(), -20);
            return onset >= 0 && size_t(onset) + 20000 < part.size() / 2;
        }, std::chrono::seconds(8));
        return onset;
    }

    double level(const std::vector<float> &samples, size_t from, double frequency)
    {
        return tones::channelLevelDb(samples, 2, 0, from, 16384, frequency, graph.sampleRate());
    }

    QString sink; // where the applications play
    LMAudioGraph graph;
    std::shared_ptr<LMKApplicationSourceNode> node = LMKApplicationSource::applicationSourceNode();
    Capture capture;
    NotificationObserver observer;
    int hijacked = 0;
};

TEST_F(ApplicationCaptureTest, CapturesOneProcessWhileAnotherPlaysADifferentTone)
{
    Player target(sink, 1000);
    Player other(sink, 3000);
    node->setTargetProcess(target.processId());
    startCapturing();
    const int64_t onset = waitForTone(1000);
    ASSERT_GE(onset, 0) << "the target's tone was not captured";
    graph.stop();
    EXPECT_EQ(node->targetPID(), target.processId());
    EXPECT_TRUE(testenv::waitUntil([&] { return hijacked == 1; }));
    const auto samples = capture.samples();
    EXPECT_GT(level(samples, onset + 1024, 1000), -10.0);
    EXPECT_LT(level(samples, onset + 1024, 3000), -60.0) << "the other application's tone was captured";
}

TEST_F(ApplicationCaptureTest, FollowsTheStreamsOfADesktopEntryAsTheyComeAndGo)
{
    const QString entry = desktopEntry(QStringLiteral("zz-tone-a"), QStringLiteral("Tone A"), QStringLiteral("/usr/bin/paplay"));
    auto application = FNApplicationReference::applicationReferenceWithPath(entry);
    ASSERT_TRUE(application);
    ASSERT_EQ(application->bundleID(), QStringLiteral("zz-tone-a"));
    Player other(sink, 3000, 30, {QStringLiteral("--property=application.id=zz-tone-b")});
    auto first = std::make_unique<Player>(sink, 1000, 30, QStringList{QStringLiteral("--property=application.id=zz-tone-a")});
    node->setTargetApplication(application);
    startCapturing();
    ASSERT_TRUE(testenv::waitUntil([&] { return node->capturedStreams().size() == 1; }));
    const int64_t onset = waitForTone(1000);
    ASSERT_GE(onset, 0) << "the application's tone was not captured";
    auto samples = capture.samples();
    EXPECT_LT(level(samples, onset + 1024, 3000), -60.0);
    const size_t firstPart = samples.size() / 2;

    first.reset(); // its stream goes ...
    ASSERT_TRUE(testenv::waitUntil([&] { return node->capturedStreams().empty(); }));
    Player second(sink, 1500, 30, {QStringLiteral("--property=application.id=zz-tone-a")}); // ... a new one comes
    ASSERT_TRUE(testenv::waitUntil([&] { return node->capturedStreams().size() == 1; }));
    const int64_t secondOnset = waitForTone(1500, firstPart);
    ASSERT_GE(secondOnset, 0) << "the application's new stream was not followed";
    graph.stop();
    samples = capture.samples();
    const std::vector<float> later(samples.begin() + 2 * firstPart, samples.end());
    EXPECT_GT(level(later, secondOnset + 1024, 1500), -10.0);
    EXPECT_LT(level(later, secondOnset + 1024, 3000), -60.0);
    EXPECT_LT(level(later, secondOnset + 1024, 1000), -60.0); // the first stream is gone
    EXPECT_EQ(hijacked, 1);
}

TEST_F(ApplicationCaptureTest, LaunchesAnApplicationThatIsNotRunning)
{
    // A program of its own: a plain /bin/sleep may well be running already (any shell script
    // waiting), and then the node rightly takes the application as running and launches nothing.
    const QString program = testenv::tempDir() + QStringLiteral("/zz-sleeper-app");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    const QString entry = desktopEntry(QStringLiteral("zz-sleeper"), QStringLiteral("Sleeper"), program + QStringLiteral(" 30"));
    node->setTargetApplication(FNApplicationReference::applicationReferenceWithPath(entry));
    node->setActivateOnLaunch(true);
    startCapturing();
    const qint64 pid = node->targetPID();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(),
              QFileInfo(program).canonicalFilePath());
    graph.stop();
    ::kill(pid_t(pid), SIGTERM); // the node started it for us: end it by its id
}

} // namespace
