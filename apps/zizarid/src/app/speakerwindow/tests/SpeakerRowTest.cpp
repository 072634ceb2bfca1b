// One speaker row offscreen: what it shows for each state, mute and a transmission problem, the
// group and local rows, the context menu, the slider and the speaker's volume without feedback,
// and every error of the application's domain as the alert the user reads, which opens nothing.

#include "PageCatcher.h"
#include "ScriptedDiscovery.h"
#include "SpeakerWindowTestSupport.h"
#include "TestEnv.h"

#include "Cast/CXCastError.h"
#include "dnssd/NetService.h"

#include "app/CWErrorAlertPresenter.h"
#include "dizevozov/SVImageButton.h"
#include "app/speakerwindow/SVSpeakerViewController.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeaker.h"
#include "speakers/SVChromecastSpeaker.h"
#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"
#include "dizevozov/SVHorizontalSlider.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

#include <gtest/gtest.h>

using namespace windowtest;

namespace {

// Gives a test a headless presenter, installed for the whole process through FNErrorWindow, so
// that an alert can be read as data instead of being looked for on screen. A test makes a speaker
// and a row over it, has the speaker tell something, then reads the row or presentations(). A test
// that needs real message boxes installs a presenter of its own and must put this one back at its
// end, because TearDown closes the alerts through it.
class SpeakerRowTest : public ::testing::Test
{
protected:
    // GoogleTest makes a new fixture object for each test, so the presenter starts with no
    // presentations and counts such as size() == 1 need no allowance for earlier tests.
    void SetUp() override { FNErrorWindow::setPresenter(presenter); }
    void TearDown() override
    {
        // The alerts are closed while the presenter that showed them is still installed; once it
        // is replaced by null there is nothing left to match their identifiers with.
        clearShown();
        FNErrorWindow::setPresenter(nullptr);
    }

    /// Closes what was shown (without a recovery) and forgets it: alerts nobody answered would
    /// keep their speakers until the process ends.
    void clearShown()
    {
        // -1 is no valid option index, so the alert is closed as unanswered. The recovery test
        // further down passes 0 and 1 instead, as the answers of a first and a second button.
        for (const FNErrorPresentation &shown : presenter->presentations())
            FNErrorWindow::dismiss(shown.identifier, -1, false);
        // After this the next report is the first entry again, which the tests rely on when they
        // read shown[0] or at(0).
        presenter->clear();
    }

    /// The user presses a key on the slider (each press moves it by the increment).
    static void pressOnSlider(SVSpeakerViewController &row, Qt::Key key)
    {
        // sendEvent delivers the key straight to the slider before it returns, so the caller can
        // check the result on the next line and the slider needs no focus or visible window. It
        // takes no ownership, which is why the event can live on the stack.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(row.volumeSlider(), &press);
    }

    std::shared_ptr<FNHeadlessErrorPresenter> presenter = std::make_shared<FNHeadlessErrorPresenter>();
};

} // namespace

