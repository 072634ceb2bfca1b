// The main window: what it shows by receive state, linked sender, session and DACP link; the
// senders' pop-up shown at once or 2 seconds later; the artwork kept through short gaps; the
// transport buttons' commands; the track line; the senders' menu; and a picture of the window.
// Beside it, the tray's menu of the application's commands.

#include "SVSApplicationWindows.h"
#include "SVSStatusItemController.h"
#include "WindowFakes.h"

#include "mainwindow/SVSSelectors.h"
#include "mainwindow/SVSSpinnerButton.h"

#include "dezovurodarazar/SVSTrackInfo.h"
#include "dizevozov/SVColors.h"
#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVImageButton.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "TestEnv.h"
#include "virirez/FNGuiCategories.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTextBrowser>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// Builds the main window over a fake delegate and reads its widgets. Receive state, session,
// links, senders and preferences go in through the delegate, which the window reads when it is
// made and again on updateInterface(), so a test sets them before makeWindow() or calls
// updateInterface() afterwards. What the user does comes back out in delegate->actions, the
// client's calls, the DACP commands and the preferences. Delays run on a manual clock, so nothing
// that waits for 2 seconds happens until a test advances it. The last two tests make
// SVSApplicationWindows instead and trigger the tray menu's own actions.
QImage solidImage(QColor color, int side = 64)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

