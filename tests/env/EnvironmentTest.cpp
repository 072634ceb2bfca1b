// Each service of the test environment works from inside it.

#include "TestEnv.h"
#include "peers/ShairportReceiver.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <libsecret/secret.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(TestEnvironment, ExportsItsServices)
{
    for (const char *name : {"ZZ_TESTENV_RUN", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS",
                             "PULSE_SERVER", "ZZ_TESTENV_SINK", "ZZ_TESTENV_SINK2", "XDG_RUNTIME_DIR",
                             "XDG_CONFIG_HOME", "HOME"})
        testenv::require(name);
    // The configuration folder is the environment's own, never the user's.
    EXPECT_TRUE(qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(qEnvironmentVariable("ZZ_TESTENV_RUN")));
}

TEST(TestEnvironment, BusesAnswerAndAvahiIsOnTheSystemBus)
{
    QDBusConnection system = QDBusConnection::systemBus();
    ASSERT_TRUE(system.isConnected()) << system.lastError().message().toStdString();
    EXPECT_TRUE(system.interface()->isServiceRegistered("org.freedesktop.Avahi").value());

    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected()) << session.lastError().message().toStdString();
    EXPECT_TRUE(session.interface()->isServiceRegistered("org.freedesktop.secrets").value());
}

TEST(TestEnvironment, AvahiPublishIsBrowsedAndResolvedOnLoopback)
{
    const QString name = "ZZSelfTest-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    QProcess publisher;
    publisher.start("avahi-publish", {"-s", name, "_zzselftest._tcp", "7123", "k=v", "flag"});
    ASSERT_TRUE(publisher.waitForStarted());

    QByteArray line;
    const bool found = testenv::waitUntil([&] {
        auto result = testenv::run("avahi-browse", {"-rtp", "_zzselftest._tcp"}, 10s);
        for (const QByteArray &l : result.out.split('\n')) {
            if (l.startsWith("=;") && l.contains(name.toUtf8())) {
                line = l;
                return true;
            }
        }
        return false;
    }, 15s);
    publisher.kill();
    publisher.waitForFinished();

    ASSERT_TRUE(found) << "the published service was never resolved";
    const QList<QByteArray> fields = line.split(';');
    ASSERT_GE(fields.size(), 10);
    EXPECT_EQ(fields[1], "lo");
    EXPECT_EQ(fields[7], "127.0.0.1");
    EXPECT_EQ(fields[8], "7123");
    EXPECT_TRUE(fields[9].contains("\"k=v\"")) << fields[9].toStdString();
    EXPECT_TRUE(fields[9].contains("\"flag\"")) << fields[9].toStdString();
}

namespace {

// Power of one frequency in a mono signal (Goertzel).
double goertzelPower(const std::vector<double> &x, double frequency, double rate)
{
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(x.size() * x.size());
}

} // namespace

