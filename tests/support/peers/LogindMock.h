#pragma once
// logind as python3-dbusmock's template plays it, on the test environment's private system bus:
// started and stopped by the test, asked which inhibitors this process holds, and made to
// announce sleep and wake. What it announces reaches every program on that bus, those of other
// tests too: its tests run in an environment of their own (zz_add_test's ALONE). Header only: its
// users link Qt DBus themselves.

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <chrono>
#include <vector>

namespace peers {

struct InhibitorEntry {
    QString what, who, why, mode;
};

/// It hands out inhibitors as pipes and lists them until their holder closes its end.
class LogindMock
{
public:
    ~LogindMock() { stop(); }

    bool start()
    {
        testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
        // Debian's own interpreter: dbusmock is a Debian package.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind"});
        if (!m_process.waitForStarted(5000))
            return false;
        return testenv::waitUntil([] {
            return QDBusConnection::systemBus().interface()->isServiceRegistered("org.freedesktop.login1").value();
        }, std::chrono::seconds(10));
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        testenv::stopProcess(m_process);
        testenv::waitUntil([] {
            return !QDBusConnection::systemBus().interface()->isServiceRegistered("org.freedesktop.login1").value();
        }, std::chrono::seconds(5));
    }

    // The inhibitors this test process holds.
    std::vector<InhibitorEntry> inhibitors() const
    {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                          "org.freedesktop.login1.Manager", "ListInhibitors");
        const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
        std::vector<InhibitorEntry> result;
        // A failed call must not read as "nothing held": tests wait for the list to be empty.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "ListInhibitors failed: " << reply.errorMessage().toStdString();
            return result;
        }
        const QDBusArgument arg = reply.arguments().first().value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            InhibitorEntry e;
            uint uid = 0, pid = 0;
            arg.beginStructure();
            arg >> e.what >> e.who >> e.why >> e.mode >> uid >> pid;
            arg.endStructure();
            if (e.who == QCoreApplication::applicationName())
                result.push_back(e);
        }
        arg.endArray();
        return result;
    }

    bool holds(const QString &what, const QString &mode) const
    {
        for (const InhibitorEntry &e : inhibitors()) {
            if (e.what == what && e.mode == mode)
                return true;
        }
        return false;
    }

    bool emitPrepareForSleep(bool start)
    {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                          "org.freedesktop.DBus.Mock", "EmitSignal");
        call << QString("org.freedesktop.login1.Manager") << QString("PrepareForSleep") << QString("b")
             << QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))});
        return QDBusConnection::systemBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

private:
    QProcess m_process;
};

} // namespace peers
