// The program itself on a desktop without a tray: it starts, says once that it has no place in
// the tray, and keeps answering its other entry point, the session bus: a second launch activates
// the first and ends at once. A request to end quits as the menu does.

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace std::chrono_literals;

namespace {

class Program
{
public:
    explicit Program(const QString &configHome)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("ZIZARID_DEBUG", "Application");
        environment.insert("XDG_CONFIG_HOME", configHome);
        process.setProcessEnvironment(environment);
    }
    ~Program() { testenv::stopProcess(process); }

    void start() { process.start(testenv::binaryDir() + "/bin/zizarid", {}); }
    bool waitFor(const QByteArray &text, std::chrono::milliseconds timeout = 30s)
    {
        return testenv::waitUntil([&] {
            process.waitForReadyRead(20);
            err += process.readAllStandardError();
            return err.contains(text);
        }, timeout);
    }

    QProcess process;
    QByteArray err;
};

const QByteArray kNoTray = "Zizarid could not be added to the menu bar.";

} // namespace

TEST(Program, WithoutATrayItSaysSoOnceAndASecondLaunchActivatesIt)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QString config = testenv::tempDir();
    Program first(config);
    first.start();
    ASSERT_TRUE(first.process.waitForStarted());
    ASSERT_TRUE(first.waitFor(kNoTray)) << first.err.toStdString();

    Program second(config);
    second.start();
    ASSERT_TRUE(second.process.waitForFinished(30000)) << "a second launch ends by itself";
    second.err += second.process.readAllStandardError();
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.err.toStdString();
    EXPECT_FALSE(second.err.contains(kNoTray)) << "the second launch never got as far as the tray";
    EXPECT_TRUE(first.waitFor("Activated by another launch")) << first.err.toStdString();
    EXPECT_TRUE(first.waitFor("The speaker window is brought to the front")) << first.err.toStdString();

    first.process.terminate();
    ASSERT_TRUE(first.process.waitForFinished(30000));
    first.err += first.process.readAllStandardError();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(first.err.count(kNoTray), 1) << first.err.toStdString();

    // The bus name went with it: the next launch is the first one again.
    Program third(config);
    third.start();
    EXPECT_TRUE(third.waitFor(kNoTray)) << third.err.toStdString();
}
