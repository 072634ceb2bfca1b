// The audio board over the offline devices: speakers and the source driving each other, the
// foreground-launch rule, a failed start, idle and forced sleep as the sleep manager asks, and
// the stored form.

#include "AudioSourceTestSupport.h"
#include "AudioTestFixture.h"
#include "QuietDiscovery.h"
#include "RecordingSpeaker.h"

#include "deriviru/LMKApplicationSourceNode.h"
#include "speakers/CWAudioBoard.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVDeviceSpeaker.h"
#include "virirez/FNApplicationReference.h"

using namespace sourcetest;

namespace {

// Stands in for the remote-control unit. It hands back exactly the settings it was given, so a
// test can see whether the board passed them on unchanged, and it counts the sleep and wake calls.
class FakeRemoteControl : public CWAudioBoardRemoteControl
{
public:
    void setPlistRepresentation(const QVariant &plist) override { stored = plist; }
    QVariant plistRepresentation() const override { return stored; }
    void willSleep() override { ++sleeps; }
    void didWake() override { ++wakes; }
    QVariant stored;
    int sleeps = 0;
    int wakes = 0;
};

// Each test builds a board with makeBoard and then drives recording speakers, the source or the
// sleep calls directly. Many effects show on the very next line; the steps the board puts off need
// nextPass or a wait.
class AudioBoardTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        input = device(addToneInput({{{1000, 0.5}}}), true);
        ASSERT_TRUE(input);
    }
    // The board goes first, while the preferences and presets it was given plain pointers to still
    // exist.
    void TearDown() override { board.reset(); }

    /// The test's own preferences and presets, nothing on the network, no sleep manager.
    CWAudioBoard::Environment quietEnvironment()
    {
        CWAudioBoard::Environment environment;
        // The source and the board get the same preferences object by pointer, so env has to
        // outlive any board made from this environment. No remote-control factory is set here, and
        // the stored-form test relies on that.
        environment.source.preferences = &env.prefs;
        environment.source.consumer = env.consumer;
        environment.source.presets = env.presets.get();
        environment.preferences = &env.prefs;
        environment.discovery.discovery = std::make_shared<QuietDiscovery>();
        // The sleep tests call the board's sleepManager methods themselves, so the system's own
        // sleep signals must not interfere.
        environment.watchSleep = false;
        return environment;
    }

    /// A board capturing the tone input, its clock in the test's hands.
    void makeBoard(const QVariant &plist = {})
    {
        CWAudioBoard::Environment environment = quietEnvironment();
        // Reads the member at each call, so a test moves the board's time by changing clock after
        // the board is made.
        environment.clock = [this] { return clock; };
        environment.remoteControlUnit = [this](CWSpeakerCabinet &, CWAudioSource &) {
            auto unit = std::make_unique<FakeRemoteControl>();
            // Ownership leaves with the return value. This plain pointer is good only until that
            // board is replaced or reset.
            remote = unit.get();
            return unit;
        };
        // If a board already exists, the new one is built before the old one is destroyed, so both
        // live for a moment on the same preferences.
        board = std::make_unique<CWAudioBoard>(plist, environment);
        // Comes after the stored form has been read, so it replaces any source named there.
        board->audioSource().setTarget(CWAudioTarget::audioDeviceTarget(input));
        // The local speaker is not there as soon as the constructor returns; tests that use the
        // cabinet need it in place.
        ASSERT_TRUE(testenv::waitUntil([&] { return cabinet().localSpeaker() != nullptr; }));
    }

    CWSpeakerCabinet &cabinet() { return *board->speakerCabinet(); }
    CWAudioSource &source() { return board->audioSource(); }

    std::shared_ptr<RecordingSpeaker> addSpeaker(const QString &identifier, unsigned type)
    {
        auto speaker = std::make_shared<RecordingSpeaker>(identifier, identifier);
        // Set before the speaker is added, so the cabinet and the board see the right kind from
        // the start. The caller's pointer keeps the speaker alive after the cabinet drops it.
        speaker->type = type;
        cabinet().addSpeaker(speaker);
        return speaker;
    }

    /// Lets the steps the board put off to the next pass of the loop run.
    static void nextPass() { testenv::waitUntil([] { return false; }, std::chrono::milliseconds(50)); }

    SourceEnvironment env;
    std::shared_ptr<LMKAudioDevice> input;
    double clock = 1000.0;
    FakeRemoteControl *remote = nullptr;
    std::unique_ptr<CWAudioBoard> board;
};

} // namespace

