// The receiving side's own client stays linked to the running program while 64 addresses keep
// clients there that only keep themselves alive (a subscription, then "{}" once a second, back at
// once when closed) and newcomers from other addresses come four a second. The attackers and the
// newcomers are the hostile client's, written from the wire format alone; the linked client is
// the receiver engine's sender manager, as the receiving application uses it.
// Built twice: a short run for every suite, and a minute (ZZ_CHURN_SECONDS) under the label slow.

#include "DodovevazuServerTestSupport.h"
#include "ScriptingTestProgram.h"

#include "dezovurodarazar/remote/SVSZizaridManager.h"

#include <QTimer>

#include <iostream>

#include <gtest/gtest.h>

#ifndef ZZ_CHURN_SECONDS
#define ZZ_CHURN_SECONDS 15
#define ZZ_CHURN_TEST ALinkedClientStaysLinkedBesideAddressesThatOnlyKeepThemselvesAlive
#else
#define ZZ_CHURN_TEST ALinkedClientStaysLinkedForAMinuteBesideAddressesThatOnlyKeepThemselvesAlive
#endif

using namespace apptest;

namespace {

class DodovevazuChurn : public ScriptingEndToEnd
{
};

} // namespace

TEST_F(DodovevazuChurn, ZZ_CHURN_TEST)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    SVSZizaridManager manager;
    manager.start();
    // As the receiving application does: the one sender there is, chosen again whenever its link
    // closed and the manager lists it again.
    const auto linked = [&] { return manager.currentZizarid() && manager.currentZizarid()->isCWRReady(); };
    const auto choose = [&] {
        if (manager.currentZizarid())
            return;
        const auto senders = manager.zizaridsIncludingClosed(false);
        if (!senders.isEmpty())
            manager.selectZizarid(senders.first());
    };
    ASSERT_TRUE(testenv::waitUntil([&] {
        choose();
        return linked();
    }, 30s)) << "the client did not link to the program";

    // The part of the time it is linked, sampled on the loop the client runs on.
    QElapsedTimer measured;
    qint64 linkedMs = 0;
    qint64 lastSample = 0;
    bool measuring = false;
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const qint64 now = measured.elapsed();
        if (measuring && linked())
            linkedMs += now - lastSample;
        lastSample = now;
        choose();
    });
    double fraction = -1;
    const QString output = dodovevazu_server_test::runPeerScript(
        QStringLiteral("dodovevazu_hostile_client.py"),
        {"--pid", QString::number(app.processId()), "--case", "churn", "--churn-seconds", QString::number(ZZ_CHURN_SECONDS)},
        QStringLiteral("CTL "),
        [&](const QString &command) {
            if (command == "linked-start") {
                measured.start();
                lastSample = 0;
                linkedMs = 0;
                measuring = true;
                sampler.start();
                return QStringLiteral("STARTED");
            }
            if (command == "linked-fraction") {
                sampler.stop();
                const qint64 now = measured.elapsed();
                if (linked())
                    linkedMs += now - lastSample;
                measuring = false;
                fraction = now > 0 ? double(linkedMs) / double(now) : 0;
                return QString::number(fraction, 'f', 4);
            }
            return QStringLiteral("NOT ") + command;
        },
        ZZ_CHURN_SECONDS + 120);
    EXPECT_GE(fraction, 0.95) << output.toStdString();
    EXPECT_TRUE(output.contains("PASS churn: every newcomer is served")) << output.toStdString();
    // The linked part, the attackers' connections and the newcomers' times, for the log.
    std::cout << output.toStdString();
    manager.stop();
}
