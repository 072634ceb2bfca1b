// The controller's receive state, sender choice, metadata, volume and mute, with fakes of the
// sender manager, its clients, the DACP manager and the windows, and sessions that a test sender
// opens on the controller's real server over loopback (ANNOUNCE and SETUP make a session ready;
// closing the connection ends it).

#include "ControllerFakes.h"
#include "Glue/SVSAppController.h"
#include "SessionTestSupport.h"
#include "TestSender.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNErrorWindow.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using receivertest::connectToPort;
using receivertest::exchange;

namespace {

// Each test gets a fresh controller whose collaborators are fakes held both by the fixture and by
// the controller's environment. A test drives the controller by its methods, by posted
// notifications or by a peer on its port, then reads what the fakes recorded.
class ReceiveState : public ::testing::Test
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, so TearDown
    // has to cope with a controller that was not made yet.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the defaults are made below, so that whatever looks up the configuration
        // directory from here on finds this test's temporary one.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        // No sound server is needed: the sessions play nowhere, on a device list of files.
        LMKAudioDeviceCenter::setBackend(devices);
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.state"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("State Room"); });
        SVSAppController::Environment environment;
        // A plain pointer: the environment does not own the preferences, so they have to outlive
        // the controller.
        environment.preferences = prefs.get();
        environment.userInterface = ui;
        environment.zizaridManager = manager;
        environment.dacpManager = dacp;
        environment.output = SVSAudioOutputOptions::null();
        // Both delays are short to keep the tests quick. The checks that something does not happen
        // depend on them: one waits 700 ms to outlast the 0.3 of the delayed choice, so raising a
        // delay means raising that wait too.
        environment.stopDelay = 0.3;
        environment.selectZizaridDelay = 0.3;
        // The lambda writes into the fixture through this, so the controller may not outlive the
        // fixture. Announcements are kept in the order they come, which lets tests tell the first
        // from the last.
        environment.postDistributedNotification = [this](const QString &name, const QVariantMap &info) {
            EXPECT_EQ(name, QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying"));
            nowPlaying << info;
        };
        // The port is only a preference, so the tests ask the server for its port() instead of
        // relying on 7430.
        environment.configureServer = [](SVSServer &server) {
            server.setBindAddress(FNBindAddress::Loopback);
            server.setUsesSleepManager(false);
            server.setPreferredPort(7430);
        };
        controller = std::make_unique<SVSAppController>(environment);
        // The server is expected to run as soon as this returns; the check below does not wait.
        controller->applicationDidFinishWelcoming();
        ASSERT_TRUE(controller->server()->isStarted());
    }
    // The controller goes first, while the preferences, fakes and presenter it may still use are
    // alive. The presenter is set on the class and not on an object, so it would stay in place for
    // later tests if it were not taken out.
    void TearDown() override
    {
        controller.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    QString identifier() const { return controller->server()->longIdentifier(); }
    // Gives false when the limit passes first. It is for states reached through the network or a
    // delay; a state set by a direct call or a posted notification is compared at once, which also
    // proves that it changed within that call.
    bool waitForState(unsigned state, std::chrono::milliseconds limit = 10s)
    {
        return testenv::waitUntil([&] { return controller->state() == state; }, limit);
    }
    // The instance ties a network session to this client: a TestSender opened with the same
    // instance counts as the linked sender, one with another or an empty instance does not.
    // Selecting also stores the name as the last selected one.
    std::shared_ptr<FakeClient> browseAndLink(const QString &name, const QString &instance)
    {
        auto client = std::make_shared<FakeClient>(name, instance);
        manager->browse(client);
        controller->selectZizaridAndRemember(client);
        return client;
    }
    // Holds the titles of all alerts since SetUp, oldest first, so an alert from an earlier step
    // of the same test is still in the list.
    QStringList alerts() const
    {
        QStringList texts;
        for (const auto &p : presenter->presentations())
            texts << p.messageText;
        return texts;
    }

    // Declared first and so destroyed last: the directory outlasts the defaults and preferences
    // that are made after it.
    QTemporaryDir dir;
    std::shared_ptr<LMKFileAudioBackend> devices = std::make_shared<LMKFileAudioBackend>();
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<RecordingInterface> ui = std::make_shared<RecordingInterface>();
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<FakeDACP> dacp = std::make_shared<FakeDACP>();
    // One map for each announcement. An empty map means that nothing is playing, and fields
    // without a value are left out. Tests clear the list before a step to see only what that step
    // announces.
    QList<QVariantMap> nowPlaying;
    // Declared last, so that even without TearDown it would be destroyed before everything it was
    // given.
    std::unique_ptr<SVSAppController> controller;
};

// Goes once round the states: idle, requested, receiving, stopping and idle again. The request
// alone leads only to requested; it takes a real session from the peer to reach receiving.
TEST_F(ReceiveState, LinkedSenderIsAskedToSendAndToStopAndTheSessionEndsAfterTheDelay)
{
    auto sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-1"));
    EXPECT_EQ(prefs->lastSelectedZizarid(), QStringLiteral("Desk"));
    EXPECT_EQ(controller->receiveMenuItemState().title, QStringLiteral("Receive Audio"));
    EXPECT_TRUE(controller->receiveMenuItemState().enabled);

    controller->receiveButtonAction();
    EXPECT_EQ(controller->state(), SVSAppController::StateRequested);
    // Compares the whole list, so it also shows that linking by itself sent the client no request.
    EXPECT_EQ(sender->calls, QStringList{QStringLiteral("connect ") + identifier()});

    // The same instance as the linked client, which is why the controller keeps that client linked
    // when the session starts.
    TestSender peer(controller->server()->port(), "INSTANCE-1");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    ASSERT_TRUE(controller->currentConnection());
    EXPECT_EQ(manager->current, sender) << "a session of the linked sender keeps it linked";
    EXPECT_TRUE(dacp->loaded.contains(nullptr)) << "linking drops the DACP link";
    EXPECT_TRUE(ui->calls.contains(QStringLiteral("enableSpeakerEditing 0")));
    EXPECT_EQ(controller->receiveMenuItemState().title, QStringLiteral("Stop Audio"));

    controller->receiveButtonAction();
    EXPECT_EQ(controller->state(), SVSAppController::StateStopping);
    EXPECT_EQ(sender->calls.last(), QStringLiteral("disconnect ") + identifier());
    EXPECT_FALSE(controller->receiveMenuItemState().enabled);
    // The controller's stopping state and the session's own isStopping are two things: the first
    // begins with the button, the second only when the controller ends the session itself.
    EXPECT_FALSE(controller->currentConnection()->isStopping()) << "the sender gets its chance to stop first";

    // The sender does not stop: the controller does, after the delay.
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
    EXPECT_FALSE(controller->currentConnection());
    EXPECT_TRUE(ui->calls.contains(QStringLiteral("enableSpeakerEditing 1")));
}

TEST_F(ReceiveState, StopsAtOnceWhenTheSenderCannotBeAskedAndTheSenderStoppingEndsItToo)
{
    // The client's two answers apply only to linked rows. In the second row the client can be
    // asked but refuses, so the session is stopped within the button call; in the last row the
    // DACP link takes a stop command and the session runs on until the delay has passed.
    const struct
    {
        const char *what;
        bool linked, canReverse, disconnects, dacp;
        bool stopsAtOnce;
    } cases[] = {
        {"linked sender that cannot reverse-connect", true, false, true, false, true},
        {"linked sender refusing the disconnect request", true, true, false, false, true},
        {"no sender, no DACP link", false, false, false, false, true},
        {"DACP link: stop command, then the delay", false, false, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<FakeClient> sender;
        if (c.linked) {
            sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-2"));
            sender->canReverse = c.canReverse;
            sender->disconnectSucceeds = c.disconnects;
        }
        // Sets the field directly, so the controller is not told of a change; tests that want it
        // to react call setConnected instead.
        dacp->connected = c.dacp;
        dacp->commands.clear();
        TestSender peer(controller->server()->port(), c.linked ? "INSTANCE-2" : "");
        ASSERT_TRUE(peer.startSession());
        ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
        // Held here because the controller has no current connection once it is idle, and
        // isStopping has to be read before the wait below, by which time every row has stopped.
        const auto session = controller->currentConnection();
        controller->receiveButtonAction();
        EXPECT_EQ(controller->state(), SVSAppController::StateStopping);
        EXPECT_EQ(session->isStopping(), c.stopsAtOnce);
        if (c.dacp)
            EXPECT_EQ(dacp->commands, QList<int>{SVSDACPCommandStop});
        ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
        // Both have to be emptied for the next row. The name stays remembered, so a client left in
        // the browsed list would be linked again and the rows without a sender would have one.
        manager->current.reset();
        manager->browsed.clear();
        dacp->connected = false;
    }

    // A sender that stops within the delay ends the stopping state without the controller.
    auto sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-3"));
    TestSender peer(controller->server()->port(), "INSTANCE-3");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    controller->receiveButtonAction();
    peer.close();
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
}

// Covers three ways for a request to fail: refused within the call, reported later by the client,
// and the sender closing. None has a session, so each has to lead straight back to idle.
TEST_F(ReceiveState, FailedRequestsReturnToIdle)
{
    auto sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-4"));
    // The request fails inside the button call, so idle and the alert are there without a wait.
    sender->connectSucceeds = false;
    controller->receiveButtonAction();
    EXPECT_EQ(controller->state(), SVSAppController::StateIdle);
    EXPECT_TRUE(alerts().contains(QStringLiteral("Cannot Receive")));

    // The request went out but the sender reports that it failed.
    sender->connectSucceeds = true;
    controller->receiveButtonAction();
    ASSERT_EQ(controller->state(), SVSAppController::StateRequested);
    // The notification carries the error and the identifier of the speaker it is about. The
    // identifier has to be this server's own, or the controller takes the error as another
    // speaker's.
    const Error failed(CWRClientErrorDomain, CWRClientConnectToSpeakerError, {{NSLocalizedDescriptionKey, QStringLiteral("no route")}});
    NotificationCenter::defaultCenter().postNotification(
        CWRClientErrorNotification, sender.get(),
        {{CWRClientErrorUserInfoKey, QVariant::fromValue(failed)}, {CWRClientLongIdentifierUserInfoKey, identifier()}});
    EXPECT_EQ(controller->state(), SVSAppController::StateIdle);
    // Looks at the last alert, since the refused request above has already left one.
    EXPECT_EQ(presenter->presentations().back().error, std::optional<Error>(failed)) << "every client error is shown";

    // The sender closing while asked.
    controller->receiveButtonAction();
    ASSERT_EQ(controller->state(), SVSAppController::StateRequested);
    // The manager's current client is left as it is; the notification alone ends the request.
    NotificationCenter::defaultCenter().postNotification(SVSZizaridManagerCurrentZizaridDidCloseNotification, manager.get());
    EXPECT_EQ(controller->state(), SVSAppController::StateIdle);
}

TEST_F(ReceiveState, DisconnectFailureWhileStoppingStopsTheSessionAtOnce)
{
    auto sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-5"));
    TestSender peer(controller->server()->port(), "INSTANCE-5");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    const auto session = controller->currentConnection();
    controller->receiveButtonAction();
    // No wait stands between the button and the checks that follow, so it is the reported error,
    // and not the end of the stop delay, that stops the session.
    ASSERT_FALSE(session->isStopping());
    // An error about another speaker changes nothing.
    const Error failed(CWRClientErrorDomain, CWRClientDisconnectFromSpeakerError);
    NotificationCenter::defaultCenter().postNotification(
        CWRClientErrorNotification, sender.get(),
        {{CWRClientErrorUserInfoKey, QVariant::fromValue(failed)}, {CWRClientLongIdentifierUserInfoKey, QStringLiteral("other@x")}});
    EXPECT_FALSE(session->isStopping());
    // The same error again, now with this server's identifier: only that differs from the one that
    // was ignored.
    NotificationCenter::defaultCenter().postNotification(
        CWRClientErrorNotification, sender.get(),
        {{CWRClientErrorUserInfoKey, QVariant::fromValue(failed)}, {CWRClientLongIdentifierUserInfoKey, identifier()}});
    EXPECT_TRUE(session->isStopping());
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
}

TEST_F(ReceiveState, SessionOfAnotherSenderUnlinksAndTriesDACPAndItsTrackIsAnnounced)
{
    auto linked = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-6"));
    TestSender peer(controller->server()->port(), "SOMEONE-ELSE");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    EXPECT_FALSE(manager->current);
    ASSERT_FALSE(dacp->loaded.isEmpty());
    // Looks at the last load, because linking the client had already loaded a null connection.
    EXPECT_EQ(dacp->loaded.last(), controller->currentConnection());
    EXPECT_EQ(controller->currentConnection()->activeRemoteID(), QStringLiteral("1234567"));

    // Starting a session can announce something too; cleared so that the wait below ends only on
    // what comes after this point.
    nowPlaying.clear();
    ASSERT_TRUE(peer.sendTrack("Blue in Green", "Miles Davis", "Kind of Blue"));
    ASSERT_TRUE(testenv::waitUntil([&] { return !nowPlaying.isEmpty(); }, 5s));
    EXPECT_EQ(nowPlaying.last(), (QVariantMap{{QStringLiteral("title"), QStringLiteral("Blue in Green")},
                                              {QStringLiteral("artist"), QStringLiteral("Miles Davis")},
                                              {QStringLiteral("album"), QStringLiteral("Kind of Blue")}}));
    EXPECT_EQ(ui->lastTrackCall(), QStringLiteral("setTrackInfo Blue in Green"));

    // Its end, without a sender or DACP link, clears what was shown and announced, and the
    // remembered sender is linked again.
    nowPlaying.clear();
    peer.close();
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
    ASSERT_FALSE(nowPlaying.isEmpty());
    // The first announcement after the close has to be the empty one. Linking the remembered
    // sender again may add more, so the last would prove less.
    EXPECT_EQ(nowPlaying.first(), QVariantMap());
    EXPECT_TRUE(ui->calls.contains(QStringLiteral("clearMetadata")));
    EXPECT_EQ(manager->current, linked);
}

TEST_F(ReceiveState, LinkedSendersTrackIsAnnouncedAndTheSessionsIsNot)
{
    auto sender = std::make_shared<FakeClient>(QStringLiteral("Desk"), QStringLiteral("INSTANCE-7"));
    sender->metadata = {true, QStringLiteral("So What"), QString(), QStringLiteral("Miles Davis")};
    manager->browse(sender);
    nowPlaying.clear();
    controller->selectZizaridAndRemember(sender);
    // Selecting reads the client's metadata and announces it within the call, exactly once.
    ASSERT_EQ(nowPlaying.size(), 1);
    // The null string among the metadata gives no entry: the map has a title and an artist but no
    // empty album.
    EXPECT_EQ(nowPlaying.last(), (QVariantMap{{QStringLiteral("title"), QStringLiteral("So What")},
                                              {QStringLiteral("artist"), QStringLiteral("Miles Davis")}}));
    // Changing the fake tells nobody; the notification makes the controller read the metadata
    // again, and empty metadata is announced as an empty map.
    sender->metadata = {};
    NotificationCenter::defaultCenter().postNotification(CWRMetadataDidChangeNotification, sender.get());
    EXPECT_EQ(nowPlaying.last(), QVariantMap());

    TestSender peer(controller->server()->port(), "INSTANCE-7");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    const qsizetype before = nowPlaying.size();
    ASSERT_TRUE(peer.sendTrack("Freddie Freeloader", "Miles Davis", "Kind of Blue"));
    // A condition that stays false turns this into a fixed wait of 500 ms, time for the track to
    // arrive and be wrongly announced.
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(nowPlaying.size(), before) << "while a sender is linked, its own metadata is what counts";
}

// A session of another sender (one that names no instance, as PulseAudio's RAOP sink) while a
// sender is linked: the windows, the announcement and scripts show that session's own track, or
// nothing, never what the linked sender plays elsewhere; linked again while that session still
// plays (the user's choice, its stop waiting on the DACP sender), the sender's track waits for
// the session to end.
TEST_F(ReceiveState, SessionOfAnotherSenderShowsItsOwnTrackNeverTheLinkedSenders)
{
    auto linked = std::make_shared<FakeClient>(QStringLiteral("Desk"), QStringLiteral("INSTANCE-8"));
    linked->metadata = {true, QStringLiteral("So What"), QString(), QStringLiteral("Miles Davis")};
    manager->browse(linked);
    controller->selectZizaridAndRemember(linked);
    ASSERT_EQ(ui->lastTrackCall(), QStringLiteral("updateZizaridMetadata So What"));
    ASSERT_EQ(controller->trackTitle(), QStringLiteral("So What"));

    nowPlaying.clear();
    // An empty instance matches no client, so the linked one is dropped although its metadata is
    // still set.
    TestSender peer(controller->server()->port(), QByteArray());
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    EXPECT_FALSE(controller->showsLinkedSenderTrack());
    ASSERT_FALSE(nowPlaying.isEmpty()) << "the linked sender's track stays announced";
    EXPECT_EQ(nowPlaying.last(), QVariantMap());
    // The windows are told explicitly that there is no track; without that call they would go on
    // showing the linked sender's title.
    EXPECT_EQ(ui->lastTrackCall(), QStringLiteral("setTrackInfo (none)"));
    EXPECT_EQ(controller->trackTitle(), QString());
    EXPECT_TRUE(controller->artwork().isEmpty());

    ASSERT_TRUE(peer.sendTrack("Blue in Green", "Bill Evans", "Kind of Blue"));
    ASSERT_TRUE(testenv::waitUntil([&] { return ui->lastTrackCall() == QStringLiteral("setTrackInfo Blue in Green"); }, 5s));
    EXPECT_EQ(controller->trackTitle(), QStringLiteral("Blue in Green"));

    // The user links the sender again; the session's stop is left to its DACP sender meanwhile.
    dacp->connected = true;
    // Linking a sender while another's session plays starts to stop that session. Without the DACP
    // link set above it would be stopped at once, and there would be no time in which both are
    // present.
    controller->linkZizarid(linked);
    ASSERT_EQ(manager->current, linked);
    ASSERT_EQ(controller->state(), SVSAppController::StateStopping);
    linked->metadata = {true, QStringLiteral("Freddie Freeloader"), QString(), QStringLiteral("Miles Davis")};
    // The sender is linked and reports a new track, but its title has to wait. The checks follow
    // without a wait, while the other session is still the current one.
    NotificationCenter::defaultCenter().postNotification(CWRMetadataDidChangeNotification, linked.get());
    EXPECT_EQ(ui->lastTrackCall(), QStringLiteral("setTrackInfo Blue in Green"));
    EXPECT_EQ(nowPlaying.last().value(QStringLiteral("title")), QStringLiteral("Blue in Green"));
    EXPECT_EQ(controller->trackTitle(), QStringLiteral("Blue in Green"));

    // Once the session ends, the linked sender's track is the one.
    peer.close();
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
    EXPECT_TRUE(controller->showsLinkedSenderTrack());
    // The title changed during the stop is shown now without another notification, so the
    // controller reads the sender's metadata again when the session ends.
    EXPECT_EQ(ui->lastTrackCall(), QStringLiteral("updateZizaridMetadata Freddie Freeloader"));
    EXPECT_EQ(nowPlaying.last().value(QStringLiteral("title")), QStringLiteral("Freddie Freeloader"));
    EXPECT_EQ(controller->trackTitle(), QStringLiteral("Freddie Freeloader"));
}

TEST_F(ReceiveState, DACPCommandsWithoutALinkedSender)
{
    dacp->connected = true;
    controller->receiveButtonAction();
    EXPECT_EQ(controller->state(), SVSAppController::StateRequested);
    // With a DACP link and no linked sender, the button asks for playback by this command, as
    // there is no client to send a connect request.
    EXPECT_EQ(dacp->commands, QList<int>{SVSDACPCommandPlayPause});
    // The link goes away while asked: back to idle.
    dacp->setConnected(false);
    EXPECT_EQ(controller->state(), SVSAppController::StateIdle);

    dacp->connected = true;
    dacp->commands.clear();
    // The commands are the remote-control protocol's own words, as the sender's client sends them.
    for (const QString &command : {SVDodovevazuPlayPause, SVDodovevazuNextTrack, SVDodovevazuPreviousTrack})
        controller->remoteControlCommand(command);
    // In the order of the loop: play/pause is 2, next track 4 and previous track 3.
    EXPECT_EQ(dacp->commands, (QList<int>{2, 4, 3}));

    // With a linked sender the command goes to it by name.
    auto sender = browseAndLink(QStringLiteral("Desk"), QStringLiteral("INSTANCE-8"));
    controller->remoteControlCommand(SVDodovevazuNextTrack);
    EXPECT_EQ(sender->calls, QStringList{QStringLiteral("NextTrack")});
    // Still the three from before: a linked sender takes the command instead of the DACP link, not
    // in addition to it.
    EXPECT_EQ(dacp->commands.size(), 3);
}

TEST_F(ReceiveState, OnlySenderIsLinkedAfterTheDelayUnlessSomethingElseCameFirst)
{
    // Nothing remembered, one sender browsed: linked after the delay.
    auto only = std::make_shared<FakeClient>(QStringLiteral("Attic"), QStringLiteral("INSTANCE-9"));
    manager->browse(only);
    EXPECT_FALSE(manager->current);
    ASSERT_TRUE(testenv::waitUntil([&] { return manager->current == only; }, 5s));
    EXPECT_EQ(prefs->lastSelectedZizarid(), QStringLiteral("Attic"));

    // A DACP link made meanwhile keeps the delayed choice from happening.
    manager->current.reset();
    // Forgetting the name matters: as a remembered sender it would be linked at once and the
    // delayed choice would not be tried.
    prefs->setLastSelectedZizarid({});
    dacp->connected = true;
    manager->browsed.clear();
    dacp->setConnected(false); // reselects: nothing browsed
    // Put into the list directly and not by browse(), so nothing starts before reselectZizarid is
    // called below.
    manager->browsed << only;
    controller->reselectZizarid();
    // The link appears after the delay has started, so the controller has to look for it when the
    // delay ends and not only when it begins.
    dacp->connected = true;
    // A fixed wait of 700 ms, more than twice the delay of 0.3, so a choice still due would have
    // been made by then.
    testenv::waitUntil([] { return false; }, 700ms);
    EXPECT_FALSE(manager->current);

    // A remembered sender is linked at once when it is browsed.
    dacp->connected = false;
    prefs->setLastSelectedZizarid(QStringLiteral("Cellar"));
    auto remembered = std::make_shared<FakeClient>(QStringLiteral("Cellar"), QStringLiteral("INSTANCE-10"));
    manager->browse(remembered);
    // No wait here: only the choice of a sole, unknown sender is delayed.
    EXPECT_EQ(manager->current, remembered);
}

TEST_F(ReceiveState, VolumeStepsAndMute)
{
    TestSender peer(controller->server()->port(), "");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    const auto session = controller->currentConnection();
    // The stored volume of fresh preferences, handed to the session when it starts.
    EXPECT_FLOAT_EQ(session->monitorVolume(), 0.75f);

    controller->volumeUp();
    // One step is 0.05, so 0.75 becomes 0.80. The sum is not exact in floating point, hence the
    // tolerance.
    EXPECT_NEAR(prefs->playbackVolume(), 0.80f, 1e-6);
    EXPECT_NEAR(session->monitorVolume(), 0.80f, 1e-6);
    controller->setVolume(0.98f);
    // 0.98 and a step make 1.03, which is cut to 1. Further down, 0.02 less a step would be -0.03
    // and is cut to 0.
    controller->volumeUp();
    EXPECT_FLOAT_EQ(prefs->playbackVolume(), 1.0f) << "clamped at 1";
    ui->calls.clear();
    controller->volumeUp();
    EXPECT_FALSE(ui->calls.contains(QStringLiteral("updateVolume"))) << "nothing at the top";
    controller->setVolume(0.02f);
    controller->volumeDown();
    EXPECT_FLOAT_EQ(prefs->playbackVolume(), 0.0f);
    ui->calls.clear();
    controller->volumeDown();
    EXPECT_TRUE(ui->calls.isEmpty());

    controller->setVolume(0.6f);
    // The same call mutes and unmutes. Muting silences only the session's monitor volume; the
    // stored volume stays, which is where the level comes from when sound returns.
    controller->mute();
    EXPECT_TRUE(controller->isMuted());
    EXPECT_EQ(session->monitorVolume(), 0.0f);
    EXPECT_FLOAT_EQ(prefs->playbackVolume(), 0.6f) << "muting keeps the stored volume";
    controller->setVolume(0.7f);
    EXPECT_EQ(session->monitorVolume(), 0.0f) << "a volume change while muted stays silent";
    controller->mute();
    // Comes back at 0.7, the volume set while muted, and not at the 0.6 from before.
    EXPECT_FLOAT_EQ(session->monitorVolume(), 0.7f);
    // The list was last cleared before the mute, so these two are all the mute calls, in order.
    EXPECT_EQ(ui->calls.filter(QStringLiteral("setMuted")), (QStringList{QStringLiteral("setMuted 1"), QStringLiteral("setMuted 0")}));
}

// Mute has to be applied when a session starts too, not only to one already playing; otherwise the
// stored volume would be heard.
TEST_F(ReceiveState, MutedBeforeTheSessionStartsSilent)
{
    controller->mute();
    TestSender peer(controller->server()->port(), "");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    EXPECT_EQ(controller->currentConnection()->monitorVolume(), 0.0f);
}

TEST_F(ReceiveState, SecondSenderWhileOneReceivesIsTurnedAway)
{
    TestSender first(controller->server()->port(), "FIRST");
    ASSERT_TRUE(first.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    const auto session = controller->currentConnection();

    // A bare socket that sends nothing: the server gives its busy answer and closes the connection
    // without waiting for a request.
    const int second = connectToPort(controller->server()->port());
    ASSERT_GE(second, 0);
    EXPECT_EQ(receivertest::readUntilClosed(second), SVSServer::busyResponseData());
    ::close(second);
    EXPECT_EQ(controller->state(), SVSAppController::StateReceiving);
    EXPECT_EQ(controller->currentConnection(), session);
}

TEST_F(ReceiveState, RenameWhileIdleIsAdvertised)
{
    // Names of this test's own: the other tests advertise theirs on the same daemon meanwhile.
    const QString before = QStringLiteral("Before%1").arg(::getpid());
    const QString after = QStringLiteral("After%1").arg(::getpid());
    prefs->setServerName(before);
    // Waits until the first name is really published, so that the rename has something to
    // withdraw. Only the end is compared, since the published name has a part before the "@".
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->server()->publishedName().endsWith(QLatin1Char('@') + before); }, 20s));
    prefs->setServerName(after);
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->server()->publishedName().endsWith(QLatin1Char('@') + after); }, 20s))
        << controller->server()->publishedName().toStdString();
    // As others see it on the network: the new name only.
    auto browsed = [] {
        QProcess avahi;
        // With -t the tool ends after listing what it found, and -p gives one line per entry with
        // fields parted by semicolons. If it cannot be run the output is empty, the new name is
        // not found and the test fails.
        avahi.start(QStringLiteral("avahi-browse"), {QStringLiteral("-tp"), QStringLiteral("_raop._tcp")});
        avahi.waitForFinished(15000);
        return QString::fromUtf8(avahi.readAllStandardOutput());
    };
    // The semicolon belongs to the search: it closes the name field, so After12 is not found in
    // After123. Polled because the new name and the removal of the old one take time to spread.
    EXPECT_TRUE(testenv::waitUntil([&] {
        const QString seen = browsed();
        // avahi-browse writes "@" as "\064".
        return seen.contains(QStringLiteral("\\064") + after + QLatin1Char(';'))
            && !seen.contains(QStringLiteral("\\064") + before + QLatin1Char(';'));
    }, 20s)) << browsed().toStdString();
}

