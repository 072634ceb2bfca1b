// A keychain without a Secret Service fails at once, and one whose Secret Service never answers
// fails after its time-out instead of hanging.

#include "TestEnv.h"

#include "keychain/Keychain.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

using namespace std::chrono_literals;

namespace {

// A session bus of the test's own, without a Secret Service until the test puts one there.
class PrivateSessionBus : public testing::Test
{
protected:
    // Runs once for the suite, so both tests share one bus daemon.
    static void SetUpTestSuite()
    {
        const QString dir = testenv::tempDir();
        const QString path = dir + "/bus";
        // No service directories: nothing is activated on demand (the standard session setup
        // would start a keyring daemon).
        QFile config(dir + "/session.conf");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                         .arg(path)
                         .toUtf8());
        // The daemon is another process and reads the file from disk, so the buffered text has to
        // be written out before it starts.
        config.close();
        s_bus = new QProcess;
        // With --nofork the daemon stays the direct child of this QProcess, which can therefore
        // stop it later.
        s_bus->start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--nopidfile"});
        ASSERT_TRUE(s_bus->waitForStarted());
        // A started process is not yet a listening one; the socket's file shows that the daemon
        // has come as far as binding its address.
        ASSERT_TRUE(testenv::waitUntil([&] { return QFile::exists(path); }, 5s));
        s_address = "unix:path=" + path;
        // Before anything in this process has used the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", s_address.toUtf8());
    }

    static void TearDownTestSuite()
    {
        // The daemon is stopped before its QProcess is deleted, as that object is the handle to
        // it.
        testenv::stopProcess(*s_bus);
        delete s_bus;
        s_bus = nullptr;
    }

    // Static because the suite's set-up and tear-down are static; the address is kept for tests
    // that open a connection of their own.
    static QProcess *s_bus;
    static QString s_address;
};

QProcess *PrivateSessionBus::s_bus = nullptr;
QString PrivateSessionBus::s_address;

} // namespace

// Makes one reading and one writing call. Together they must take under 3000 ms, less than a
// single default time-out of 5000 ms, so neither can have waited its time-out out.
TEST_F(PrivateSessionBus, WithoutASecretServiceEveryCallFailsClearly)
{
    Keychain keychain;
    QElapsedTimer clock;
    clock.start();
    Error error;
    EXPECT_EQ(keychain.findGenericPassword("zz-service", "acct", &error), std::nullopt);
    EXPECT_TRUE(error.is(NSOSStatusErrorDomain, errSecNotAvailable)) << error.debugDescription().toStdString();
    const ErrorOr added = keychain.addGenericPassword({"zz-service", "acct", "d"}, "L", "pw");
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->is(NSOSStatusErrorDomain, errSecNotAvailable)) << added->debugDescription().toStdString();
    EXPECT_LT(clock.elapsed(), 3000) << "an absent service is known at once, not after the time-out";
}

TEST_F(PrivateSessionBus, ASecretServiceThatNeverAnswersIsGivenUpAfterTheTimeout)
{
    // dbusmock plays a Secret Service whose every session request hangs.
    QProcess mock;
    // Lets the mock's error output appear among the test's own, where a failed start can be read.
    mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock.start("/usr/bin/python3", {"-m", "dbusmock", "--session", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service"});
    ASSERT_TRUE(mock.waitForStarted());
    // A separately named connection for steering the mock, independent of the one the keychain
    // uses.
    QDBusConnection bus = QDBusConnection::connectToBus(s_address, "zz-mock-control");
    // The mock claims its bus name some time after its process has started; calls sent before that
    // would find no service.
    ASSERT_TRUE(testenv::waitUntil([&] {
        return bus.interface()->isServiceRegistered("org.freedesktop.secrets").value();
    }, 10s));
    QDBusMessage add = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                     "org.freedesktop.DBus.Mock", "AddMethod");
    // The arguments are interface, method, input signature, output signature and the Python body.
    // OpenSession takes a string and a variant and returns a variant and an object path; sleeping
    // sixty seconds outlasts both attempts below.
    add << QString("org.freedesktop.Secret.Service") << QString("OpenSession") << QString("sv") << QString("vo")
        << QString("import time; time.sleep(60)");
    ASSERT_EQ(bus.call(add).type(), QDBusMessage::ReplyMessage);

    Keychain keychain(700ms);
    // The second attempt shows that a call given up before does not spoil the next: it too must
    // wait and report ETIMEDOUT.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QElapsedTimer clock;
        clock.start();
        Error error;
        EXPECT_EQ(keychain.findGenericPassword("zz-service", "acct", &error), std::nullopt);
        EXPECT_TRUE(error.is(NSPOSIXErrorDomain, ETIMEDOUT)) << error.debugDescription().toStdString();
        // The lower bound shows that the call really waited, with 50 ms of slack below the 700 ms
        // time-out for coarse timers.
        EXPECT_GE(clock.elapsed(), 650);
        EXPECT_LT(clock.elapsed(), 2500) << "attempt " << attempt;
    }
    // Killed outright, since the mock may still be in its sleep, then waited for so that the
    // process is gone before its QProcess is destroyed.
    mock.kill();
    mock.waitForFinished();
    QDBusConnection::disconnectFromBus("zz-mock-control");
}