TEST(TestEnvironment, ToneIntoNullSinkIsRecordedFromItsMonitor)
{
    const QString sink = testenv::require("ZZ_TESTENV_SINK");
    const testenv::SoundServerTurn turn; // the audio tests play into this sink too
    ASSERT_TRUE(turn.held());
    const int rate = 44100;
    const QStringList format = {"--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=20"};

    QProcess recorder;
    recorder.start("parec", QStringList{"--device=" + sink + ".monitor"} + format);
    ASSERT_TRUE(recorder.waitForStarted());
    // The monitor of an idle null sink delivers silence: once some arrives, the recorder's stream
    // is up and hears the whole tone, however slowly a loaded machine connected it.
    QByteArray recorded;
    ASSERT_TRUE(testenv::waitUntil([&] {
        recorded += recorder.readAllStandardOutput();
        return !recorded.isEmpty();
    }, 20s)) << "the recorder delivered nothing";

    // 1.5 s of a 1 kHz tone at half scale.
    QByteArray tone;
    for (int i = 0; i < rate * 3 / 2; ++i) {
        const qint16 v = qint16(16384 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
        for (int ch = 0; ch < 2; ++ch)
            tone.append(reinterpret_cast<const char *>(&v), 2);
    }
    // A deep playback buffer: a player that runs dry under load leaves gaps in its own tone.
    QStringList playFormat = format;
    playFormat.last() = "--latency-msec=500";
    auto played = testenv::run("pacat", QStringList{"--playback", "--device=" + sink} + playFormat, 20s, tone);
    ASSERT_EQ(played.exitCode, 0) << played.err.toStdString();

    // Let the tail of the tone reach the recorder before stopping it.
    testenv::waitUntil([] { return false; }, 300ms);
    recorder.terminate();
    recorder.waitForFinished(3000);
    recorded += recorder.readAllStandardOutput();
    ASSERT_GT(recorded.size(), rate * 4 / 2) << "less than half a second was recorded";

    std::vector<double> left;
    const auto *samples = reinterpret_cast<const qint16 *>(recorded.constData());
    for (qsizetype i = 0; i + 1 < recorded.size() / 2; i += 2)
        left.push_back(samples[i] / 32768.0);
    const double at1k = goertzelPower(left, 1000, rate);
    const double at3k = goertzelPower(left, 3000, rate);
    EXPECT_GT(at1k, 0.005) << "the tone is missing from the monitor";
    EXPECT_GT(at1k, 1000 * at3k) << "the recording is not the tone";
}

namespace {

const SecretSchema *selfTestSchema()
{
    static const SecretSchema schema = {
        "org.zizarid.SelfTest", SECRET_SCHEMA_DONT_MATCH_NAME, // secret-tool stores under its own schema name
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

} // namespace

TEST(TestEnvironment, SecretServiceStoresAndReadsBack)
{
    const QByteArray account = QUuid::createUuid().toByteArray(QUuid::Id128);
    GError *error = nullptr;
    // Stored through libsecret, read back through libsecret and through secret-tool.
    ASSERT_TRUE(secret_password_store_sync(selfTestSchema(), SECRET_COLLECTION_DEFAULT, "self test",
                                           "s3cret", nullptr, &error,
                                           "service", "zz-selftest", "account", account.constData(), nullptr))
        << (error ? error->message : "");
    gchar *read = secret_password_lookup_sync(selfTestSchema(), nullptr, &error,
                                              "service", "zz-selftest", "account", account.constData(), nullptr);
    ASSERT_NE(read, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(read, "s3cret");
    secret_password_free(read);

    auto looked = testenv::run("secret-tool", {"lookup", "service", "zz-selftest", "account", QString(account)});
    EXPECT_EQ(looked.exitCode, 0);
    EXPECT_EQ(looked.out, "s3cret");

    // And the other way round.
    auto stored = testenv::run("secret-tool", {"store", "--label=other", "service", "zz-selftest", "account",
                                               QString(account) + "-2"}, 10s, "from-tool");
    ASSERT_EQ(stored.exitCode, 0) << stored.err.toStdString();
    const QByteArray account2 = account + "-2";
    read = secret_password_lookup_sync(selfTestSchema(), nullptr, &error,
                                       "service", "zz-selftest", "account", account2.constData(), nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, "from-tool");
    secret_password_free(read);
}

TEST(TestEnvironment, ShairportReceiverFixtureAdvertisesAndStops)
{
    peers::ShairportOptions options;
    options.name = "ZZ Fixture Check";
    options.port = 7150;
    options.udpPortBase = 7250;
    options.password = "pw";
    peers::ShairportReceiver receiver(options);
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    EXPECT_TRUE(receiver.serviceName().endsWith("@ZZ Fixture Check")) << receiver.serviceName().toStdString();
    const auto browse = testenv::run("avahi-browse", {"-rtp", "_raop._tcp"}, 10s);
    EXPECT_TRUE(browse.out.contains("\"pw=true\"")) << "a password receiver must say so in its TXT";
    receiver.stop();
    EXPECT_FALSE(receiver.isRunning());
}

// Starts this test program again to run only the disabled test `name`, its output and errors as
// one.
namespace {
void startDisabledTest(QProcess &child, const QString &name)
{
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=TestEnvironment.DISABLED_" + name});
}
} // namespace

// Started only by the test below: it hangs the way a deadlocked test does.
TEST(TestEnvironment, DISABLED_HangsUntilKilled)
{
    for (;;)
        QThread::sleep(1);
}

// A test program still running near its time-out prints every thread's stack before ctest kills
// it, so that a hang shows where it is.
TEST(TestEnvironment, AHangingTestPrintsItsStacksBeforeItsTimeout)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZZ_TEST_TIMEOUT", "20"); // the report comes after 10 s
    child.setProcessEnvironment(environment);
    startDisabledTest(child, QStringLiteral("HangsUntilKilled"));
    ASSERT_TRUE(child.waitForStarted());
    QByteArray output;
    testenv::waitUntil([&] {
        output += child.readAll();
        return output.contains("HangsUntilKilled_Test::TestBody");
    }, 60s);
    testenv::stopProcess(child);
    output += child.readAll();
    EXPECT_TRUE(output.contains("still running after 10 s")) << output.toStdString();
    EXPECT_TRUE(output.contains("HangsUntilKilled_Test::TestBody")) << "the hanging test's frame is not in the stacks\n"
                                                                     << output.toStdString();
}

// Started only by the test below: it crashes.
TEST(TestEnvironment, DISABLED_CrashesBySegmentationFault)
{
    ::raise(SIGSEGV);
}

// A test program that crashes says so and prints its threads' stacks, whatever else keeps its
// output open afterwards.
TEST(TestEnvironment, ACrashingTestPrintsItsStacks)
{
    QProcess child;
    startDisabledTest(child, QStringLiteral("CrashesBySegmentationFault"));
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer its own report, with the stack, stands in for ours.
    EXPECT_NE(child.exitCode(), 0);
    EXPECT_TRUE(output.contains("Sanitizer: SEGV")) << output.toStdString();
#else
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(output.contains("crashed by signal 11")) << output.toStdString();
    // The crashing thread's frames, down from the handler to where the fault came from.
    EXPECT_TRUE(output.contains("<signal handler called>")) << output.toStdString();
    EXPECT_TRUE(output.contains("raise")) << output.toStdString();
#endif
}

// Started only by the test below: it frees a block twice, the way a broken heap shows itself, in
// a program with a second thread (the allocator then takes its lock, and aborts while holding it).
TEST(TestEnvironment, DISABLED_FreesABlockTwice)
{
    std::thread([] { QThread::sleep(60); }).detach();
    void *volatile block = std::malloc(4096);
    void *volatile after = std::malloc(4096); // keeps the block off the heap's top
    std::free(block);
    std::free(block);
    std::free(after);
}

// A test program that aborts from inside the allocator still prints its stacks and ends: the
// report's fork must not wait for the lock the allocator died holding.
TEST(TestEnvironment, ACrashInsideTheAllocatorStillPrintsItsStacks)
{
    QProcess child;
    startDisabledTest(child, QStringLiteral("FreesABlockTwice"));
    ASSERT_TRUE(child.waitForStarted());
    const bool ended = child.waitForFinished(90000);
    if (!ended)
        testenv::stopProcess(child);
    const QByteArray output = child.readAll();
    ASSERT_TRUE(ended) << "still running after 90 s\n" << output.toStdString();
    EXPECT_FALSE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) << output.toStdString();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(output.contains("crashed by signal 6")) << output.toStdString();
    EXPECT_TRUE(output.contains("<signal handler called>")) << output.toStdString();
#endif
}
