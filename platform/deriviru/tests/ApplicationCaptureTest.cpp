// Capture of one application against the test environment's sound server.

#include "deriviru/LMKApplicationCatalog.h"
#include "deriviru/LMKApplicationSourceNode.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "foundation/NotificationCenter.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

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

// The applications the source menu lists as running, from the sound server's streams and this
// user's processes, against entries of the test's own only; each one listed as playing is the one
// capture takes when it is chosen: known by its id, by its name, or by its program.
TEST_F(ApplicationCaptureTest, ApplicationsListedAsPlayingAreTheOnesCapturedWhenChosen)
{
    std::vector<std::pair<const char *, QByteArray>> saved;
    for (const char *name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"})
        saved.emplace_back(name, qgetenv(name));
    const QString root = testenv::tempDir();
    qputenv("XDG_DATA_HOME", (root + "/home").toUtf8());
    qputenv("XDG_DATA_DIRS", (root + "/none").toUtf8());
    struct Restore {
        std::vector<std::pair<const char *, QByteArray>> &saved;
        ~Restore()
        {
            for (const auto &[name, value] : saved)
                qputenv(name, value);
        }
    } restore{saved};
    const auto copy = [&](const QString &from, const QString &name) {
        const QString path = root + "/" + name;
        EXPECT_TRUE(QFile::copy(from, path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        return path;
    };
    // Each application a copy of the player of its own (the name still says "play", so it plays
    // files), and one a copy of sleep.
    const QString idPlayer = copy(QStringLiteral("/usr/bin/paplay"), QStringLiteral("zz-idplay"));
    const QString namedPlayer = copy(QStringLiteral("/usr/bin/paplay"), QStringLiteral("zz-nameplay"));
    const QString copiedPlayer = copy(QStringLiteral("/usr/bin/paplay"), QStringLiteral("zz-copyplay"));
    const QString sleeper = copy(QStringLiteral("/bin/sleep"), QStringLiteral("zz-idle"));
    desktopEntry(QStringLiteral("zz-by-id"), QStringLiteral("Tone By Id"), idPlayer);
    desktopEntry(QStringLiteral("zz-named"), QStringLiteral("Named Tone"), namedPlayer);
    desktopEntry(QStringLiteral("zz-copy"), QStringLiteral("Copied Player"), copiedPlayer);
    desktopEntry(QStringLiteral("zz-idle"), QStringLiteral("Idle Program"), sleeper + QStringLiteral(" %U"));

    // Streams that give an id, a name, or nothing that names an entry; one of an unknown id.
    QProcess players[4];
    const std::tuple<QString, QString, double> played[] = {
        {idPlayer, QStringLiteral("--property=application.id=zz-by-id"), 500},
        {namedPlayer, QStringLiteral("--property=application.name=Named Tone"), 1000},
        {copiedPlayer, QStringLiteral("--property=application.name=zz copy"), 2000},
        {QStringLiteral("paplay"), QStringLiteral("--property=application.id=zz-nobody"), 3000},
    };
    for (size_t i = 0; i < 4; ++i) {
        const auto &[program, property, frequency] = played[i];
        players[i].start(program, {QStringLiteral("--latency-msec=500"), QStringLiteral("--device=%1").arg(sink), property,
                                   toneFile(frequency, 30)});
        ASSERT_TRUE(players[i].waitForStarted());
    }
    QProcess idle;
    idle.start(sleeper, {QStringLiteral("60")});
    ASSERT_TRUE(idle.waitForStarted());

    const auto listed = [] {
        QStringList lines;
        for (const auto &running : LMKApplicationCatalog::shared().runningApplications())
            lines << running.application->displayName() + (running.playing ? " (playing)" : "");
        return lines;
    };
    // Playing first, each group by name; the stream that names no known application is not there.
    const QStringList expected{"Copied Player (playing)", "Named Tone (playing)", "Tone By Id (playing)", "Idle Program"};
    EXPECT_TRUE(testenv::waitUntil([&] { return listed() == expected; }, std::chrono::seconds(10)))
        << listed().join(", ").toStdString();

    // Chosen one after the other while capture runs (a new choice restarts the node).
    const std::pair<QString, double> chosen[] = {{"Tone By Id", 500}, {"Named Tone", 1000}, {"Copied Player", 2000}};
    bool started = false;
    for (const auto &[name, frequency] : chosen) {
        SCOPED_TRACE(name.toStdString());
        std::shared_ptr<FNApplicationReference> application;
        for (const auto &running : LMKApplicationCatalog::shared().runningApplications())
            if (running.application->displayName() == name)
                application = running.application;
        ASSERT_NE(application, nullptr);
        const size_t from = capture.samples().size() / 2;
        node->setTargetApplication(application);
        if (!std::exchange(started, true))
            startCapturing();
        const int64_t onset = waitForTone(frequency, from);
        ASSERT_GE(onset, 0) << "the chosen application's tone was not captured";
        const auto all = capture.samples();
        const std::vector<float> part(all.begin() + 2 * from, all.end());
        for (double other : {500.0, 1000.0, 2000.0, 3000.0})
            if (other != frequency)
                EXPECT_LT(level(part, onset + 4096, other), -60.0) << other << " Hz was captured too";
    }
    graph.stop();
    for (QProcess &player : players)
        testenv::stopProcess(player);
    testenv::stopProcess(idle);
}

} // namespace