// Drives one row through the whole table and compares the transmit button with the expected
// images, wording and enabled state. With a problem the expectations are the same four times over:
// the warning outranks the state, and even connecting and disconnecting, which otherwise disable
// the button, leave it clickable.
TEST_F(SpeakerRowTest, EachStateHasItsImagesTextAndEnabledControls)
{
    // The first three columns are what the speaker is set to, the others what the row must show.
    // The last one holds for the transmit button and, on a remote row, for the slider and the mute
    // button as well.
    const struct {
        const char *name;
        std::uint32_t state;
        bool problem;
        const char *image, *pressed, *text;
        bool enabled;
    } cases[] = {
        {"idle", CWSpeakerStateIdle, false, "sv_transmit_btn", "sv_transmit_btn_pressed", "transmit", true},
        {"connecting", CWSpeakerStateConnecting, false, "sv_transmit_btn_on", "sv_transmit_btn_on_pressed", "connecting", false},
        {"connected", CWSpeakerStateConnected, false, "sv_transmit_btn_on", "sv_transmit_btn_on_pressed", "stop transmitting", true},
        {"disconnecting", CWSpeakerStateDisconnecting, false, "sv_transmit_btn", "sv_transmit_btn_pressed", "disconnecting", false},
        // A speaker that cannot play as asked warns in every state and stays clickable.
        {"idle with a problem", CWSpeakerStateIdle, true, "sv_transmit_btn_error", "sv_transmit_btn_error_pressed", "warning", true},
        {"connecting with a problem", CWSpeakerStateConnecting, true, "sv_transmit_btn_error", "sv_transmit_btn_error_pressed", "warning", true},
        {"connected with a problem", CWSpeakerStateConnected, true, "sv_transmit_btn_error", "sv_transmit_btn_error_pressed", "warning", true},
        {"disconnecting with a problem", CWSpeakerStateDisconnecting, true, "sv_transmit_btn_error", "sv_transmit_btn_error_pressed", "warning", true},
    };
    // Both types must show the same transmit button. They part at the volume controls, which are
    // checked for the remote speaker alone.
    for (unsigned type : {unsigned(CWSpeakerTypeRemote), unsigned(CWSpeakerTypeGroup)}) {
        // Each row starts idle and is driven to the state by the speaker's own notification.
        auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), type);
        // The row outlives the cases on purpose: every case after the first also checks that
        // nothing of the one before it sticks. "idle with a problem" follows "disconnecting", for
        // example, so a button left disabled would be noticed there.
        SVSpeakerViewController row(speaker);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == CWSpeakerTypeGroup ? " (group)" : ""));
            // Set ahead of the state changes, so that the row already finds the new value when
            // their notification makes it look at the speaker again.
            speaker->transmissionProblem = c.problem;
            // Going through idle makes the next line a real change for every other state. From
            // "connecting" to "connected", for instance, the speaker goes connecting, idle,
            // connected.
            speaker->setSpeakerState(CWSpeakerStateIdle);
            speaker->setSpeakerState(c.state);
            // In the first case the speaker is idle already, so neither call above changes
            // anything and the row would not hear of the case. The notification is therefore given
            // by hand.
            if (c.state == CWSpeakerStateIdle)
                row.speakerDidChangeState(); // no change of state to tell
            EXPECT_EQ(row.transmitButton()->imageName(), QLatin1String(c.image));
            EXPECT_EQ(row.transmitButton()->pressedImageName(), QLatin1String(c.pressed));
            // The button shows pictures, so its wording is read from the accessible description,
            // the text a screen reader gets.
            EXPECT_EQ(row.transmitButton()->accessibleDescription(), QLatin1String(c.text));
            EXPECT_EQ(row.transmitButton()->isEnabled(), c.enabled);
            // A group row hides its volume view, so there is no slider or mute button whose state
            // matters.
            if (type == CWSpeakerTypeGroup)
                continue;
            EXPECT_EQ(row.volumeSlider()->isEnabled(), c.enabled);
            EXPECT_EQ(row.muteButton()->isEnabled(), c.enabled);
        }
    }
}

// The image and the text point in opposite directions: the image stands for how the speaker is
// now, the text for what a click will do. A speaker that sounds shows "sv_vol_unmute" and reads
// "mute"; after the click it shows "sv_vol_mute" and reads "unmute". Swapping either pair would
// tell the user the reverse of the truth.
TEST_F(SpeakerRowTest, MuteShowsItsImagesAndTheButtonFlipsTheSpeaker)
{
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    SVSpeakerViewController row(speaker);
    EXPECT_EQ(row.muteButton()->imageName(), QLatin1String("sv_vol_unmute"));
    EXPECT_EQ(row.muteButton()->pressedImageName(), QLatin1String("sv_vol_unmute_pressed"));
    EXPECT_EQ(row.muteButton()->accessibleDescription(), QLatin1String("mute"));

    // click() runs the button's handlers before it returns, so the speaker and the row can be
    // compared at once without waiting.
    row.muteButton()->click();
    EXPECT_TRUE(speaker->muted());
    EXPECT_EQ(row.muteButton()->imageName(), QLatin1String("sv_vol_mute"));
    EXPECT_EQ(row.muteButton()->pressedImageName(), QLatin1String("sv_vol_mute_pressed"));
    EXPECT_EQ(row.muteButton()->accessibleDescription(), QLatin1String("unmute"));

    // Muted from elsewhere (the menu's "Mute"): the row follows.
    speaker->setMuted(false);
    EXPECT_EQ(row.muteButton()->imageName(), QLatin1String("sv_vol_unmute"));
}

