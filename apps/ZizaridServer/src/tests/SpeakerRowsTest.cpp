// The linked sender's speakers in the main window: a row's transmit states, its requests and the
// sender's errors; the rows laid out computer, GROUPS, SPEAKERS in name order with the scroll view
// capped; a row switching a speaker on through the sender; the spinner of the transport buttons on
// the test's clock; and the sources' pull-down.

#include "WindowFakes.h"

#include "mainwindow/SVSSelectors.h"
#include "mainwindow/SVSSpeakerViewController.h"
#include "mainwindow/SVSSpinnerButton.h"

#include "dezovurodarazar/remote/SVSRemoteSpeaker.h"
#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVImageButton.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "virirez/FNGuiCategories.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <numbers>

using namespace windowtest;

namespace {

// Drives single speaker rows, the main window that holds them, the spinner button and the source
// menu against a test client that plays the linked sender. Clicks and slider moves go from a row
// to the client, which records each request as text in its call list; the sender's answers are
// played by changing the client's speakers or by posting an error notification. After changing the
// speakers a test calls the row's or the window's update, and the row then compares its state with
// what the sender reports. The spinner runs on a manual clock, so no test waits for real time.
const QString kKitchen = QStringLiteral("AA:BB@Kitchen");

class SpeakerRowsTest : public ::testing::Test
{
protected:
    // The members below are already built when this body runs. The client must be both browsed and
    // linked before a test makes a window, because the window lists the linked sender's speakers
    // as it is constructed.
    SpeakerRowsTest()
    {
        delegate->manager.browsed << client;
        delegate->manager.linked = client;
        client->metadata.isRemoteControlAvailable = true;
    }
    // The speaker is looked up in the client's list at the time of the call, so a test adds it
    // first. The row stands alone, without a window, and its owner has to call its update.
    std::unique_ptr<SVSSpeakerViewController> makeRow(const QString &identifier = kKitchen)
    {
        return std::make_unique<SVSSpeakerViewController>(client->speakers.speakerWithIdentifier(identifier), delegate->manager);
    }
    // Posts what the client would post when a request fails, with the client as the notification's
    // object. The row has reacted by the time this returns, so the callers check its state
    // straight away.
    void postError(qint64 code, const QString &identifier, const QString &domain = CWRClientErrorDomain)
    {
        NotificationCenter::defaultCenter().postNotification(
            CWRClientErrorNotification, client.get(),
            {{CWRClientErrorUserInfoKey, QVariant::fromValue(Error(domain, code))}, {CWRClientLongIdentifierUserInfoKey, identifier}});
    }