// The chosen output goes away: the alert speaks of this computer and of the window where another
// output is chosen, by the names this system gives them.
TEST_F(ReceiveState, LostPlaybackDeviceIsToldInThisSystemsWords)
{
    // The alert below quotes "Desk", the last of these three values, and not "Desk Speakers".
    devices->addDevice({QStringLiteral("zz_desk"), QStringLiteral("Desk Speakers"), QStringLiteral("Desk")});
    // The centre hears of the new device on the main loop.
    ASSERT_TRUE(testenv::waitUntil([] { return LMKAudioDeviceCenter::sharedCenter().deviceWithUID(QStringLiteral("zz_desk"), false) != nullptr; },
                                   10s));
    prefs->setPlaybackDeviceArchive(QVariantMap{{QStringLiteral("uid"), QStringLiteral("zz_desk")}, {QStringLiteral("isInput"), false}});
    // Called directly to make the controller take up the stored choice; it has to hold the device
    // before the device is removed, or there would be no loss to report.
    controller->_playbackDeviceChanged();
    ASSERT_TRUE(controller->audioDevice());
    // The false says that this is an output, matching isInput in the stored choice.
    devices->removeDevice(QStringLiteral("zz_desk"), false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !presenter->presentations().empty(); }, 10s)) << "no alert";
    const auto alert = presenter->presentations().back();
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(alert.messageText.toStdString(), "Davudov Ovuraruza Playback Device Disconnected");
    EXPECT_EQ(alert.informativeText.toStdString(),
              std::string("The \"Desk\" audio device is not connected to this computer.\n\nReconnect the device, or switch "
                          "to a different device for local audio playback in the Davudov Ovuraruza Settings window."));
}