// One button does both jobs, chosen by the state the speaker is in: from idle it connects, from
// connected it disconnects. The counters show that each click made one call.
TEST_F(SpeakerRowTest, TheTransmitButtonSwitchesTheSpeaker)
{
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    SVSpeakerViewController row(speaker);
    row.transmitButton()->click();
    EXPECT_EQ(speaker->connects, 1);
    // The text is already "stop transmitting" and not "connecting", as the scripted speaker has
    // reached the connected state by the time click() returns.
    EXPECT_EQ(row.transmitButton()->accessibleDescription(), QLatin1String("stop transmitting"));
    row.transmitButton()->click();
    EXPECT_EQ(speaker->disconnects, 1);
    EXPECT_EQ(row.transmitButton()->accessibleDescription(), QLatin1String("transmit"));
}

// Compares three rows side by side. The group has a menu but no volume, the local speaker has
// volume but no menu, and the remote speaker has both.
TEST_F(SpeakerRowTest, GroupLocalAndOtherRowsDifferInVolumeAndMenu)
{
    auto group = std::make_shared<ScriptedSpeaker>(QStringLiteral("Upstairs"), CWSpeakerTypeGroup);
    auto local = std::make_shared<ScriptedSpeaker>(QStringLiteral("This Computer"), CWSpeakerTypeLocal);
    auto remote = std::make_shared<ScriptedSpeaker>(QStringLiteral("Kitchen"), CWSpeakerTypeRemote);
    SVSpeakerViewController groupRow(group), localRow(local), remoteRow(remote);

    EXPECT_TRUE(groupRow.hidesVolume());
    EXPECT_TRUE(groupRow.volumeView()->isHidden());
    // The group row is lower by the height of the volume view less 5, so 5 pixels of that space
    // stay. With a view 25 high, for example, the row would be 20 lower.
    EXPECT_EQ(groupRow.view()->height(), remoteRow.view()->height() - (SVSpeakerViewController::kVolumeViewHeight - 5));
    // Linking would bring up the note on a row with volume controls. Here the call is accepted and
    // must leave the note hidden, since the window hands the setting to group rows too.
    groupRow.setLinksVolumeToSystem(true);
    EXPECT_TRUE(groupRow.volumeLinkedField()->isHidden()) << "no note on a row without volume";
    // A group's volume does not reach a slider it does not show.
    group->setVolume(0.2f);
    // The check asks only that the slider did not take the group's value, whatever it rests at. It
    // would fail for the wrong reason if the slider happened to start at 0.2.
    EXPECT_NE(groupRow.volumeSlider()->floatValue(), 0.2f);

    // The menu's one item hides the speaker, and the local speaker's row offers no such thing,
    // hence a null menu that callers have to expect.
    EXPECT_EQ(localRow.menu(), nullptr);
    EXPECT_FALSE(localRow.hidesVolume());
    for (SVSpeakerViewController *row : {&groupRow, &remoteRow}) {
        // These two are ASSERTs because the lines after them use the menu and its first action; a
        // failure has to end the test before a null pointer or an empty list is read.
        ASSERT_NE(row->menu(), nullptr);
        ASSERT_EQ(row->menu()->actions().size(), 1);
        EXPECT_EQ(row->menu()->actions().first()->text(), "Hide " + row->speaker()->displayName());
    }
    EXPECT_EQ(remoteRow.nameField()->text(), QLatin1String("Kitchen"));
    // The row is not called here: the new name must reach its label through the speaker's own
    // notification.
    remote->rename(QStringLiteral("Pantry"));
    EXPECT_EQ(remoteRow.nameField()->text(), QLatin1String("Pantry"));
}

