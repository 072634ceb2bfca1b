// The DACP manager inside the receiving application's controller, against the sending
// application's remote-control unit in the test environment: a session from a sender makes the
// link to that sender's DACP server, found by DNS-SD under "iTunes_Ctrl_" and the session's
// DACP-ID, and the controller's commands arrive there with the session's Active-Remote. A service
// under the sender's name on another host never gets a connection, and a server that does not
// answer loses the link when the reply time runs out.

#include "DACPSender.h"
#include "DACPTestSupport.h"
#include "LoopbackController.h"
#include "dacp/SVSDACPConnectionDelegate.h"
#include "dacp/SVSDACPManager.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/remote/SVSDACPTransmitter.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace dacptest;

namespace {

class DACPManagerTest : public LoopbackController
{
protected:
    void SetUp() override
    {
        LoopbackController::SetUp();
        if (HasFatalFailure())
            return;
        dacp = std::make_shared<SVSDACPManager>([this] { return controller ? controller->currentConnection() : nullptr; });
        launch(dacp, 7460);
        if (HasFatalFailure())
            return;
        changes = NotificationCenter::defaultCenter().addObserver(
            SVSDACPManagerConnectionDidChangeNotification, static_cast<SVSDACPManagerInterface *>(dacp.get()),
            [this](const Notification &) { ++changeCount; });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(changes);
        LoopbackController::TearDown();
        dacp.reset();
        unit.reset();
    }

    int serverPort() const { return controller->server()->port(); }
    void startSendersUnit(const QString &dacpID, const QString &activeRemote)
    {
        unit = std::make_unique<SendersDACPServer>(dacpID, activeRemote);
        ASSERT_TRUE(unit->isRunning());
    }

    std::shared_ptr<SVSDACPManager> dacp;
    std::unique_ptr<SendersDACPServer> unit;
    NotificationCenter::Token changes = 0;
    int changeCount = 0;
};

} // namespace

// A session whose sender publishes its DACP server after the session began: the resolution makes
// the link (one change), the controller's transport commands and every command of the table reach
// the sender with the session's Active-Remote, binding the same session again keeps the link, and
// the sender's service going away drops it (a second change).
TEST_F(DACPManagerTest, TheSessionsSenderIsFoundAndEveryCommandReachesIt)
{
    const QString dacpID = uniqueDACPID();
    const QString activeRemote = QStringLiteral("3141592653");
    dacp->sendCommand(SVSDACPCommandPlayPause); // no link: nothing, no crash

    DACPSender sender(serverPort(), dacpID, activeRemote);
    ASSERT_TRUE(sender.announced());
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateReceiving; }, 10s));
    EXPECT_FALSE(dacp->hasConnection());

    startSendersUnit(dacpID, activeRemote);
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->hasConnection(); }, 15s)) << "the sender's service was not taken";
    EXPECT_EQ(changeCount, 1);
    EXPECT_EQ(dacp->connectionDelegate()->service()->name(), "iTunes_Ctrl_" + dacpID);
    EXPECT_EQ(dacp->connectionDelegate()->activeRemoteID(), activeRemote);
    EXPECT_EQ(dacp->humanReadablePeerName(), controller->currentConnection()->humanReadablePeerName());

    // The controller's commands, as the hot keys and the window send them.
    for (const QString &command : {SVDodovevazuPlayPause, SVDodovevazuNextTrack, SVDodovevazuPreviousTrack}) {
        const qsizetype before = unit->arrived.size();
        controller->remoteControlCommand(command);
        ASSERT_TRUE(testenv::waitUntil([&] { return unit->arrived.size() == before + 1; }, 10s)) << qPrintable(command);
    }
    EXPECT_EQ(unit->arrived, (QStringList{"playpause", "nextitem", "previtem"}));

    unit->arrived.clear();
    for (int command = 1; command <= 12; ++command) {
        dacp->sendCommand(command);
        ASSERT_TRUE(testenv::waitUntil([&] { return unit->arrived.size() == command; }, 10s)) << command;
    }
    EXPECT_EQ(unit->arrived, (QStringList{"stop", "playpause", "previtem", "nextitem", "beginrew", "beginff", "playresume",
                                    "pause", "volumeup", "volumedown", "mutetoggle", "shufflesongs"}));
    dacp->sendCommand(0);
    dacp->sendCommand(13);

    // The same session again: the link stays, nothing is announced.
    SVSDACPConnectionDelegate *const link = dacp->connectionDelegate();
    dacp->loadDACPForConnection(controller->currentConnection());
    EXPECT_EQ(dacp->connectionDelegate(), link);
    EXPECT_EQ(changeCount, 1);
    EXPECT_TRUE(dacp->hasConnection()) << "a command outside the table or a reply ended the link";

    unit->setEnabled(false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !dacp->hasConnection(); }, 15s));
    EXPECT_EQ(changeCount, 2);
    controller->remoteControlCommand(SVDodovevazuPlayPause); // no link: stays home
}

