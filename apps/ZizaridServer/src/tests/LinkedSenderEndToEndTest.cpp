// The receiving application's face with the real sending application: the controller, its windows,
// its status item and its scripting object run in this process on a virtual display whose tray is
// a StatusNotifierItem host; the sending application (bin/zizarid) runs beside it, plays mpv's
// tagged track (its cover beside it) to this receiver and has shairport-sync as a second speaker.
// The tray says whom the session comes from, scripts read the track and artwork, pause mpv and
// skip to its next track through the linked sender, the window's Play-Pause button reaches mpv,
// the window's speaker row switches shairport-sync on and off, and a picture of the window
// playing goes to the build's artifacts folder.

#include "ControllerFakes.h"
#include "GdbusImage.h"
#include "SendingApplication.h"
#include "Glue/SVSAppController.h"
#include "Glue/SVSZizaridManagerAdapter.h"
#include "SVSApplicationScripting.h"
#include "SVSApplicationWindows.h"
#include "SVSStatusItemController.h"
#include "mainwindow/SVSMainWindowController.h"
#include "mainwindow/SVSSpeakerViewController.h"
#include "mainwindow/SVSSpinnerButton.h"

#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"
#include "peers/ShairportReceiver.h"
#include "peers/StatusNotifierTestHost.h"

#include "dezovurodarazar/SVSConnection.h"
#include "foundation/UserDefaults.h"
#include "dizevozov/SVImageButton.h"
#include "dizevozov/SVMetersView.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Plays one long scenario in which later steps rest on earlier ones: SetUp brings up the receiver,
// its window and its tray item, and the test adds the scripting object, the second speaker, the
// sender and mpv, then waits for the session, the link and the metadata in that order. The parts
// talk across processes, so results are polled for with a deadline instead of being read once.
// Commands sent to this process's own bus object go through runWhileServing, since the answer has
// to come from here while the command waits. The names below are written into track tags and
// speaker names and are then what the window, the tray and scripts are compared with.
const QString kRoomName = QStringLiteral("ZZ Linked Room");
// Given to shairport-sync and then used to find it twice: in the sender's speaker list and among
// the window's rows.
const QString kShairportName = QStringLiteral("ZZ Linked Kitchen");
const QString kTitle = QStringLiteral("ZZ Linked Morning");
const QString kArtist = QStringLiteral("The Linked Trio");
const QString kAlbum = QStringLiteral("Loopback Sessions");
// Differs from kTitle, so seeing it anywhere proves that the skip got that far.
const QString kNextTitle = QStringLiteral("ZZ Linked Evening");

using sendingapp::busctl;
using sendingapp::playerctl;
using sendingapp::runWhileServing;
using sendingapp::kService;
using sendingapp::kSpeaker;

/// Mostly magenta, as the cover mpv shows.
bool isMagenta(const QColor &color)
{
    // Loose bounds leave room for scaling and compression: (210, 50, 210) passes. White fails on
    // green and black on red, so a plain placeholder does not pass for the cover.
    return color.red() > 200 && color.green() < 60 && color.blue() > 200;
}