// Follows a volume change in both directions and counts how often the speaker is set. The two
// directions must not feed each other: a value that the speaker reports back after a user's step
// may not move the knob, and a knob moved by the speaker may not set the speaker again.
TEST_F(SpeakerRowTest, TheSliderSetsTheVolumeAndOnlyChangesFromElsewhereMoveIt)
{
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    // The order of the setup matters. The volume is set before rounding is turned on, so it is
    // stored as given, and the counter is cleared last, so this call is not counted. As the row is
    // made afterwards, the later count of 1 also shows that building a row does not set the
    // volume.
    speaker->setVolume(0.5f);
    speaker->roundsVolume = true;
    speaker->volumeChanges = 0;
    SVSpeakerViewController row(speaker);
    EXPECT_FLOAT_EQ(row.volumeSlider()->floatValue(), 0.5f);
    EXPECT_DOUBLE_EQ(row.volumeSlider()->minValue(), 0.0);
    EXPECT_DOUBLE_EQ(row.volumeSlider()->maxValue(), 1.0);
    // Volume runs from 0 to 1, so a key press moves the knob by a twentieth of its way.
    EXPECT_DOUBLE_EQ(row.volumeSlider()->increment(), 0.05);

    // The user moves the knob a step: the speaker takes the value (and keeps it rounded), and the
    // knob stays where the user put it instead of jumping to what the speaker reports back.
    pressOnSlider(row, Qt::Key_Right);
    // The step goes from 0.5 to 0.55. The speaker is set once with 0.55 and keeps 0.6, while the
    // knob stays at 0.55. If the row took over the reported value, the knob would jump to 0.6
    // under the user's hand.
    EXPECT_EQ(speaker->volumeChanges, 1);
    EXPECT_FLOAT_EQ(speaker->volume(), 0.6f);
    EXPECT_FLOAT_EQ(row.volumeSlider()->floatValue(), 0.55f);

    // A change from elsewhere (a remote control, the cabinet) moves the knob, and goes nowhere else.
    speaker->setVolume(0.2f);
    // The second change is the setVolume(0.2f) above itself. A row that wrote the knob's new
    // position back to the speaker would bring the count to 3.
    EXPECT_EQ(speaker->volumeChanges, 2);
    EXPECT_FLOAT_EQ(row.volumeSlider()->floatValue(), 0.2f);
    EXPECT_EQ(speaker->volumeChanges, 2) << "the knob moved by the speaker must not set the speaker again";
}