    std::shared_ptr<WindowDelegate> delegate = std::make_shared<WindowDelegate>();
    std::shared_ptr<SpeakerClient> client = std::make_shared<SpeakerClient>(QStringLiteral("Office Mac"));
    ManualWindowClock clock;
};

// ---- One row ----

TEST_F(SpeakerRowsTest, TransmitStateTable)
{
    // States as the rows use them: 0 is off, 1 waits for the sender to switch on, 2 is on, 3 waits
    // for it to switch off. For example {3, true, 3, false, true}: the speaker still plays after
    // the click to stop, so the row keeps waiting, with its button disabled and errors observed.
    // Only the two waiting states observe errors.
    struct Case {
        unsigned state; // reached as the user would: from the speaker, then a click
        bool connectedNow;
        unsigned newState;
        bool enabled;
        bool observing;
    } cases[] = {
        {0, true, 2, true, false},  {0, false, 0, true, false}, {1, true, 2, true, false}, {1, false, 1, false, true},
        {2, true, 2, true, false},  {2, false, 0, true, false}, {3, true, 3, false, true},  {3, false, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", connected " << c.connectedNow);
        // Every case starts from an empty list, so that the speaker of the case before, with its
        // connection, does not carry over.
        client->speakers = {};
        // States 2 and 3 can only be reached from a speaker that already plays: a new row takes 2
        // from it, and a click then leads to 3. States 0 and 1 start from a silent one in the same
        // way.
        const bool connectedAtFirst = c.state == 2 || c.state == 3;
        client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay, connectedAtFirst);
        auto row = makeRow();
        if (c.state == 1 || c.state == 3)
            row->toggleTransmit();
        // Guards the starting point: if the click did not lead to the state in the table, the
        // checks after the update would be about another transition.
        ASSERT_EQ(row->state(), c.state);
        client->setConnected(kKitchen, c.connectedNow);
        row->updateInterface();
        EXPECT_EQ(row->state(), c.newState);
        EXPECT_EQ(row->transmitButton()->isEnabled(), c.enabled);
        EXPECT_EQ(row->isObservingErrors(), c.observing);
        // The picture follows what the user asked for, not what the sender has confirmed: state 1
        // already looks on, and state 3 already looks off.
        const bool on = c.newState == 1 || c.newState == 2;
        EXPECT_EQ(row->transmitButton()->imageName(), on ? QStringLiteral("svs_transmit_btn_on") : QStringLiteral("svs_transmit_btn"));
        EXPECT_EQ(row->transmitButton()->pressedImageName(),
                  on ? QStringLiteral("svs_transmit_btn_on_pressed") : QStringLiteral("svs_transmit_btn_pressed"));
        EXPECT_EQ(row->transmitButton()->accessibleDescription(), on ? QStringLiteral("stop transmit") : QStringLiteral("transmit"));
    }
}

TEST_F(SpeakerRowsTest, ARequestThatIsNotSentChangesNothing)
{
    client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay);
    client->connectSucceeds = false;
    auto row = makeRow();
    row->toggleTransmit();
    // The request is recorded although it fails, so it is the client's refusal that keeps the row
    // in state 0, not a click that was ignored.
    EXPECT_EQ(client->calls, QStringList{QStringLiteral("connect ") + kKitchen});
    EXPECT_EQ(row->state(), 0u);
    EXPECT_FALSE(row->isObservingErrors());
    EXPECT_TRUE(row->transmitButton()->isEnabled());
}

TEST_F(SpeakerRowsTest, AFailedSwitchOfThisSpeakerEndsTheWait)
{
    client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay);
    auto row = makeRow();
    row->toggleTransmit();
    ASSERT_FALSE(row->transmitButton()->isEnabled());
    // Another speaker's failure, another kind of error, another domain: still waiting.
    postError(CWRClientConnectToSpeakerError, QStringLiteral("CC@Den"));
    postError(CWRClientSetSpeakerVolumeError, kKitchen);
    postError(CWRClientConnectToSpeakerError, kKitchen, QStringLiteral("OtherDomain"));
    EXPECT_EQ(row->state(), 1u);
    EXPECT_FALSE(row->transmitButton()->isEnabled());
    // Only now do the domain, the code and the identifier all match what the row waits for. It
    // falls back to state 0 and stops observing, so the user can try again.
    postError(CWRClientConnectToSpeakerError, kKitchen);
    EXPECT_EQ(row->state(), 0u);
    EXPECT_TRUE(row->transmitButton()->isEnabled());
    EXPECT_FALSE(row->isObservingErrors());
}

TEST_F(SpeakerRowsTest, GroupsHaveNoVolumeAndSpeakersSendTheirs)
{
    client->addSpeaker(QStringLiteral("group-1"), QStringLiteral("Downstairs"), SVDodovevazuSpeakerTypeGroup);
    client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay, false, 0.25);
    auto group = makeRow(QStringLiteral("group-1"));
    EXPECT_TRUE(group->hidesVolume());
    EXPECT_TRUE(group->volumeSlider()->isHidden());
    auto row = makeRow();
    EXPECT_FALSE(row->volumeSlider()->isHidden());
    EXPECT_FLOAT_EQ(row->volumeSlider()->floatValue(), 0.25f);
    row->volumeSlider()->setFloatValue(0.6f);
    // Setting the slider's value and reporting the slide are separate steps here. The list below
    // holds exactly one entry, so the two together send one request, and building the group's row
    // and this one sent none.
    row->slideVolume();
    EXPECT_EQ(client->calls, QStringList{QStringLiteral("volume 0.6 ") + kKitchen});
}