class LinkedSender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        // A borrowed pointer to the host that the test program started; the fixture does not
        // delete it.
        host = sni::StatusNotifierTestHost::running();
        ASSERT_NE(host, nullptr) << "the test program started no StatusNotifierItem host";
        ASSERT_TRUE(config.isValid());
        // Set before the defaults are made. The sender is later given the same folder, and the
        // tagged tracks are written there too.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.linked"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(), [] { return kRoomName; });

        SVSAppController::Environment environment;
        environment.preferences = prefs.get();
        // The fixture keeps its own share of the windows, since the test reaches the main window
        // through it and not through the controller.
        environment.userInterface = windows;
        environment.zizaridManager = std::make_shared<SVSZizaridManagerAdapter>();
        sendingapp::receiveFromSendingApplication(environment);
        controller = std::make_unique<SVSAppController>(environment);
        // Starts the server without going through launch(), so no tour can hold it back.
        controller->applicationDidFinishWelcoming();
        ASSERT_TRUE(controller->server()->isStarted());
        // Window and status item are asked for outright, so the checks do not depend on where the
        // placement preference would put them.
        controller->showMainWindow();
        windows->showStatusItem();
    }

    void TearDown() override
    {
        // The sender goes first, so its session ends while the receiver still exists. The
        // controller follows while prefs, to which it holds a plain pointer, is alive.
        sender.reset();
        controller.reset();
    }

    /// The trio's track of that title on the album, its cover beside it.
    QString taggedTrack(const QString &title, const QString &file)
    {
        return sendingapp::taggedTrack(config.path(), file, title, kArtist, kAlbum);
    }

    QStringList scriptingProperty(const QString &name) const
    {
        // Arguments for a standard D-Bus property read, addressed to this connection's unique
        // name. gdbus prints the reply as a tuple holding a variant, for example (<'ZZ Linked
        // Morning'>,) for a string and (<true>,) for a boolean.
        return {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QDBusConnection::sessionBus().baseService(),
                QStringLiteral("--object-path"), SVSApplicationScripting::kObjectPath, QStringLiteral("--method"),
                QStringLiteral("org.freedesktop.DBus.Properties.Get"), SVSApplicationScripting::kInterface, name};
    }

    sni::StatusNotifierTestHost *host = nullptr;
    QTemporaryDir config;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<SVSApplicationWindows> windows = std::make_shared<SVSApplicationWindows>();
    std::unique_ptr<SVSAppController> controller;
    // Optional so that TearDown can destroy it ahead of the controller; in_place builds it at
    // once, without a move. It is started in the test, not here.
    std::optional<sendingapp::SenderProcess> sender{std::in_place};
};

} // namespace