// Checks how a row turns an engine error into an alert: the title and text are chosen by domain
// and code, with the speaker's name filled in, while domain, code and the rest of the user info
// stay and the original error goes beneath as the underlying one. An error without wording of its
// own passes through unchanged.
TEST_F(SpeakerRowTest, ErrorsOfTheApplicationBecomeTitledAlertsNamingTheSpeaker)
{
    // Texts are compared whole, down to the blank lines and the kind of quotation marks, so a
    // change of wording in the row has to be made here as well.
    const struct {
        qint64 code;
        const char *title;
        const char *message;
    } cases[] = {
        {-2900, "Incompatible Device OS", "The remote speaker “Den” is using an OS version that is incompatible with Zizarid."},
        {-2800, "HomePod Firmware Update Needed", "In order to send audio to stereo paired HomePod speakers, those speakers must be running firmware 15.4 or higher.\n\nPlease update the HomePod firmware version on “Den” using Apple's “Home” app and try again."},
        {-2600, "No Audio Output Device Found", "No audio output device was found on your Mac. Please check the \"Sound\" System Preferences."},
        {-2000, "Could Not Connect To Remote Speaker", "It appears that a firewall on this computer is preventing Zizarid from connecting to \"Den\".\n\nPlease check your firewall settings and try again."},
        {-1900, "Could Not Connect To Remote Speaker", "This version of Zizarid is not compatible with \"Den\". A newer version may come with the system's packages."},
        {-1600, "Remote Speaker Connection Lost", "Zizarid lost its connection to \"Den\". Please check the remote speaker and try again."},
        {-1453, "Remote Speaker Already In Use", "To use \"Den\" with Zizarid, be sure all other sources are disconnected from it."},
        {-1402, "Incorrect Passcode", "The passcode supplied for \"Den\" was incorrect. Please check the on-screen display and try again."},
        {-1401, "Incorrect Password", "The password supplied for \"Den\" was incorrect. Please check it and try again."},
        {-1305, "No Audio Will Be Heard", "\"Den\" has no speakers attached. To hear audio, connect speakers to this device."},
        {-1300, "Could Not Connect To Remote Speaker", "Zizarid was unable to connect to \"Den\".\n\nPlease check the remote speaker and try again."},
    };
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    speaker->setSpeakerState(CWSpeakerStateConnected); // a lost connection is told by a speaker that is on
    SVSpeakerViewController row(speaker);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Without this the alerts of earlier codes would add up, and size() == 1 would hold for
        // the first case only.
        clearShown();
        // The description stands for text the user should not see and must be replaced by the
        // row's wording. "extra" stands for any other entry and must survive the rebuilding of the
        // user info.
        const Error original(CWZizaridErrorDomain, c.code, {{NSLocalizedDescriptionKey, "engine words"}, {"extra", 7}});
        speaker->reportErrorToDelegate(original);
        const auto shown = presenter->presentations();
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(shown[0].error);
        const Error &alert = *shown[0].error;
        // Domain and code are unchanged, so whoever receives the alert can still tell the error by
        // them.
        EXPECT_EQ(alert.domain(), CWZizaridErrorDomain);
        EXPECT_EQ(alert.code(), c.code);
        EXPECT_EQ(shown[0].messageText, QString::fromUtf8(c.title));
        // fromUtf8 is needed for the curly quotation marks in the first two messages. Read as
        // Latin-1, each of them would become three wrong characters.
        EXPECT_EQ(shown[0].informativeText, QString::fromUtf8(c.message));
        EXPECT_TRUE(shown[0].recoveryOptions.isEmpty()) << shown[0].recoveryOptions.join(", ").toStdString();
        EXPECT_EQ(shown[0].showsDetails, c.code == -1600) << "only a lost connection offers its details";
        EXPECT_EQ(alert.underlyingError(), original);
        EXPECT_EQ(alert.userInfo().value("extra").toInt(), 7) << "the original user info is kept";
        // The user info carries the shared pointer itself, so an alert that stays open also keeps
        // its speaker alive.
        EXPECT_EQ(alert.userInfo().value(SVSpeakerErrorSpeakerKey).value<std::shared_ptr<CWSpeaker>>(), speaker);
        // No recovery options means no object to carry one out; the key must be absent and not
        // merely null.
        EXPECT_FALSE(alert.userInfo().contains(NSRecoveryAttempterErrorKey));
    }

    // Errors the row has no words for are shown as they come.
    for (const Error &plain : {Error(NSPOSIXErrorDomain, -1600, {{NSLocalizedDescriptionKey, "posix"}}),
                               Error(CWZizaridErrorDomain, -1500, {{NSLocalizedDescriptionKey, "protocol"}})}) {
        // The first of these errors has the code of a lost connection but the POSIX domain, which
        // shows that the code alone does not choose the wording. The second has the right domain
        // and a code without wording.
        clearShown();
        speaker->reportErrorToDelegate(plain);
        ASSERT_EQ(presenter->presentations().size(), 1u);
        // The whole error is compared, so it must come through without the speaker in its user
        // info and without being wrapped in another one.
        EXPECT_EQ(*presenter->presentations()[0].error, plain);
    }
}