// A session without a DACP-ID or Active-Remote never gets a link, even with a sender's DACP
// server on the network; one with them binds to a server published before it began, without a
// change being announced.
TEST_F(DACPManagerTest, ASessionWithoutIdentifiersGetsNoLinkAndAKnownServiceIsBound)
{
    const QString dacpID = uniqueDACPID();
    const QString activeRemote = QStringLiteral("1618033988");
    startSendersUnit(dacpID, activeRemote);
    // Time for the browser to find and resolve it before any session.
    testenv::waitUntil([] { return false; }, 2s);
    {
        DACPSender anonymous(serverPort(), QString(), QString());
        ASSERT_TRUE(anonymous.announced());
        ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateReceiving; }, 10s));
        testenv::waitUntil([] { return false; }, 1s);
        EXPECT_FALSE(dacp->hasConnection());
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateIdle; }, 10s));

    DACPSender sender(serverPort(), dacpID, activeRemote);
    ASSERT_TRUE(sender.announced());
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->hasConnection(); }, 10s));
    controller->remoteControlCommand(SVDodovevazuPlayPause);
    ASSERT_TRUE(testenv::waitUntil([&] { return unit->arrived == QStringList{"playpause"}; }, 10s)) << qPrintable(unit->arrived.join(','));
}

// A service under the session's DACP name whose host is not the session's (127.0.0.2 while the
// session comes from 127.0.0.1) gets no connection, so never the Active-Remote. A server on the
// session's host under another host name gets the request on its address ("Host" and the request
// line carry the address, not the name the network gave); a 2xx answer keeps the link, another
// status ends it, and so does no answer within the reply time.
TEST_F(DACPManagerTest, AnotherHostIsRefusedAndASilentServerLosesTheLink)
{
    dacp->setReplyTimeout(1.0);
    const QString dacpID = uniqueDACPID();
    const QString activeRemote = QStringLiteral("2718281828");
    RecordingListener other("127.0.0.2");
    OtherHostPublication elsewhere(QStringLiteral("zz-elsewhere-%1.local").arg(::getpid()), QStringLiteral("127.0.0.2"),
                                   "iTunes_Ctrl_" + dacpID, other.port());
    {
        DACPSender sender(serverPort(), dacpID, activeRemote);
        ASSERT_TRUE(sender.announced());
        ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateReceiving; }, 10s));
        // Long enough for the publication to be found and resolved.
        testenv::waitUntil([] { return false; }, 4s);
        EXPECT_FALSE(dacp->hasConnection());
        controller->remoteControlCommand(SVDodovevazuPlayPause);
        testenv::waitUntil([] { return false; }, 500ms);
        EXPECT_EQ(other.clientCount(), 0u);
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateIdle; }, 10s));

    const QString silentID = uniqueDACPID() + "5";
    RecordingListener silent("127.0.0.1");
    const QString silentHost = QStringLiteral("zz-silent-%1.local").arg(::getpid());
    OtherHostPublication here(silentHost, QStringLiteral("127.0.0.1"), "iTunes_Ctrl_" + silentID, silent.port());
    DACPSender sender(serverPort(), silentID, activeRemote);
    ASSERT_TRUE(sender.announced());
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->hasConnection(); }, 15s));
    const int changesBefore = changeCount;
    dacp->sendCommand(SVSDACPCommandNextItem);
    ASSERT_TRUE(testenv::waitUntil([&] { return silent.received().contains("\r\n\r\n"); }, 10s));
    const QByteArray request = silent.received();
    EXPECT_TRUE(request.startsWith("GET /ctrl-int/1/nextitem HTTP/1.1\r\n")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(silent.port()) + "\r\n")) << request.constData();
    EXPECT_FALSE(request.contains(silentHost.toLatin1())) << request.constData();
    EXPECT_TRUE(request.contains("\r\nActive-Remote: " + activeRemote.toLatin1() + "\r\n")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nDACP-ID: " + silentID.toLatin1() + "\r\n")) << request.constData();

    // A 2xx answer keeps the link past the reply time.
    silent.clearReceived();
    silent.answer("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    testenv::waitUntil([] { return false; }, 1500ms);
    EXPECT_TRUE(dacp->hasConnection()) << "an answer in time ended the link";

    // Another status ends it at once.
    dacp->sendCommand(SVSDACPCommandPlayPause);
    ASSERT_TRUE(testenv::waitUntil([&] { return silent.received().contains("\r\n\r\n"); }, 10s));
    silent.answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(testenv::waitUntil([&] { return !dacp->hasConnection(); }, 500ms)) << "an error answer kept the link";
    EXPECT_EQ(changeCount, changesBefore + 1);

    // Bound again, the service is known: no answer at all ends the link after the reply time.
    dacp->loadDACPForConnection(controller->currentConnection());
    ASSERT_TRUE(dacp->hasConnection());
    dacp->sendCommand(SVSDACPTransmitter::kCommandPause);
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_TRUE(dacp->hasConnection()) << "gone before the reply time";
    ASSERT_TRUE(testenv::waitUntil([&] { return !dacp->hasConnection(); }, 10s)) << "no answer, and the link stayed";
    EXPECT_EQ(changeCount, changesBefore + 2);
}