TEST_F(ReceiveState, MetersReadWhatThePlaybackPathFeeds)
{
    // The block is called by hand, with no session or audio device; what it is fed has to come out
    // of the controller's meter getters.
    const SVSMetersBlock block = controller->metersBlockForServer(*controller->server());
    ASSERT_TRUE(block);
    // Left at full scale, right silent, longer than one piece the block takes apart at a time.
    std::vector<float> interleaved(2 * 4410);
    // The even places are the left channel, and i / 2 is the frame: frame 0 gets -1, frame 1 gets
    // 1 and so on. The right channel keeps the zeros the vector starts with.
    for (size_t i = 0; i < interleaved.size(); i += 2)
        interleaved[i] = (i / 2) % 2 ? 1.0f : -1.0f;
    // The count passed is in frames, half the number of floats: 8820 values are 4410 frames, so
    // ten rounds feed 44100.
    for (int i = 0; i < 10; ++i)
        block(interleaved.data(), uint32_t(interleaved.size() / 2));
    // Starts at -1, which no check below accepts for a peak, so a getter that wrote nothing would
    // be noticed.
    float left = -1, right = -1;
    controller->getPeakLeft(&left, &right);
    EXPECT_GT(left, 0.9f);
    EXPECT_EQ(right, 0.0f);
    controller->getRMSLeft(&left, &right);
    EXPECT_GT(left, 0.5f);
    EXPECT_EQ(right, 0.0f);
    controller->getRMSDecibelsLeft(&left, &right);
    // A signal switching between -1 and 1 has an RMS of 1, which is 0 dB, so -3 leaves some room.
    // Silence has no finite level in decibels; anything from -100 down is accepted.
    EXPECT_GT(left, -3.0f);
    EXPECT_LE(right, -100.0f);
    controller->getClipLeft(&left, &right);
    EXPECT_EQ(left, 1.0f);
    EXPECT_EQ(right, 0.0f);
}