// Shows the same kind of alert through the application's real presenter, to check what the user
// gets in a QMessageBox: where the title and the text go, which buttons there are, and that the
// underlying error can be read in the details.
TEST_F(SpeakerRowTest, ALostConnectionIsAnAlertWithOKAndTheDetailsOfWhatBroke)
{
    auto boxes = std::make_shared<CWErrorAlertPresenter>();
    // Takes the place of the fixture's presenter until the last line of the test, which puts that
    // one back for TearDown.
    FNErrorWindow::setPresenter(boxes);
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    speaker->setSpeakerState(CWSpeakerStateConnected);
    SVSpeakerViewController row(speaker);
    // As the engine reports a session whose receiver went away: the connection error beneath.
    const Error broke(CWZizaridErrorDomain, -1300, {{NSLocalizedDescriptionKey, "Connection reset by peer"}});
    speaker->reportErrorToDelegate(Error(CWZizaridErrorDomain, -1600,
                                         {{NSLocalizedDescriptionKey, "The connection to the remote speaker was lost"},
                                          {NSUnderlyingErrorKey, QVariant::fromValue(broke)}}));
    // The report has returned with the box still open, so the presenter shows it without running a
    // loop of its own. A box run with exec() would hold the test here until somebody clicked.
    const auto open = boxes->openAlerts();
    ASSERT_EQ(open.size(), 1u);
    QMessageBox *box = open[0];
    EXPECT_EQ(box->text().toStdString(), "Remote Speaker Connection Lost") << "the title says what the text says";
    EXPECT_EQ(box->informativeText().toStdString(),
              "Zizarid lost its connection to \"Den\". Please check the remote speaker and try again.");
    QStringList buttons;
    // Button texts can contain "&" to mark the shortcut key, and their order is not what is
    // tested. Stripping the marks and sorting leaves a list that compares the same everywhere.
    // QMessageBox adds "Show Details..." itself once it has a detailed text.
    for (QAbstractButton *button : box->buttons())
        buttons << button->text().remove(QLatin1Char('&'));
    buttons.sort();
    EXPECT_EQ(buttons.join(", ").toStdString(), "OK, Show Details...") << "no page to learn more; the details to look at";
    EXPECT_TRUE(box->detailedText().contains(QLatin1String("Connection reset by peer"))) << box->detailedText().toStdString();

    box->button(QMessageBox::Ok)->click();
    // The box may leave the presenter's list only after events have run, so the test waits for
    // this instead of looking once.
    EXPECT_TRUE(testenv::waitUntil([&] { return boxes->openAlerts().empty(); }));
    FNErrorWindow::setPresenter(presenter);
}