// ---- The rows in the window ----

TEST_F(SpeakerRowsTest, RowsAreLaidOutComputerGroupsSpeakersInNameOrder)
{
    // Added in an order that is not the listed one, so the window has to sort. Names compare
    // without regard to case and with numbers by value: "room 2" comes before "Room 10", where
    // plain text order would put "Room 10" first. The speaker of the type "other" gets no row at
    // all.
    client->addSpeaker(QStringLiteral("local"), QStringLiteral("Computer"), SVDodovevazuSpeakerTypeLocal, true);
    client->addSpeaker(QStringLiteral("s10"), QStringLiteral("Room 10"), SVDodovevazuSpeakerTypeAirplay);
    client->addSpeaker(QStringLiteral("s2"), QStringLiteral("room 2"), SVDodovevazuSpeakerTypeChromecast);
    client->addSpeaker(QStringLiteral("bt"), QStringLiteral("Headphones"), SVDodovevazuSpeakerTypeBluetooth);
    client->addSpeaker(QStringLiteral("g"), QStringLiteral("Everywhere"), SVDodovevazuSpeakerTypeGroup);
    client->addSpeaker(QStringLiteral("x"), QStringLiteral("Strange"), QStringLiteral("other"));
    SVSMainWindowController window(delegate, clock.scheduler());
    EXPECT_EQ(window.speakerListing(), (QStringList{QStringLiteral("Computer"), QStringLiteral("[GROUPS]"), QStringLiteral("Everywhere"),
                                                    QStringLiteral("[SPEAKERS]"), QStringLiteral("Headphones"),
                                                    QStringLiteral("room 2 |"), QStringLiteral("Room 10 |")}));
    EXPECT_TRUE(window.showsRemoteSpeakers());
    EXPECT_EQ(window.remoteSpeakersToggle()->text(), QStringLiteral("Hide Remote Speakers"));
    // Its title fits inside it, clear of its rounded caps (half its height each side).
    const QPushButton *toggle = window.remoteSpeakersToggle();
    // Two caps of half the height each add up to one full height, which is why the height is added
    // to the width of the text.
    EXPECT_LE(toggle->fontMetrics().horizontalAdvance(toggle->text()) + toggle->height(), toggle->width());
    EXPECT_LE(toggle->geometry().right(), window.window()->width());
    const int withRows = window.window()->height();
    // Gone from the sender: gone from the window; no groups left: no header.
    client->speakers.removeSpeakers({QVariantMap{{QStringLiteral("longIdentifier"), QStringLiteral("g")}},
                                     QVariantMap{{QStringLiteral("longIdentifier"), QStringLiteral("local")}}});
    // Rows and headers are worked out again from the client's current list. Without the group the
    // GROUPS header has nothing under it and goes too, and the window becomes lower by what was
    // removed.
    window.updateRemoteSpeakers();
    EXPECT_EQ(window.speakerListing(), (QStringList{QStringLiteral("[SPEAKERS]"), QStringLiteral("Headphones"),
                                                    QStringLiteral("room 2 |"), QStringLiteral("Room 10 |")}));
    EXPECT_LT(window.window()->height(), withRows);
    // Hidden by the user: the window shrinks to its base; shown again it grows back.
    window.toggleRemoteSpeakers();
    EXPECT_FALSE(window.showsRemoteSpeakers());
    EXPECT_EQ(window.remoteSpeakersToggle()->text(), QStringLiteral("Show Remote Speakers"));
    // The choice is also written to the preferences, not just kept in the window.
    EXPECT_TRUE(delegate->prefs->remoteControlsHidden());
    const int base = window.window()->height();
    window.toggleRemoteSpeakers();
    // The scroll view accounts for the whole difference between the two heights, so showing the
    // rows again leaves no gap and cuts nothing off.
    EXPECT_EQ(window.window()->height(), base + window.remoteSpeakersScrollView()->height());
}