TEST_F(AudioBoardTest, AConnectingSpeakerStartsTheSourceAndTheLastOneGoingStopsIt)
{
    makeBoard();
    auto a = addSpeaker("a", CWSpeakerTypeRemote);
    auto b = addSpeaker("b", CWSpeakerTypeBluetooth);
    Counter status(CWAudioSourceChangedStatusNotification, &source());

    a->connect();
    EXPECT_TRUE(source().isStarted());
    b->connect();
    // Still one status change: the second speaker finds the source running and does not start it
    // again.
    EXPECT_EQ(status.count, 1);
    a->disconnect();
    EXPECT_TRUE(source().isStarted()) << "one speaker is still connected";
    EXPECT_EQ(b->disconnects, 0);
    b->disconnect();
    EXPECT_FALSE(source().isStarted());
    EXPECT_EQ(status.count, 2);

    // A speaker outside the cabinet drives nothing.
    RecordingSpeaker stranger("stranger", "Stranger");
    stranger.connect();
    EXPECT_FALSE(source().isStarted());

    // Removing the last connected speaker stops the source too.
    a->connect();
    ASSERT_TRUE(source().isStarted());
    // Holds the speaker in its disconnecting state, so the stop below must come from its leaving
    // the cabinet and not from its becoming idle.
    a->holdsDisconnect = true;
    cabinet().removeSpeaker(a);
    EXPECT_FALSE(source().isStarted());
}

TEST_F(AudioBoardTest, TheSourceStoppingSwitchesEverySpeakerOffOnce)
{
    makeBoard();
    auto a = addSpeaker("a", CWSpeakerTypeRemote);
    auto b = addSpeaker("b", CWSpeakerTypeRemote);
    a->connect();
    b->connect();
    source().stop();
    EXPECT_EQ(a->state(), uint32_t(CWSpeakerStateIdle));
    EXPECT_EQ(b->state(), uint32_t(CWSpeakerStateIdle));
    // Taken after the stop, so the repeated notification is measured against whatever the first
    // one caused.
    const int disconnects = a->disconnects;
    // The same state again changes nothing.
    NotificationCenter::defaultCenter().postNotification(CWAudioSourceChangedStatusNotification, &source());
    EXPECT_EQ(a->disconnects, disconnects);
}

// The source application comes to the front only when an auto-started speaker connects within
// 15 s of launch: the application was launched for it.
TEST_F(AudioBoardTest, TheSourceApplicationComesToTheFrontForAnAutoStartSoonAfterLaunch)
{
    struct Case {
        bool autoStart;
        double secondsAfterLaunch;
        bool foreground;
    };
    // With the clock at 1000, the cases connect at 1010, 1020 and 1010. The second fails the 15 s
    // limit, the third fails for want of an auto-start.
    for (const Case &c : {Case{true, 10, true}, Case{true, 20, false}, Case{false, 10, false}}) {
        SCOPED_TRACE(testing::Message() << "auto-start " << c.autoStart << " after " << c.secondsAfterLaunch << " s");
        // Must be back at 1000 before the board is made, so that the step added later is the whole
        // time since launch.
        clock = 1000.0;
        makeBoard();
        const QString path = writeDesktopEntry("org.example.Player", "Player", "/bin/true");
        source().setTarget(CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(path)));
        const auto node = std::dynamic_pointer_cast<LMKApplicationSourceNode>(source().sourceNode());
        ASSERT_TRUE(node);
        // Starts from the opposite of the expected value, so the check fails if the board leaves
        // the flag alone, in the false cases as well.
        node->setActivateOnLaunch(!c.foreground);
        auto speaker = addSpeaker("a", CWSpeakerTypeRemote);
        clock += c.secondsAfterLaunch;
        speaker->connectWithAutoStart(c.autoStart, false);
        ASSERT_TRUE(source().isStarted());
        EXPECT_EQ(node->activateOnLaunch(), c.foreground);
        speaker->disconnect();
    }
}

TEST_F(AudioBoardTest, AFailedStartSwitchesTheSpeakersOffOnTheNextPass)
{
    makeBoard();
    // A target that yields no source node, so a start has nothing to run and fails.
    class NothingTarget : public CWAudioTarget
    {
    public:
        QString className() const override { return QStringLiteral("NothingTarget"); }
    };
    source().setTarget(std::make_shared<NothingTarget>());
    ASSERT_FALSE(source().sourceNode());
    auto a = addSpeaker("a", CWSpeakerTypeRemote);
    a->connect();
    EXPECT_FALSE(source().isStarted());
    // The board learns of the connection while the speaker is still changing state. Switching it
    // off there would nest one state change in another, so it stays connected until the loop runs
    // again.
    EXPECT_EQ(a->state(), uint32_t(CWSpeakerStateConnected)) << "not from inside its own state change";
    EXPECT_TRUE(testenv::waitUntil([&] { return a->state() == CWSpeakerStateIdle; }));
    clearShown();
}

TEST_F(AudioBoardTest, IdleSleepIsRefusedOnlyWhileAudioGoesToTheNetwork)
{
    makeBoard();
    auto local = cabinet().localSpeaker();
    auto remoteSpeaker = addSpeaker("a", CWSpeakerTypeRemote);
    bool cancel = false;
    // The form with a cancel flag asks about idle sleep: true with the flag clear lets the
    // computer sleep, false with the flag set refuses.
    EXPECT_TRUE(board->sleepManager(nullptr, 1, &cancel));
    EXPECT_FALSE(cancel);

    remoteSpeaker->connect();
    EXPECT_FALSE(board->sleepManager(nullptr, 2, &cancel));
    EXPECT_TRUE(cancel);
    remoteSpeaker->disconnect();
    // Cleared by hand, since the refusal above left it true and would otherwise hide whether this
    // call sets it.
    cancel = false;
    EXPECT_TRUE(board->sleepManager(nullptr, 3, &cancel));
    EXPECT_FALSE(cancel);
}