// A lost connection told once the speaker was switched off (the user switched it off as its
// receiver was going silent, and the loss came after) raises no alert; told while the speaker is
// on, it does, and other errors of a switched-off speaker still do.
TEST_F(SpeakerRowTest, ALostConnectionToldAfterTheSwitchOffRaisesNoAlert)
{
    struct Case { const char *what; std::uint32_t state; Error error; bool shown; };
    // The last two columns pair an error with whether it is shown. The Cast errors go to a plain
    // remote speaker here, so it is the error's domain and code that silence the alert, not the
    // type of speaker.
    const Case cases[] = {
        {"lost while on", CWSpeakerStateConnected, Error(CWZizaridErrorDomain, -1600), true},
        {"lost while switching off", CWSpeakerStateDisconnecting, Error(CWZizaridErrorDomain, -1600), false},
        {"lost once off", CWSpeakerStateIdle, Error(CWZizaridErrorDomain, -1600), false},
        {"Cast lost once off", CWSpeakerStateIdle, Error(CXCastErrorDomain, CXCastError::Connection), false},
        {"Cast taken over once off", CWSpeakerStateIdle, Error(CXCastErrorDomain, CXCastError::ConnectionUserAbort), false},
        {"cannot connect", CWSpeakerStateIdle, Error(CWZizaridErrorDomain, -1300), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
        SVSpeakerViewController row(speaker);
        // The speaker is switched on first, so that idle here means switched off again and not
        // never used. For "lost while on" the next call sets the same state once more.
        speaker->setSpeakerState(CWSpeakerStateConnected);
        speaker->setSpeakerState(c.state);
        speaker->reportErrorToDelegate(c.error);
        // At idle, -1600 gives no alert and -1300 gives one: being switched off silences a loss,
        // while a failure to connect still has to be told.
        EXPECT_EQ(presenter->presentations().size(), c.shown ? 1u : 0u);
        clearShown();
    }
}

// A Cast receiver with a display may play with artifacts: the user is warned, in a warning box,
// while a Cast speaker's errors stay failures.
TEST_F(SpeakerRowTest, TheCastQualityWarningIsShownAsAWarningAndCastErrorsAsFailures)
{
    auto boxes = std::make_shared<CWErrorAlertPresenter>();
    FNErrorWindow::setPresenter(boxes);
    auto service = std::make_shared<scripted::Service>(CWChromecastServiceType, QStringLiteral("Screen-Cast"));
    // The name comes from the "fn" entry of the TXT record, given here with a port and no
    // addresses, so the speaker is described without any receiver on the network.
    service->resolve(8009, {}, NetService::dataFromTXTRecordDictionary({{QStringLiteral("fn"), "Screen"}}));
    auto speaker = std::make_shared<SVChromecastSpeaker>(service, nullptr);
    SVSpeakerViewController row(speaker);
    // This callback alone must raise the first alert; the test reports no error for it. The busy
    // error on the next line is reported by hand and raises the second.
    speaker->castvaleNode(nullptr, true);
    speaker->reportErrorToDelegate(Error(CXCastErrorDomain, CXCastError::DeviceBusy, {}));

    const auto open = boxes->openAlerts();
    // Both boxes are open together, in the order in which they were raised: an alert neither
    // replaces nor holds back the one before it.
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0]->text().toStdString(), "Remote Speaker May Have Poor Audio Quality");
    EXPECT_EQ(open[0]->icon(), QMessageBox::Warning);
    EXPECT_EQ(open[1]->text().toStdString(), "Remote Speaker Already In Use");
    EXPECT_EQ(open[1]->icon(), QMessageBox::Critical);
    // open is a copy of the presenter's list, so the loop is not disturbed when a click takes a
    // box off that list.
    for (QMessageBox *box : open)
        box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(testenv::waitUntil([&] { return boxes->openAlerts().empty(); }));
    FNErrorWindow::setPresenter(presenter);
}

// The program has no web site and no updater: no alert offers a page to learn more or an update
// to download (they would open pages that do not exist), and no answer to one opens anything.
TEST_F(SpeakerRowTest, AlertsOfferOnlyOKAndOpenNoPage)
{
    // Made before the first alert, so that a page opened at any point of the test is caught in its
    // list.
    apptest::PageCatcher catcher;
    auto speaker = std::make_shared<ScriptedSpeaker>(QStringLiteral("Den"), CWSpeakerTypeRemote);
    speaker->setSpeakerState(CWSpeakerStateConnected); // a lost connection is told by a speaker that is on
    SVSpeakerViewController row(speaker);
    for (qint64 code : {-2900, -2800, -2600, -2000, -1900, -1800, -1600, -1453, -1305, -1300}) {
        SCOPED_TRACE(code);
        // The alerts have no recovery options, yet they are answered as if a first or a second
        // button existed. An answer that still led somewhere would show in the catcher.
        for (int option : {0, 1}) {
            clearShown();
            speaker->reportErrorToDelegate(Error(CWZizaridErrorDomain, code));
            const auto shown = presenter->presentations();
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_TRUE(shown.front().recoveryOptions.isEmpty()) << shown.front().recoveryOptions.join(", ").toStdString();
            // "Update" is looked for with its quotation marks, the way a text would name a button.
            // The plain word is allowed: the message for -2800 asks the user to update the
            // firmware.
            for (const QString &words : {QStringLiteral("Learn More"), QStringLiteral("\"Update\""), QStringLiteral("download")})
                EXPECT_FALSE(shown.front().informativeText.contains(words)) << shown.front().informativeText.toStdString();
            FNErrorWindow::dismiss(shown.front().identifier, option, false);
            // The row is also asked directly, without an alert in between, and must report either
            // option as dealt with.
            EXPECT_TRUE(row.attemptRecoveryFromError(Error(CWZizaridErrorDomain, code), option));
        }
    }
    // GoogleTest evaluates what follows << only when the check fails, so first() is not called on
    // the empty list of a passing run.
    EXPECT_TRUE(catcher.pages.isEmpty()) << catcher.pages.first().toString().toStdString();

    // The firmware alert: its own words with the speaker's name, and OK.
    clearShown();
    speaker->reportErrorToDelegate(Error(CWZizaridErrorDomain, -1800));
    ASSERT_EQ(presenter->presentations().size(), 1u);
    const FNErrorPresentation firmware = presenter->presentations().at(0);
    // This title contains the speaker's name, unlike the fixed titles in the table of the test
    // above, which is why the alert is checked on its own.
    EXPECT_EQ(firmware.messageText, QStringLiteral("Unable To Connect to \"Den\""));
    EXPECT_EQ(firmware.informativeText,
              QStringLiteral("The firmware on the \"Den\" AirPort Express is out of date, preventing Zizarid from connecting. Update its firmware and try again."));
}