TEST_F(SpeakerRowsTest, ThirtySpeakersStopTheScrollViewAt450)
{
    for (int i = 0; i < 30; ++i)
        client->addSpeaker(QStringLiteral("id%1").arg(i), QStringLiteral("Speaker %1").arg(i), SVDodovevazuSpeakerTypeAirplay);
    SVSMainWindowController window(delegate, clock.scheduler());
    // The view stops at the cap while the content widget inside it keeps its full height; that
    // difference is what can be scrolled.
    EXPECT_EQ(window.remoteSpeakersScrollView()->height(), SVSMainWindowController::kMaxSpeakersHeight);
    EXPECT_GT(window.remoteSpeakersScrollView()->widget()->height(), SVSMainWindowController::kMaxSpeakersHeight);
    // Thirty speakers and the SPEAKERS header; there are no groups, so no second header.
    EXPECT_EQ(window.speakerListing().size(), 31);
    // Three speakers: as tall as their rows.
    SpeakerClient few(QStringLiteral("Few"));
    client->speakers = {};
    for (int i = 0; i < 3; ++i)
        client->addSpeaker(QStringLiteral("id%1").arg(i), QStringLiteral("Speaker %1").arg(i), SVDodovevazuSpeakerTypeAirplay);
    window.updateRemoteSpeakers();
    EXPECT_EQ(window.remoteSpeakersScrollView()->height(), window.remoteSpeakersScrollView()->widget()->height());
    EXPECT_LT(window.remoteSpeakersScrollView()->height(), SVSMainWindowController::kMaxSpeakersHeight);
}

// A thousand speakers: every one is in the listing, but only those in sight have views, and
// scrolling makes the rows it brings into sight. A row that waits for the sender's answer to its
// switch keeps waiting when it is scrolled away, and is the same row when it comes back.
TEST_F(SpeakerRowsTest, OnlyTheRowsInSightAreMade)
{
    // Padding to four digits makes id0000 the first row and id0999 the last in name order, so the
    // test knows which rows lie at the ends.
    for (int i = 0; i < 1000; ++i)
        client->addSpeaker(QStringLiteral("id%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("Speaker %1").arg(i, 4, 10, QLatin1Char('0')),
                           SVDodovevazuSpeakerTypeAirplay);
    SVSMainWindowController window(delegate, clock.scheduler());
    window.showWindow();
    EXPECT_EQ(window.speakerListing().size(), 1001);
    // An upper bound, not an exact count: as many rows of group height as fit under the cap, in
    // whole numbers, plus four to spare.
    const size_t inSight = SVSMainWindowController::kMaxSpeakersHeight / SVSSpeakerViewController::kGroupRowHeight + 4;
    EXPECT_LE(window.rowViewCount(), inSight);
    SVSSpeakerViewController *first = window.rowForSpeaker(QStringLiteral("id0000"));
    ASSERT_NE(first, nullptr);
    // Null means that no view exists for the speaker now, although the listing includes it.
    EXPECT_EQ(window.rowForSpeaker(QStringLiteral("id0999")), nullptr);
    QTest::mouseClick(first->transmitButton(), Qt::LeftButton);
    // The wait is what keeps this row alive later; a row in a settled state could be dropped once
    // it is out of sight.
    ASSERT_TRUE(first->isObservingErrors());

    QScrollBar *scroll = window.remoteSpeakersScrollView()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->maximum());
    SVSSpeakerViewController *last = window.rowForSpeaker(QStringLiteral("id0999"));
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->view()->isVisibleTo(window.window()));
    // Jumping to the end makes the rows there, without leaving views for those passed over.
    EXPECT_EQ(window.rowForSpeaker(QStringLiteral("id0500")), nullptr);
    EXPECT_EQ(window.rowForSpeaker(QStringLiteral("id0000")), first) << "the waiting row is kept";
    // One more than before, for the waiting row that is kept out of sight.
    EXPECT_LE(window.rowViewCount(), inSight + 1);
    // An update while scrolled away must neither make the missing rows nor gather extra ones.
    window.updateRemoteSpeakers();
    EXPECT_LE(window.rowViewCount(), inSight + 1);
    scroll->setValue(0);
    // The same pointer matters, not just a row for the same speaker: a new row would have lost the
    // wait and its error observer.
    EXPECT_EQ(window.rowForSpeaker(QStringLiteral("id0000")), first);
    EXPECT_TRUE(first->isObservingErrors());
}