TEST_F(LinkedSender, PlaysMPVToTheWindowTrayAndScriptsWhoseCommandsReachMPVAndTheWindowSwitchesItsOtherSpeaker)
{
    // Declared first and therefore released last, after the mpv and shairport-sync objects below
    // are gone.
    testenv::SoundServerTurn turn;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // Reached by the connection's own name: a program another test runs may hold the well-known one.
    SVSApplicationScripting scripting(SVSScriptingSource::forController(*controller));
    ASSERT_TRUE(scripting.registerOn(bus, false));

    peers::ShairportOptions options;
    options.name = kShairportName;
    options.port = 7960;
    options.udpPortBase = 7970;
    peers::ShairportReceiver shairport(options);
    QString error;
    // Runs before the sender starts, so that it is there to be found when the sender's speakers
    // are looked up.
    ASSERT_TRUE(shairport.start(&error)) << error.toStdString();

    // A fatal failure inside a helper returns from that helper alone; the wrapper is what ends
    // this test as well.
    ASSERT_NO_FATAL_FAILURE(sender->start(config.path()));
    const QString room = sender->speaker(kRoomName);
    ASSERT_FALSE(room.isEmpty()) << "the sending application does not list this receiver";
    // The result serves below as the object path in busctl calls, so an empty one has to stop the
    // test here.
    const QString kitchen = sender->speaker(kShairportName);
    ASSERT_FALSE(kitchen.isEmpty()) << "the sending application does not list shairport-sync";

    // Two tracks in playing order: the second gives the Next command at the end somewhere to go.
    peers::MPVPlayer mpv(peers::MPVOptions{
        {taggedTrack(kTitle, QStringLiteral("morning.flac")), taggedTrack(kNextTitle, QStringLiteral("evening.flac"))}, true});
    ASSERT_TRUE(mpv.isRunning());
    // The title must be readable over MPRIS before playback is routed to the receiver; otherwise a
    // later metadata failure could lie with mpv itself.
    ASSERT_TRUE(testenv::waitUntil([] { return playerctl({QStringLiteral("metadata"), QStringLiteral("title")}) == kTitle; }, 15s))
        << "mpv does not publish the title";
    ASSERT_NO_FATAL_FAILURE(sender->playMPVTo(room));

    // The session comes in and its sender is linked.
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateReceiving; }, 60s))
        << "no session from the sending application";
    std::shared_ptr<SVSZizaridClientInterface> linked;
    // The predicate assigns linked as it tests it, so the very client that ended the wait is kept
    // and held for the rest of the test.
    ASSERT_TRUE(testenv::waitUntil([&] { return (linked = controller->zizaridManager().currentZizarid()) != nullptr; }, 60s))
        << "the sender is not linked";
    // A link can exist before its metadata has arrived, so the title has a wait of its own.
    ASSERT_TRUE(testenv::waitUntil([&] { return linked->currentMetadata().trackTitle == kTitle; }, 30s))
        << "the linked sender reports " << linked->currentMetadata().trackTitle.toStdString();

    // The tray: "Connected to" the sender the session comes from.
    const QString item = host->registeredItems().value(0);
    ASSERT_FALSE(item.isEmpty()) << "the status item did not register";
    const QString peer = controller->currentConnection()->humanReadablePeerName();
    EXPECT_FALSE(peer.isEmpty());
    std::optional<sni::MenuRow> menu;
    // The layout is fetched again at each attempt. Heading and album are required in the same
    // layout, so a menu caught halfway through an update does not end the wait. The wait is not
    // fatal, so menu may still be empty afterwards, which is why the lines below test it first.
    EXPECT_TRUE(testenv::waitUntil([&] {
        menu = host->menuLayout(item);
        return menu && sni::shownRows(*menu).value(0) == QStringLiteral("Connected to ") + peer && sni::rowLabelled(*menu, kAlbum);
    }, 15s)) << "the panel shows " << (menu ? sni::shownRows(*menu).join(QStringLiteral(" | ")).toStdString() : "no menu");
    for (const QString &line : {kTitle, kArtist, kAlbum})
        EXPECT_TRUE(menu && sni::rowLabelled(*menu, line)) << line.toStdString() << " is not in the menu";
    // Points into the layout held by menu, so it must not be used once menu is assigned again near
    // the end.
    const sni::MenuRow *titleRow = menu ? sni::rowLabelled(*menu, kTitle) : nullptr;
    EXPECT_TRUE(titleRow && isMagenta(titleRow->icon().pixelColor(titleRow->icon().width() / 2, titleRow->icon().height() / 2)))
        << "the title's row does not carry the cover";
    std::cout << "the session comes from \"" << peer.toStdString() << "\", the linked sender is \"" << linked->name().toStdString()
              << "\"" << std::endl;

    // The window: title, artist, album and the cover.
    SVSMainWindowController *window = windows->mainWindow();
    ASSERT_NE(window, nullptr);
    // The accessible name is artist, space, title: "The Linked Trio ZZ Linked Morning". The
    // artwork belongs to the same wait because it may come later than the text.
    EXPECT_TRUE(testenv::waitUntil([&] {
        return window->trackTitleView()->accessibleName() == kArtist + QLatin1Char(' ') + kTitle && window->albumField()->text() == kAlbum
               && !window->artwork().isNull();
    }, 30s)) << "the window shows \"" << window->trackTitleView()->accessibleName().toStdString() << "\", \""
             << window->albumField()->text().toStdString() << "\", artwork " << (window->artwork().isNull() ? "none" : "shown");
    EXPECT_TRUE(isMagenta(window->artwork().pixelColor(window->artwork().width() / 2, window->artwork().height() / 2)));

    // The meters follow what plays.
    EXPECT_TRUE(testenv::waitUntil([&] {
        float left = 0, right = 0;
        controller->getRMSLeft(&left, &right);
        return left > 0.01f && right > 0.01f;
    }, 10s)) << "the controller's meter reads no level";
    const SVMetersView *meter = window->window()->findChild<SVMetersView *>(QStringLiteral("metersView"));
    ASSERT_NE(meter, nullptr);
    // A small value may light nothing, so it is first turned into a lit width for this meter's
    // size; more than 0 means that something is drawn.
    EXPECT_TRUE(testenv::waitUntil([&] { return SVMetersView::litWidth(meter->floatValue(), meter->width()) > 0; }, 10s))
        << "the window's meter lights no bar at " << meter->floatValue();

    // Scripts read the track and the artwork.
    EXPECT_EQ(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("trackTitle"))),
              QStringLiteral("(<'%1'>,)").arg(kTitle));
    EXPECT_EQ(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("artist"))), QStringLiteral("(<'%1'>,)").arg(kArtist));
    EXPECT_EQ(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("album"))), QStringLiteral("(<'%1'>,)").arg(kAlbum));
    EXPECT_EQ(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("isConnected"))), QStringLiteral("(<true>,)"));
    // gdbus prints the picture as text, which the helper turns back into bytes and decodes. A null
    // image means that this did not work.
    const QImage artwork = imageFromGdbusBytes(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("artwork"))));
    ASSERT_FALSE(artwork.isNull()) << "the artwork property is no image";
    EXPECT_TRUE(isMagenta(artwork.pixelColor(artwork.width() / 2, artwork.height() / 2)))
        << artwork.pixelColor(artwork.width() / 2, artwork.height() / 2).name().toStdString();

    // A script's PlayPause reaches mpv through the linked sender, and so does the window's
    // Play-Pause button.
    ASSERT_TRUE(testenv::waitUntil([] { return playerctl({QStringLiteral("status")}) == QStringLiteral("Playing"); }, 10s));
    const QStringList playPause{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), bus.baseService(),
                                QStringLiteral("--object-path"), SVSApplicationScripting::kObjectPath, QStringLiteral("--method"),
                                SVSApplicationScripting::kInterface + QStringLiteral(".PlayPause")};
    // The printed reply is ignored: the command counts as delivered when mpv's own status changes.
    runWhileServing(QStringLiteral("gdbus"), playPause);
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({QStringLiteral("status")}) == QStringLiteral("Paused"); }, 15s))
        << "mpv is " << playerctl({QStringLiteral("status")}).toStdString();
    ASSERT_FALSE(window->pauseButton()->isHidden()) << "no transport buttons for a sender that can be remote-controlled";
    // The same toggle by another way, from paused back to playing. The steps below need sound, so
    // this click also restores the state they rely on.
    QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({QStringLiteral("status")}) == QStringLiteral("Playing"); }, 15s))
        << "mpv is " << playerctl({QStringLiteral("status")}).toStdString();

    // The window's row of shairport-sync switches it on: the sender plays to it.
    SVSSpeakerViewController *row = nullptr;
    // Row and speaker may appear at different times. The row is cleared at each attempt and looked
    // up by the speaker's long identifier, so the wait ends with a row the window holds now.
    ASSERT_TRUE(testenv::waitUntil([&] {
        row = nullptr;
        for (const auto &speaker : linked->remoteSpeakerList().speakers())
            if (speaker->name() == kShairportName)
                row = window->rowForSpeaker(speaker->longIdentifier());
        return row != nullptr;
    }, 30s)) << "no row for the second speaker; rows: " << window->speakerListing().join(QStringLiteral(", ")).toStdString();
    // busctl prints the type before the value, so "b false" is a boolean. Off before the click
    // means that a later "b true" is the click's doing.
    EXPECT_EQ(busctl({QStringLiteral("get-property"), kService, kitchen, kSpeaker, QStringLiteral("Connected")}), QStringLiteral("b false"));
    QTest::mouseClick(row->transmitButton(), Qt::LeftButton);
    EXPECT_TRUE(testenv::waitUntil([&] {
        return busctl({QStringLiteral("get-property"), kService, kitchen, kSpeaker, QStringLiteral("Connected")}) == QStringLiteral("b true");
    }, 30s)) << "the sender does not report the speaker on";
    // One second of 16-bit stereo at 44100 Hz is 44100 × 2 channels × 2 bytes = 176400 bytes. More
    // than that shows that sound really flows and the speaker is not merely marked as on.
    EXPECT_TRUE(testenv::waitUntil([&] { return shairport.audio().size() > 44100 * 4; }, 30s))
        << "shairport-sync got no second of audio:\n" << shairport.log().toStdString();
    // The row follows the sender's report and may lag behind the bus property: 2 is the state when
    // on, and 0 is expected after it is switched off below.
    EXPECT_TRUE(testenv::waitUntil([&] { return row->state() == 2u; }, 15s)) << "the row shows state " << row->state();
    EXPECT_EQ(row->transmitButton()->imageName(), QStringLiteral("svs_transmit_btn_on"));

    // A picture of the window as it plays.
    QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR");
    if (screens.isEmpty())
        screens = testenv::binaryDir() + QStringLiteral("/artifacts");
    // mkpath also succeeds when the folder is already there, so repeated runs pass.
    ASSERT_TRUE(QDir().mkpath(screens));
    // Lets pending repaints happen, so that the picture shows the speaker as on.
    QTest::qWait(300);
    const QImage shot = window->window()->grab().toImage();
    EXPECT_EQ(shot.width(), SVSMainWindowController::kWindowWidth);
    EXPECT_TRUE(shot.save(QDir(screens).filePath(QStringLiteral("receiver-linked-sender.png"))));

    // And off again from its row.
    QTest::mouseClick(row->transmitButton(), Qt::LeftButton);
    EXPECT_TRUE(testenv::waitUntil([&] {
        return busctl({QStringLiteral("get-property"), kService, kitchen, kSpeaker, QStringLiteral("Connected")}) == QStringLiteral("b false");
    }, 30s)) << "the sender does not report the speaker off";
    EXPECT_TRUE(testenv::waitUntil([&] { return row->state() == 0u; }, 15s)) << "the row shows state " << row->state();

    // A script's Next skips to mpv's next track, and the window, the tray and scripts follow.
    runWhileServing(QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), bus.baseService(),
                                              QStringLiteral("--object-path"), SVSApplicationScripting::kObjectPath, QStringLiteral("--method"),
                                              SVSApplicationScripting::kInterface + QStringLiteral(".Next")});
    // mpv is checked first. If it did not skip, the window, tray and script checks that follow
    // fail for that reason and not for their own.
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({QStringLiteral("metadata"), QStringLiteral("title")}) == kNextTitle; }, 15s))
        << "mpv plays " << playerctl({QStringLiteral("metadata"), QStringLiteral("title")}).toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return window->trackTitleView()->accessibleName() == kArtist + QLatin1Char(' ') + kNextTitle; }, 20s))
        << "the window shows \"" << window->trackTitleView()->accessibleName().toStdString() << "\"";
    EXPECT_TRUE(testenv::waitUntil([&] {
        menu = host->menuLayout(item);
        return menu && sni::rowLabelled(*menu, kNextTitle);
    }, 15s)) << "the panel shows " << (menu ? sni::shownRows(*menu).join(QStringLiteral(" | ")).toStdString() : "no menu");
    EXPECT_EQ(runWhileServing(QStringLiteral("gdbus"), scriptingProperty(QStringLiteral("trackTitle"))),
              QStringLiteral("(<'%1'>,)").arg(kNextTitle));
    // Pausing, adding and dropping a speaker and skipping must not have ended the session. The
    // cast matches the enumerator to the unsigned value that state() returns.
    EXPECT_EQ(controller->state(), unsigned(SVSAppController::StateReceiving));
}