// A forced sleep: the network speakers (AirPlay, Cast) leave the cabinet, and the sleep is
// allowed once none of them is still disconnecting; the others stay.
TEST_F(AudioBoardTest, AForcedSleepWaitsForTheNetworkSpeakersToBeGone)
{
    struct Case {
        const char *what;
        std::vector<unsigned> types;
        bool holdsDisconnect;
        // Means after the next pass of the loop, not inside the call, which returns false in every
        // case.
        bool allowedAtOnce;
    };
    const std::vector<Case> cases{
        {"local and Bluetooth only", {CWSpeakerTypeBluetooth, CWSpeakerTypeGroup}, true, true},
        {"idle network speakers", {CWSpeakerTypeRemote, CWSpeakerTypeChromecast}, true, true},
        {"connected network speakers", {CWSpeakerTypeRemote, CWSpeakerTypeChromecast, CWSpeakerTypeBluetooth}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        makeBoard();
        std::vector<std::shared_ptr<RecordingSpeaker>> speakers;
        for (unsigned type : c.types) {
            // The type number serves as identifier, which is unique here because no case lists a
            // type twice.
            auto speaker = addSpeaker(QString::number(type), type);
            speaker->holdsDisconnect = c.holdsDisconnect;
            if (std::string(c.what) != "idle network speakers")
                speaker->connect();
            speakers.push_back(speaker);
        }

        EXPECT_FALSE(board->sleepManager(nullptr, 7L)) << "never at once: the speakers go first";
        // The number passed in is kept as the pending request, and an empty value later means that
        // the sleep was allowed.
        EXPECT_EQ(board->pendingSleepNotificationID(), std::optional<long>(7));
        nextPass();
        // Each case has a new board and so a new unit, whose counts start at zero.
        EXPECT_EQ(remote->sleeps, 1);
        for (const auto &speaker : speakers) {
            const bool network = speaker->type == CWSpeakerTypeRemote || speaker->type == CWSpeakerTypeChromecast;
            EXPECT_EQ(cabinet().allSpeakers().contains(speaker), !network) << speaker->type;
        }
        EXPECT_EQ(!board->pendingSleepNotificationID().has_value(), c.allowedAtOnce);
        if (!c.allowedAtOnce) {
            for (const auto &speaker : speakers) {
                // Skips the Bluetooth speaker, which is still connected. The removed network
                // speakers can be finished because this vector still holds them.
                if (speaker->state() == CWSpeakerStateDisconnecting)
                    speaker->finishDisconnect();
            }
            EXPECT_FALSE(board->pendingSleepNotificationID()) << "allowed once the last one is idle";
        }

        board->sleepManagerDidWake(nullptr);
        EXPECT_EQ(remote->wakes, 1);
        EXPECT_FALSE(board->pendingSleepNotificationID());
    }
}

TEST_F(AudioBoardTest, TheStoredFormCarriesItsThreePartsBackIntoANewBoard)
{
    const QVariantMap remoteSettings{{"enabled", false}};
    // Two parts are given and the audio source is left out; the written form must contain all
    // three.
    makeBoard(QVariantMap{{"remoteControlUnit", remoteSettings},
                          {"speakerCabinet", QVariantMap{{"<all>", QVariantMap{{"volumeTracksSystemVolume", false}}}}}});
    EXPECT_EQ(remote->stored, QVariant(remoteSettings));
    const QVariantMap plist = board->plistRepresentation();
    EXPECT_EQ(plist.value("remoteControlUnit"), QVariant(remoteSettings));
    EXPECT_TRUE(plist.value("audioSource").toMap().contains("targetv2"));
    EXPECT_TRUE(plist.value("speakerCabinet").toMap().contains("<all>"));

    makeBoard(plist);
    EXPECT_TRUE(source().target()->isEqual(*CWAudioTarget::audioDeviceTarget(input)));
    EXPECT_EQ(board->plistRepresentation().value("remoteControlUnit"), QVariant(remoteSettings));

    // Without a remote-control unit its settings pass through unchanged.
    board = std::make_unique<CWAudioBoard>(plist, quietEnvironment());
    EXPECT_FALSE(board->remoteControlUnit());
    EXPECT_EQ(board->plistRepresentation().value("remoteControlUnit"), QVariant(remoteSettings));
}

TEST_F(AudioBoardTest, TerminationTellsTheSpeakersAndStopsTheSource)
{
    makeBoard();
    auto a = addSpeaker("a", CWSpeakerTypeRemote);
    a->connect();
    ASSERT_TRUE(source().isStarted());
    // Called with a speaker still connected, so the board itself has to stop the source, and the
    // speaker must be told exactly once.
    board->willTerminate();
    EXPECT_EQ(a->terminations, 1);
    EXPECT_FALSE(source().isStarted());
}