TEST_F(SpeakerRowsTest, NoRowsWithoutRemoteControl)
{
    client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay);
    // The speaker stays in the client's list; without remote control the window shows neither the
    // rows nor the button that would reveal them.
    client->remoteControl = false;
    SVSMainWindowController window(delegate, clock.scheduler());
    EXPECT_FALSE(window.showsRemoteSpeakers());
    EXPECT_TRUE(window.remoteSpeakersToggle()->isHidden());
    EXPECT_TRUE(window.speakerListing().isEmpty());
}

TEST_F(SpeakerRowsTest, ARowSwitchesTheSendersSpeakerOn)
{
    client->addSpeaker(kKitchen, QStringLiteral("Kitchen"), SVDodovevazuSpeakerTypeAirplay);
    SVSMainWindowController window(delegate, clock.scheduler());
    window.showWindow();
    SVSSpeakerViewController *row = window.rowForSpeaker(kKitchen);
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row->transmitButton(), Qt::LeftButton);
    EXPECT_EQ(client->calls, QStringList{QStringLiteral("connect ") + kKitchen});
    EXPECT_EQ(row->state(), 1u);
    EXPECT_EQ(row->transmitButton()->imageName(), QStringLiteral("svs_transmit_btn_on"));
    EXPECT_FALSE(row->transmitButton()->isEnabled());
    // The sender reports it playing: the speakers' change reaches the window.
    client->setConnected(kKitchen, true);
    window.updateRemoteSpeakers();
    // The update has to reuse the row, since the row itself remembers that it was waiting and goes
    // from 1 to 2 once the speaker is connected.
    EXPECT_EQ(window.rowForSpeaker(kKitchen), row) << "the same row is kept";
    EXPECT_EQ(row->state(), 2u);
    EXPECT_TRUE(row->transmitButton()->isEnabled());
    // And off again.
    QTest::mouseClick(row->transmitButton(), Qt::LeftButton);
    EXPECT_EQ(client->calls.last(), QStringLiteral("disconnect ") + kKitchen);
    // The speaker still counts as connected here, so the row waits in 3 until the sender reports
    // otherwise.
    EXPECT_EQ(row->state(), 3u);
}

// ---- The spinner ----