TEST(ConnectionStatistics, LossRateText)
{
    // The total is received plus lost: 990 and 10 make 1000, and 10 of 1000 is 1.0%. The first row
    // has a total of zero, where a plain division would have no result, and expects 0.0%.
    const struct
    {
        uint64_t received, lost;
        const char *text;
    } cases[] = {
        {0, 0, "0 total audio packets, 0 lost, loss rate 0.0%"},
        {990, 10, "1000 total audio packets, 10 lost, loss rate 1.0%"},
        {0, 5, "5 total audio packets, 5 lost, loss rate 100.0%"},
        {1000, 0, "1000 total audio packets, 0 lost, loss rate 0.0%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SVSConnectionStatisticsText(c.received, c.lost), QString::fromLatin1(c.text));
}

TEST(MajorUpdate, ComparesTheLeadingNumbers)
{
    EXPECT_TRUE(SVSAppController::isMajorUpdate(QStringLiteral("5.0.1"), QStringLiteral("4.9")));
    EXPECT_FALSE(SVSAppController::isMajorUpdate(QStringLiteral("5.2"), QStringLiteral("5.1")));
    // Leading numbers are compared as numbers: 4 is less than 10, while as text "4" would sort
    // after "10". An empty second version, as in the last check, counts as lower than 1.
    EXPECT_FALSE(SVSAppController::isMajorUpdate(QStringLiteral("4.0"), QStringLiteral("10.0")));
    EXPECT_TRUE(SVSAppController::isMajorUpdate(QStringLiteral("1.0"), QString()));
}

} // namespace