bool sameImage(const QImage &a, const QImage &b)
{
    // Both sides are brought to one pixel format, since a trip through a pixmap may change the
    // storage but not the picture. Two null images count as equal, so callers check for null where
    // a missing resource must not pass.
    return a.convertToFormat(QImage::Format_ARGB32_Premultiplied) == b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

class MainWindowTest : public ::testing::Test
{
protected:
    std::unique_ptr<SVSMainWindowController> makeWindow()
    {
        // The window gets the current delegate, so a test that replaces the delegate has to do so
        // before this call. The scheduler ties its delays to the fixture's clock.
        auto window = std::make_unique<SVSMainWindowController>(delegate, clock.scheduler());
        return window;
    }
    std::shared_ptr<SpeakerClient> link(const QString &name)
    {
        auto client = std::make_shared<SpeakerClient>(name);
        // The linked sender is also one of the browsed ones. It is appended, so calling link()
        // first puts it at the top of the menu.
        delegate->manager.browsed << client;
        delegate->manager.linked = client;
        // The same object that the manager holds, so metadata set on it before makeWindow() is
        // what the window shows.
        return client;
    }
    /// What a visible-in-window widget shows ("" for a hidden one).
    static QString shown(const QLabel *label) { return label->isHidden() ? QStringLiteral("<hidden>") : label->text(); }

    std::shared_ptr<WindowDelegate> delegate = std::make_shared<WindowDelegate>();
    // Time stands still until advance() is called, which makes 1.9 and 2.0 seconds exact, with no
    // real waiting.
    ManualWindowClock clock;
};

// ---- By receive state, linked sender, session and DACP link ----

struct StateCase {
    const char *what;
    // As the rows name them: 0 idle, 1 requested, 2 receiving, 3 stopping.
    unsigned state;
    bool linked;
    // Whether the linked sender can be asked to send. While idle it decides whether the shown
    // Receive button is enabled.
    bool canReverse;
    bool dacp;
    bool session;
    // The last selected sender from the preferences; empty for none. It gives the name shown while
    // nothing is linked.
    const char *remembered;
    // Expected.
    const char *title;
    // The name under the title. With both a session and a DACP link the session's name wins:
    // "Living Room PC", not "Kitchen iPad".
    const char *senderName;
    // Shown and enabled are separate, because the button can be visible but off: idle with a
    // sender that cannot be asked, or while stopping.
    bool buttonShown;
    bool buttonEnabled;
    const char *buttonTitle;
    bool idleShown;
    // Expected of both the pause and the back button. A session alone brings none; a linked sender
    // or a DACP link does.
    bool transportShown;
};

const StateCase kStateCases[] = {
    {"nothing at all", 0, false, false, false, false, "", "Searching for Zizarid on:", "", false, true, "Receive", true, false},
    {"nothing, a sender remembered", 0, false, false, false, false, "Studio", "Searching for Zizarid on:", "Studio", false, true,
     "Receive", true, false},
    {"idle, linked", 0, true, true, false, false, "", "Linked to Zizarid on:", "Office Mac", true, true, "Receive", false, true},
    {"idle, linked, no reverse connect", 0, true, false, false, false, "", "Linked to Zizarid on:", "Office Mac", true, false,
     "Receive", false, true},
    {"idle, DACP link", 0, false, false, true, false, "", "Linked to sender on:", "Kitchen iPad", true, true, "Receive", false, true},
    {"requested from the linked sender", 1, true, true, false, false, "", "Connecting...", "Office Mac", true, true, "Stop", false,
     true},
    {"receiving a session, no DACP", 2, false, false, false, true, "", "Receiving from:", "Living Room PC", true, true, "Stop",
     false, false},
    {"receiving a session with DACP", 2, false, false, true, true, "", "Receiving from:", "Living Room PC", true, true, "Stop",
     false, true},
    {"stopping", 3, true, true, false, false, "", "Stopping...", "Office Mac", true, false, "Stop", false, true},
};

TEST_F(MainWindowTest, ShowsWhatTheReceiveStateAndTheLinksSay)
{
    for (const StateCase &c : kStateCases) {
        SCOPED_TRACE(c.what);
        // A fresh delegate for each row, so that links, sessions and preferences of one row cannot
        // leak into the next.
        delegate = std::make_shared<WindowDelegate>();
        delegate->state = c.state;
        delegate->prefs->setLastSelectedZizarid(QString::fromLatin1(c.remembered));
        if (c.linked) {
            auto client = link(QStringLiteral("Office Mac"));
            client->canReverse = c.canReverse;
            client->metadata.sourceName = QStringLiteral("Music");
            // Needed for the linked rows to expect transport buttons: a link whose sender offers
            // no remote control now does not show them.
            client->metadata.isRemoteControlAvailable = true;
        }
        delegate->dacp.connected = c.dacp;
        // The peer's name is set even in rows without a DACP link, so a window that showed it
        // without checking the link would fail on the sender's name.
        delegate->dacp.peerName = QStringLiteral("Kitchen iPad");
        delegate->dacp.sender = QStringLiteral("iTunes");
        if (c.session)
            delegate->session = SVSMainWindowDelegate::Session{QStringLiteral("Living Room PC"), QStringLiteral("AirPlay")};
        // No updateInterface() follows: making the window must be enough to show the present
        // state.
        auto window = makeWindow();
        EXPECT_EQ(window->titleField()->text(), QString::fromLatin1(c.title));
        EXPECT_EQ(window->airplaySenderName()->text(), QString::fromLatin1(c.senderName));
        // isHidden() tells whether the widget itself was hidden. isVisible() would be false for
        // all of them here, since the window is never put on screen.
        EXPECT_EQ(!window->receiveButton()->isHidden(), c.buttonShown);
        EXPECT_EQ(window->receiveButton()->isEnabled(), c.buttonEnabled);
        EXPECT_EQ(window->receiveButton()->text(), QString::fromLatin1(c.buttonTitle));
        // One image set while idle and the blue one for the other three states, including
        // stopping.
        EXPECT_EQ(window->receiveButton()->imagePrefix(),
                  c.state == 0 ? QStringLiteral("svs_rcv_") : QStringLiteral("svs_rcv_blue_"));
        EXPECT_EQ(!window->idleTitle()->isHidden(), c.idleShown);
        EXPECT_EQ(!window->pauseButton()->isHidden(), c.transportShown);
        EXPECT_EQ(!window->backButton()->isHidden(), c.transportShown);
    }
}

TEST_F(MainWindowTest, SessionAndDACPShowTheSendersNameAndIcon)
{
    delegate->state = 2;
    delegate->session = SVSMainWindowDelegate::Session{QStringLiteral("Den Laptop"), QStringLiteral("Radium")};
    auto window = makeWindow();
    // shown() gives "<hidden>" for a hidden label, so this checks visibility and text at once.
    EXPECT_EQ(shown(window->sourceNameField()), QStringLiteral("Radium"));
    // The expected icon is scaled with the same size and smoothing, as the comparison is pixel by
    // pixel.
    EXPECT_TRUE(sameImage(window->sourceIconView()->pixmap().toImage(),
                          ks_imageNamed(QStringLiteral("icon-airplay-small")).scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    EXPECT_TRUE(window->sourceSelector()->isHidden());
    // Nothing at all: no artwork, no source.
    delegate->state = 0;
    delegate->session.reset();
    // The window does not watch the fake's fields, so it has to be told to read them again.
    window->updateInterface();
    EXPECT_TRUE(window->artworkView()->isHidden());
    EXPECT_TRUE(window->sourceNameField()->isHidden());
}

TEST_F(MainWindowTest, ALinkedSendersSourceShowsAsItsRemoteControlAllows)
{
    struct Case {
        const char *what;
        // The first four describe the sender, the next three what must show. An upgradable
        // protocol swaps the selector for the plain name but keeps the transport buttons;
        // unavailable remote control keeps the selector but drops the buttons.
        bool remoteControl, upgradable, available, emptyMetadata;
        bool selectorShown, nameShown, transportShown;
    } cases[] = {
        {"no remote control", false, false, true, false, false, true, false},
        {"remote control, current protocol", true, false, true, false, true, false, true},
        {"remote control, upgradable protocol", true, true, true, false, false, true, true},
        {"remote control not available now", true, false, false, false, true, false, false},
        {"no metadata yet", true, false, false, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        delegate = std::make_shared<WindowDelegate>();
        auto client = link(QStringLiteral("Office Mac"));
        client->remoteControl = c.remoteControl;
        client->upgradable = c.upgradable;
        // With emptyMetadata the client keeps its default metadata, with no bundle identifier, and
        // the window then shows neither selector nor name even though the sender supports remote
        // control.
        if (!c.emptyMetadata) {
            client->metadata.bundleID = QStringLiteral("org.example.player");
            client->metadata.isRemoteControlAvailable = c.available;
        }
        auto window = makeWindow();
        EXPECT_EQ(!window->sourceSelector()->isHidden(), c.selectorShown);
        EXPECT_EQ(!window->sourceNameField()->isHidden(), c.nameShown);
        EXPECT_EQ(!window->forwardButton()->isHidden(), c.transportShown);
        // No row sets a source name, so the text is the default in the selector and in the plain
        // field alike.
        if (c.selectorShown)
            EXPECT_EQ(window->sourceSelector()->text(), QStringLiteral("Zizarid")) << "the source name's default";
        if (c.nameShown)
            EXPECT_EQ(window->sourceNameField()->text(), QStringLiteral("Zizarid"));
    }
}

// ---- The senders' pop-up ----

TEST_F(MainWindowTest, SendersPopUpShowsAtOnceWithoutARememberedSender)
{
    delegate->manager.browsed << std::make_shared<SpeakerClient>(QStringLiteral("Office Mac"))
                              << std::make_shared<SpeakerClient>(QStringLiteral("Studio"));
    auto window = makeWindow();
    // The clock has not moved, so the pop-up must have been shown while the window was being made.
    EXPECT_FALSE(window->zizaridSelector()->isHidden());
    EXPECT_EQ(window->airplaySenderName()->text(), QStringLiteral("Select an Zizarid on your network:"));
}

TEST_F(MainWindowTest, SendersPopUpShowsTwoSecondsLaterWithARememberedSender)
{
    delegate->prefs->setLastSelectedZizarid(QStringLiteral("Studio"));
    delegate->manager.browsed << std::make_shared<SpeakerClient>(QStringLiteral("Office Mac"))
                              << std::make_shared<SpeakerClient>(QStringLiteral("Studio"));
    auto window = makeWindow();
    EXPECT_TRUE(window->zizaridSelector()->isHidden());
    // More updates meanwhile do not put the moment off.
    clock.advance(1.0);
    // At 1.0 s. If this update restarted the delay, the pop-up would come at 3.0 s and the check
    // at 2.0 s below would fail.
    window->updateInterface();
    clock.advance(0.9);
    // 1.0 + 0.9 = 1.9 s: still inside the delay.
    EXPECT_TRUE(window->zizaridSelector()->isHidden());
    clock.advance(0.1);
    EXPECT_FALSE(window->zizaridSelector()->isHidden());
}

TEST_F(MainWindowTest, SendersPopUpStaysHiddenForTheOneLinkedSenderAndCancelsAPendingShow)
{
    delegate->prefs->setLastSelectedZizarid(QStringLiteral("Studio"));
    delegate->manager.browsed << std::make_shared<SpeakerClient>(QStringLiteral("Office Mac"));
    auto studio = std::make_shared<SpeakerClient>(QStringLiteral("Studio"));
    delegate->manager.browsed << studio;
    auto window = makeWindow();
    // Establishes that a show is waiting; without it, the later check for none pending would prove
    // nothing.
    EXPECT_TRUE(window->isSelectorShowPending());
    // One sender left, and it is linked: nothing to choose.
    delegate->manager.browsed.removeFirst();
    delegate->manager.linked = studio;
    window->updateInterface();
    EXPECT_FALSE(window->isSelectorShowPending());
    // Well past the 2 seconds, so a show that had merely been put off would have happened by now.
    clock.advance(5);
    EXPECT_TRUE(window->zizaridSelector()->isHidden());
}

TEST_F(MainWindowTest, SendersMenuListsEveryoneWithWhatTheyPlay)
{
    auto linked = link(QStringLiteral("Office Mac"));
    linked->metadata.isTrackMetadataAvailable = true;
    linked->metadata.trackTitle = QStringLiteral("Blue in Green");
    linked->metadata.artist = QStringLiteral("Miles Davis");
    linked->metadata.sourceName = QStringLiteral("Music");
    auto studio = std::make_shared<SpeakerClient>(QStringLiteral("Studio"));
    auto quiet = std::make_shared<SpeakerClient>(QStringLiteral("Attic"));
    delegate->manager.browsed << studio << quiet;
    SVSSenderMetadata advertised;
    advertised.sourceName = QStringLiteral("Radio");
    // Keyed by the client's plain pointer, so studio has to stay alive while the window uses the
    // map. The linked sender needs no entry, as its own metadata is used; Attic has none and gets
    // no second line.
    delegate->manager.advertised.insert(studio.get(), advertised);
    auto window = makeWindow();
    QMenu menu;
    // Fills a menu that is never opened, so its items can be read and triggered without a pop-up
    // on screen.
    window->zizaridSelectorWillPopUp(&menu);
    QStringList items;
    // Folds text, check mark and enabled state into one string, so one comparison covers order,
    // choice and the lines that cannot be chosen.
    for (QAction *action : menu.actions())
        items << action->text() + (action->isChecked() ? QStringLiteral(" *") : QString())
                     + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    // The line beneath a sender is "source: title - artist", or the source alone when no track is
    // known, as with Radio.
    EXPECT_EQ(items, (QStringList{QStringLiteral("Office Mac *"), QStringLiteral("    Music: Blue in Green - Miles Davis (off)"),
                                  QStringLiteral("Studio"), QStringLiteral("    Radio (off)"), QStringLiteral("Attic")}));
    // Choosing another sender links it; the linked one's item does nothing.
    menu.actions().at(2)->trigger();
    menu.actions().at(0)->trigger();
    EXPECT_EQ(delegate->actions, QStringList{QStringLiteral("link Studio")});
}

TEST_F(MainWindowTest, SendersMenuLeadsWithTheDACPSender)
{
    delegate->dacp.connected = true;
    delegate->dacp.peerName = QStringLiteral("Kitchen iPad");
    delegate->manager.browsed << std::make_shared<SpeakerClient>(QStringLiteral("Studio"));
    auto window = makeWindow();
    QMenu menu;
    window->zizaridSelectorWillPopUp(&menu);
    // The DACP sender, a separator and Studio. Asserted before the items are reached by index.
    ASSERT_EQ(menu.actions().size(), 3);
    EXPECT_EQ(menu.actions().at(0)->text(), QStringLiteral("Kitchen iPad"));
    EXPECT_TRUE(menu.actions().at(0)->isChecked());
    EXPECT_TRUE(menu.actions().at(1)->isSeparator());
}

// ---- Artwork and track ----

TEST_F(MainWindowTest, ArtworkMissingForLessThanTwoSecondsKeepsTheOldImage)
{
    auto window = makeWindow();
    const QImage noArt = ks_imageNamed(QStringLiteral("svs_no-art"));
    // Without this a missing resource would go unnoticed, as two null images compare equal.
    ASSERT_FALSE(noArt.isNull());
    EXPECT_TRUE(sameImage(window->artwork(), noArt));
    const QImage first = solidImage(Qt::red), second = solidImage(Qt::green);
    window->setArtwork(first);
    // An empty image does not clear the artwork at once but starts a 2-second wait, so the short
    // gap between two tracks does not flash the placeholder.
    window->setArtwork(QImage());
    clock.advance(1.9);
    EXPECT_TRUE(sameImage(window->artwork(), first));
    // New artwork at 1.9 s replaces the old and calls off the clearing. Advancing 10 seconds would
    // otherwise bring the placeholder back over the green image.
    window->setArtwork(second);
    clock.advance(10);
    EXPECT_TRUE(sameImage(window->artwork(), second)) << "the pending clearing was cancelled";
    // A gap of 2 seconds clears it.
    window->setArtwork(QImage());
    clock.advance(2.0);
    EXPECT_TRUE(sameImage(window->artwork(), noArt));
}

TEST_F(MainWindowTest, TrackLineShowsArtistAndTitleAsThereAreThem)
{
    auto window = makeWindow();
    struct Case {
        const char *artist, *title, *plain;
    } cases[] = {
        {"Nina Simone", "Sinnerman", "Nina Simone Sinnerman"},
        {"", "Sinnerman", "Sinnerman"},
        {"Nina Simone", "", "Nina Simone"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        window->setTrackInfo(SVSTrackInfo::trackInfoWithArtist(QString::fromLatin1(c.artist), QStringLiteral("Pastel Blues"),
                                                                QString::fromLatin1(c.title)));
        // The label holds rich text. Passing it through a document leaves the plain words, which
        // shows that the space appears just when both artist and title are there.
        QTextDocument document;
        document.setHtml(window->trackTitleView()->text());
        EXPECT_EQ(document.toPlainText(), QString::fromLatin1(c.plain));
    }
    // The artist in the top line's colour, the title in white.
    window->setTrackInfo(SVSTrackInfo::trackInfoWithArtist(QStringLiteral("A"), {}, QStringLiteral("T")));
    // name() gives the colour as #rrggbb, the form looked for in the label's markup.
    EXPECT_TRUE(window->trackTitleView()->text().contains(SVSColorWindowTopLine().name()));
    EXPECT_TRUE(window->trackTitleView()->text().contains(QColor(Qt::white).name()));
}

TEST_F(MainWindowTest, SenderMetadataShowsTrackAndArtOrTheMachine)
{
    auto window = makeWindow();
    SVSSenderMetadata metadata;
    metadata.machineIconAndScreenshot = solidImage(Qt::blue);
    // A title is present but not declared available, so it must stay out of the track line: the
    // flag decides, not the text.
    metadata.trackTitle = QStringLiteral("Hidden");
    window->updateZizaridMetadata(metadata);
    EXPECT_TRUE(window->trackTitleView()->text().isEmpty()) << "no track metadata: no track";
    EXPECT_TRUE(sameImage(window->artwork(), metadata.machineIconAndScreenshot));
    metadata.isTrackMetadataAvailable = true;
    metadata.artist = QStringLiteral("Miles Davis");
    metadata.album = QStringLiteral("Kind of Blue");
    // The same metadata with the flag set now shows a track, but without album art the machine's
    // picture stays. Album art, once given, takes its place.
    window->updateZizaridMetadata(metadata);
    EXPECT_TRUE(sameImage(window->artwork(), metadata.machineIconAndScreenshot)) << "no album art: the machine";
    metadata.albumArt = solidImage(Qt::yellow);
    window->updateZizaridMetadata(metadata);
    EXPECT_TRUE(sameImage(window->artwork(), metadata.albumArt));
    EXPECT_EQ(window->albumField()->text(), QStringLiteral("Kind of Blue"));
    // No metadata, as when no sender is linked, empties the track line that the previous update
    // had filled.
    window->updateZizaridMetadata(std::nullopt);
    EXPECT_TRUE(window->trackTitleView()->text().isEmpty());
}

TEST_F(MainWindowTest, IconFromSenderName)
{
    const struct {
        // A null image name means that no icon is expected. "ZIZARID" and "radium" are cased
        // unlike the names used elsewhere, so the lookup must ignore case.
        const char *name, *image;
    } cases[] = {
        {"Apple TV", "com.apple.appletv2"}, {"ZIZARID", "ZizaridIcon"}, {"AirPlay", "icon-airplay-small"},
        {"radium", "icon-airplay-small"},   {"Some Player", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage icon = SVSMainWindowController::iconFromSenderName(QString::fromLatin1(c.name));
        if (c.image)
            EXPECT_TRUE(!icon.isNull() && sameImage(icon, ks_imageNamed(QString::fromLatin1(c.image))));
        else
            EXPECT_TRUE(icon.isNull());
    }
}

// ---- Controls ----

TEST_F(MainWindowTest, TransportButtonsSpinAndReachTheLinkedSenderOrDACP)
{
    auto client = link(QStringLiteral("Office Mac"));
    auto window = makeWindow();
    // The handler is called directly with the button; which button it is decides the command.
    window->remoteControlButtonAction(window->pauseButton());
    window->remoteControlButtonAction(window->forwardButton());
    window->remoteControlButtonAction(window->backButton());
    EXPECT_EQ(client->calls, (QStringList{SVDodovevazuPlayPause, SVDodovevazuNextTrack, SVDodovevazuPreviousTrack}));
    EXPECT_TRUE(window->pauseButton()->isSpinning());
    // Without a linked sender the DACP link takes the commands, when there is one.
    delegate->manager.linked.reset();
    // Neither a linked sender nor a DACP link: this press must vanish. The final list would have
    // four entries if it were kept for later.
    window->remoteControlButtonAction(window->pauseButton());
    delegate->dacp.connected = true;
    window->remoteControlButtonAction(window->pauseButton());
    window->remoteControlButtonAction(window->forwardButton());
    window->remoteControlButtonAction(window->backButton());
    // Pause sends 2, forward 4 and back 3, in the order pressed.
    EXPECT_EQ(delegate->dacp.commands, (QList<int>{2, 4, 3}));
}

TEST_F(MainWindowTest, VolumeMuteAndWindowVisibilityGoToThePreferencesAndTheApplication)
{
    // Set before the window is made, which is when the slider takes its starting value from the
    // preferences.
    delegate->prefs->setPlaybackVolume(0.3f);
    auto window = makeWindow();
    EXPECT_FLOAT_EQ(window->volumeSlider()->floatValue(), 0.3f);
    window->volumeSlider()->setFloatValue(0.75f);
    // Setting the value in code is followed by the slider's handler, called by hand in place of a
    // drag.
    window->slideVolume();
    EXPECT_EQ(delegate->actions, QStringList{QStringLiteral("volume 0.75")});
    window->setMuted(true);
    EXPECT_EQ(window->muteButton()->imageName(), QStringLiteral("svs_vol_mute"));
    // The description names what a click would do, not the present state: "unmute" while muted.
    EXPECT_EQ(window->muteButton()->accessibleDescription(), QStringLiteral("unmute"));
    window->setMuted(false);
    EXPECT_EQ(window->muteButton()->pressedImageName(), QStringLiteral("svs_vol_unmute_pressed"));
    window->showWindow();
    EXPECT_TRUE(delegate->prefs->serverWindowVisible());
    // Closing the window is what clears the preference that showing it had set, so the next launch
    // follows the user's last choice.
    window->window()->close();
    EXPECT_FALSE(delegate->prefs->serverWindowVisible());
}

TEST_F(MainWindowTest, QuittingStoresTheTopLeftCornerForTheNextLaunch)
{
    {
        // This window is gone before the next one is made, so the position can travel through the
        // preferences alone.
        auto window = makeWindow();
        window->showWindow();
        window->window()->move(40, 60);
        // A window system may carry out a move later, so the event loop runs before the position
        // is stored.
        QTest::qWait(50);
        window->applicationWillTerminate();
    }
    auto next = makeWindow();
    EXPECT_EQ(next->window()->pos(), QPoint(40, 60));
    // Off every screen: the initial point.
    delegate->prefs->setMainWindowOrigin(QPointF(-4000, 9000));
    auto lost = makeWindow();
    EXPECT_EQ(lost->window()->pos(), SVSPreferences::initialScreenPoint().toPoint());
}

// ---- A picture ----

TEST_F(MainWindowTest, PictureOfTheWindowPlayingATrack)
{
    QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR");
    if (screens.isEmpty())
        screens = testenv::binaryDir() + QStringLiteral("/artifacts");
    // Also succeeds when the folder already exists.
    ASSERT_TRUE(QDir().mkpath(screens));
    delegate->state = 2;
    auto client = link(QStringLiteral("Office Mac"));
    client->metadata.isTrackMetadataAvailable = true;
    client->metadata.isRemoteControlAvailable = true;
    client->metadata.trackTitle = QStringLiteral("So What");
    client->metadata.artist = QStringLiteral("Miles Davis");
    client->metadata.album = QStringLiteral("Kind of Blue");
    client->metadata.sourceName = QStringLiteral("Music");
    // An album cover: two bands of colour and a circle.
    QImage art(256, 256, QImage::Format_ARGB32_Premultiplied);
    {
        art.fill(QColor(18, 52, 86));
        // The block ends the painter before the image is handed on; a QImage should not be used
        // elsewhere while a painter is still active on it.
        QPainter p(&art);
        // The band starts at 150 and is 106 high, so it reaches the lower edge at 256.
        p.fillRect(0, 150, 256, 106, QColor(220, 180, 60));
        p.setBrush(QColor(240, 240, 230));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(128, 110), 60, 60);
    }
    client->metadata.albumArt = art;
    // The speakers are added before the window is made, so that the picture includes their rows,
    // some on and some off.
    client->addSpeaker(QStringLiteral("local"), QStringLiteral("Computer"), SVDodovevazuSpeakerTypeLocal, true, 0.8);
    client->addSpeaker(QStringLiteral("aa@Kitchen"), QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay, false, 0.4);
    client->addSpeaker(QStringLiteral("bb@Den"), QStringLiteral("Den"), SVDodovevazuSpeakerTypeAirplay, true, 0.6);
    auto window = makeWindow();
    window->showWindow();
    // Gives the shown window time to lay out and paint before it is grabbed.
    QTest::qWait(200);
    EXPECT_EQ(window->albumField()->text(), QStringLiteral("Kind of Blue"));
    // artwork() gives back the full 256 by 256 image, not the size drawn in the window.
    EXPECT_TRUE(sameImage(window->artwork(), art));
    const QImage shot = window->window()->grab().toImage();
    EXPECT_EQ(shot.width(), SVSMainWindowController::kWindowWidth);
    EXPECT_TRUE(shot.save(QDir(screens).filePath(QStringLiteral("receiver-main-window.png"))));
}

// The commands under their own words (the tour is the tour, whatever the framework behind it is
// called); what the tour's pages name of them is checked beside the settings window.
TEST(ApplicationWindows, TheTrayMenuNamesTheApplicationsCommandsAsTheTourDoes)
{
    SVSApplicationWindows windows;
    QStringList commands;
    // Separators and other entries without an action name are passed over. The order of the rest
    // is part of what is checked.
    for (const QAction *item : windows.statusItemController().menu()->actions())
        if (!item->objectName().isEmpty())
            commands << item->text();
    EXPECT_EQ(commands, QStringList({"Receive Audio", "Show Window", "Mute", "About Davudov Ovuraruza", "Tour", "Help"}));
}

// About names the version and the licences of what the program is built on, in one box however
// often it is asked for; Help shows the user's guide that ships with it.
TEST(ApplicationWindows, AboutAndHelpFromTheTrayMenuShowWhatTheyPromise)
{
    SVSApplicationWindows windows;
    QMenu *menu = windows.statusItemController().menu();
    // Finds a command by its action and not by its words, so rewording an item does not break this
    // test. Null when there is none, which the callers assert on.
    const auto row = [menu](const char *action) -> QAction * {
        for (QAction *item : menu->actions())
            if (item->objectName() == QLatin1String(action))
                return item;
        return nullptr;
    };
    // Looks through the whole application's windows, since the menu's actions hand back nothing
    // that leads to what they opened.
    const auto shown = [] {
        QList<QWidget *> widgets;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                widgets << widget;
        return widgets;
    };

    QAction *about = row("showAbout:");
    ASSERT_TRUE(about);
    about->trigger();
    // trigger() returns while the box stays open, which is what makes a second request possible.
    // It must bring up the same box again and not another one.
    about->trigger();
    QList<QMessageBox *> boxes;
    for (QWidget *widget : shown())
        if (auto *box = qobject_cast<QMessageBox *>(widget))
            boxes << box;
    ASSERT_EQ(boxes.size(), 1) << "a second click shows the same box";
    EXPECT_EQ(boxes[0]->windowTitle(), QStringLiteral("About Davudov Ovuraruza"));
    // Asks for the shape of a version, such as "Version 2.1", and not for a particular number, so
    // a release does not break it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Version [0-9]+\\.[0-9]+")).match(boxes[0]->text()).hasMatch())
        << boxes[0]->text().toStdString();
    // Looked for in the box's secondary text, apart from the version line above.
    for (const char *library : {"Qt 6", "OpenSSL", "GMP", "libavcodec", "Avahi", "PulseAudio", "libsecret", "libplist"})
        EXPECT_TRUE(boxes[0]->informativeText().contains(QLatin1String(library))) << library;
    QTest::qWait(100);
    // Saved just when a folder is named; unlike the main window's picture there is no default
    // folder here.
    if (const QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR"); !screens.isEmpty())
        EXPECT_TRUE(boxes[0]->grab().save(QDir(screens).filePath(QStringLiteral("receiver-about.png"))));

    QAction *help = row("showHelp:");
    ASSERT_TRUE(help);
    help->trigger();
    QTextBrowser *page = nullptr;
    // The About box is still open, so the search goes from window to window and takes the first
    // that contains a text browser.
    for (QWidget *widget : shown())
        if (!page)
            page = widget->findChild<QTextBrowser *>();
    ASSERT_TRUE(page) << "Help shows no page";
    EXPECT_EQ(page->window()->windowTitle(), QStringLiteral("Davudov Ovuraruza Help"));
    // The text as a reader sees it, without markup, so neither list below can match a tag or a
    // link target.
    const QString text = page->toPlainText();
    // Written for the one who uses it: how to play here, the window, the tray, the settings by the
    // names they carry, and what to do when it does not work.
    for (const char *part : {"Playing to this computer", "AirPlay", "Settings", "Require password", "Play through", "Open at login",
                             "Turning receiving off", "Quit Davudov Ovuraruza", "When something does not work"})
        EXPECT_TRUE(text.contains(QLatin1String(part))) << part << " is not in the help";
    // Not the developers' notes: no build commands, settings keys, files or bus names.
    for (const char *developers : {"cmake", "scripts/", "build/", "gdbus", "com.rizudoza", "XDG_", ".plist", "lastSelectedZizarid",
                                   "playbackVolume", "receiverKeyFile", "secret-tool", "SIGTERM"})
        EXPECT_FALSE(text.contains(QLatin1String(developers), Qt::CaseInsensitive)) << developers << " is in the help";
    QTest::qWait(100);
    if (const QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR"); !screens.isEmpty())
        EXPECT_TRUE(page->window()->grab().save(QDir(screens).filePath(QStringLiteral("receiver-help.png"))));
}

} // namespace