TEST_F(SpeakerRowsTest, SpinnerTurnsHalfATurnASecondForTwoSeconds)
{
    SVSSpinnerButton button(nullptr, clock.scheduler());
    button.resize(40, 40);
    button.setImageNames(QStringLiteral("svs_controls_playpause"), QStringLiteral("svs_controls_playpause_pressed"),
                         QStringLiteral("svs_spinner_lg"));
    // The image keeps 4 pixels clear on each side: 40 - 2 * 4 = 32.
    EXPECT_EQ(button.imageRect(), QRectF(4, 4, 32, 32));
    button.startSpinning();
    EXPECT_TRUE(button.isSpinning());
    EXPECT_DOUBLE_EQ(button.spinnerAngle(), 2 * std::numbers::pi);
    clock.advance(1.0); // 13 ticks of 0.075 s
    // Each tick takes its own interval off the countdown: 1.0 / 0.075 is 13.3, so 13 ticks have
    // fired and 2.0 - 0.975 = 1.025 seconds remain.
    EXPECT_NEAR(button.timerCountdown(), 2.0 - 13 * 0.075, 1e-9);
    // Again while spinning: the countdown starts over, on the same timer.
    button.startSpinning();
    EXPECT_DOUBLE_EQ(button.timerCountdown(), 2.0);
    // A second timer would make the ticks come twice as often and end the spin early.
    EXPECT_EQ(clock.scheduled(), 1);
    const int firedBefore = clock.fired;
    clock.advance(2.1);
    EXPECT_FALSE(button.isSpinning());
    // After 26 ticks 0.05 seconds are left, and the 27th takes the countdown to -0.025, which ends
    // the spin. The clock was moved far enough for a 28th tick, so the count also shows that the
    // timer has stopped.
    EXPECT_EQ(clock.fired - firedBefore, 27) << "2.0 / 0.075 ticks, rounded up";
    EXPECT_LE(button.timerCountdown(), 0);
    // Hiding stops it.
    button.startSpinning();
    // Hidden right after the start, with the countdown still full, so only the hiding can have
    // ended the spin.
    button.setVisible(false);
    EXPECT_FALSE(button.isSpinning());
}

// ---- Sources ----

TEST_F(SpeakerRowsTest, SourcesPullDownListsTheSendersSourcesBySection)
{
    // The name serves as the identifier as well, so a recorded request can be read against the
    // menu's text.
    const auto entry = [](const char *name) {
        return QVariantMap{{QStringLiteral("friendlyName"), QString::fromLatin1(name)}, {QStringLiteral("identifier"), QString::fromLatin1(name)}};
    };
    // The reply's sections do not map one to one onto the menu: of the system audio, "System-Wide
    // Audio" stands directly under Special Sources, while "Speech" and "Alerts" go into the Other
    // Sources submenu.
    client->sources = SVSAudioSourceList::initWithCWRReply({
        {QStringLiteral("recentApplications"), QVariantList{entry("Music")}},
        {QStringLiteral("specialApplications"), QVariantList{}},
        {QStringLiteral("audioDevices"), QVariantList{entry("Line In")}},
        {QStringLiteral("systemAudio"), QVariantList{entry("System-Wide Audio"), entry("Speech"), entry("Alerts")}},
        {QStringLiteral("runningApplications"), QVariantList{entry("Radio")}},
    });
    SVSSourceSelector selector(delegate->manager);
    QMenu menu;
    selector.willShowMenu(&menu);
    QStringList items;
    // Turns the menu into plain text: separators become dashes, and a disabled action, as the
    // section titles are, gets a colon so that it differs from a source that can be chosen.
    for (QAction *action : menu.actions())
        items << (action->isSeparator() ? QStringLiteral("---") : action->text().trimmed() + (action->isEnabled() ? QString() : QStringLiteral(":")));
    EXPECT_EQ(items, (QStringList{QStringLiteral("Recent Applications:"), QStringLiteral("Music"), QStringLiteral("---"),
                                  QStringLiteral("Audio Devices:"), QStringLiteral("Line In"), QStringLiteral("---"),
                                  QStringLiteral("---"), QStringLiteral("Special Sources:"), QStringLiteral("System-Wide Audio"),
                                  QStringLiteral("Other Sources"), QStringLiteral("---"), QStringLiteral("Running Applications:"),
                                  QStringLiteral("Radio")}));
    // Index 9 counts titles and separators too, including the two separators in a row at 5 and 6.
    QMenu *others = menu.actions().at(9)->menu();
    ASSERT_NE(others, nullptr);
    ASSERT_EQ(others->actions().size(), 2);
    others->actions().at(1)->trigger();
    EXPECT_EQ(client->calls, QStringList{QStringLiteral("source Alerts")});
    // No linked sender: an empty menu.
    delegate->manager.linked.reset();
    // The same menu is filled a second time, so this also shows that the entries from before are
    // removed first.
    selector.willShowMenu(&menu);
    EXPECT_TRUE(menu.actions().isEmpty());
}

} // namespace