// The wording depends on what the receiver says of itself in its service record. Two remote
// speakers are built from records and given the same error codes, and the differences in the text
// are compared.
TEST_F(SpeakerRowTest, TheReceiverPicksTheWording)
{
    // Makes a speaker as discovery would, from a record whose name has an identifier, an "@" and
    // the readable name. "0011223344AA@Study" has to appear in the alerts as "Study".
    const auto remoteSpeaker = [](const QString &name, const QMap<QString, QByteArray> &txt) {
        auto record = std::make_shared<CWServiceRecord>();
        record->name = QStringLiteral("0011223344AA@") + name;
        record->type = CWRAOPServiceType;
        record->txtRecord = txt;
        return CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
    };
    auto ownReceiver = remoteSpeaker(QStringLiteral("Study"), {{"ksst", "svs"}, {"ksAudioFormats", "ALAC,L16"}});
    auto tv = remoteSpeaker(QStringLiteral("Lounge TV"), {{"am", "AppleTV1,1"}});
    ASSERT_TRUE(ownReceiver && tv);
    // The rows are not used by name again, but they must exist: they are what hears the speakers'
    // errors and turns them into alerts.
    SVSpeakerViewController ownRow(ownReceiver), tvRow(tv);

    // Returns a copy of the presentation, so a result kept by the caller stays valid when the next
    // call clears the list.
    const auto alertFor = [&](const std::shared_ptr<CWRemoteSpeaker> &speaker, qint64 code) {
        clearShown();
        speaker->reportErrorToDelegate(Error(CWZizaridErrorDomain, code));
        return presenter->presentations().at(0);
    };
    // The same code gives "Please check the remote speaker" for a receiver without these entries.
    // With them the text speaks of the firewall on the computer the receiver runs on.
    const FNErrorPresentation unreachable = alertFor(ownReceiver, -1300);
    EXPECT_EQ(unreachable.informativeText,
              "Zizarid was unable to connect to \"Study\".\n\nPlease check the firewall on the computer where \"Study\" is running and try again.");

    // For -1453 the TV's text has an extra clause about other audio being played, and the own
    // receiver gets the plain sentence, so both branches of the choice are covered.
    EXPECT_EQ(alertFor(tv, -1453).informativeText,
              "To use \"Lounge TV\" with Zizarid, be sure all other sources are disconnected from it, and that it isn't playing any other audio.");
    EXPECT_EQ(alertFor(ownReceiver, -1453).informativeText,
              "To use \"Study\" with Zizarid, be sure all other sources are disconnected from it.");
}
