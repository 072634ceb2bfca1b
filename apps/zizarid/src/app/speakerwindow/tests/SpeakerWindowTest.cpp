// The speaker window offscreen, over a real cabinet on the offline audio devices: rows follow the
// cabinet's speakers (sections, headers, order, dividers, growth), volume linking, dropping an
// application on the window, and a picture of the window with speakers in three states.

#include "AppTestSupport.h"
#include "AudioTestFixture.h"
#include "QuietCabinet.h"
#include "SpeakerWindowTestSupport.h"
#include "AudioSourceTestSupport.h"
#include "TestEnv.h"

#include "dizevozov/SVImageButton.h"
#include "dizevozov/SVSpeakerHeaderViewController.h"
#include "app/speakerwindow/SVSpeakerViewController.h"
#include "app/speakerwindow/SVSpeakerWindowView.h"
#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVMetersView.h"
#include "dizevozov/SVScrollView.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/CWSystemVolume.h"
#include "speakers/SVDeviceSpeaker.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

#include <cmath>

using namespace windowtest;
using namespace std::chrono_literals;

namespace {

// Sets up what a speaker window needs: an offline default output with a volume, a real cabinet, an
// application controller and preferences of its own. A test adds scripted speakers to the cabinet,
// before or after makeWindow(), and never hands them to the window itself; what the window then
// shows is read with listing() or from its row controllers. The members' order matters for both
// construction and destruction.
class SpeakerWindowTest : public FileBackendTest
{
protected:
    // The order is needed: the output must be the default one and known to the system volume
    // before the cabinet is made over it. A failed ASSERT in here makes GoogleTest skip the test
    // body.
    void SetUp() override
    {
        apptest::resetPreferences();
        // A default output with a volume: the cabinet can link speaker volumes to it.
        systemOutput = addOutput();
        backend()->updateDevice(systemOutput, false, [](LMKFileAudioBackend::DeviceDescription &d) { d.volume = 0.4f; });
        backend()->setDefaultDevice(systemOutput, false);
        // The system volume learns of the new default output with a delay. Going on too early
        // could leave the cabinet without a volume to link to, and the linking test would fail now
        // and then.
        ASSERT_TRUE(testenv::waitUntil([] { return CWSystemVolume::sharedController().hasVolume(); }));

        cabinet = quietCabinet(prefs);
        controller.setSpeakerCabinet(cabinet);
        // localName() uses the local speaker without asking, and each expected listing starts with
        // its row.
        ASSERT_NE(cabinet->localSpeaker(), nullptr);
    }

    void TearDown() override
    {
        // The window goes first, since its rows refer to speakers of the cabinet. Then the
        // controller lets go of the cabinet, and the fixture drops its own reference last.
        window.reset();
        controller.setSpeakerCabinet(nullptr);
        cabinet.reset();
    }

    // Makes the window over the fixture's cabinet and preferences, without an audio source. The
    // reference is good until window is reset or makeWindow() is called again. The preferences are
    // passed as a plain pointer and have to outlive the window.
    SVSpeakerWindowController &makeWindow()
    {
        SVSpeakerWindowController::Environment environment;
        environment.cabinet = cabinet;
        environment.preferences = &prefs;
        window = std::make_unique<SVSpeakerWindowController>(environment);
        return *window;
    }

    // Adds a speaker the way discovery would, through the cabinet, and returns it so the test can
    // rename it or change its state. A window that already exists has to pick it up by itself.
    std::shared_ptr<ScriptedSpeaker> add(const QString &name, unsigned type = CWSpeakerTypeRemote,
                                         std::uint32_t state = CWSpeakerStateIdle)
    {
        auto speaker = std::make_shared<ScriptedSpeaker>(name, type, state);
        cabinet->addSpeaker(speaker);
        return speaker;
    }

    // The local speaker's name is not set by the tests, so the expected listings take it from the
    // cabinet instead of spelling it out.
    QString localName() const { return cabinet->localSpeaker()->displayName(); }

    CWAppController controller{[] { return QStringLiteral("Host"); }};
    // A random suite name keeps what one test stores away from the next. Members are built in the
    // order they are declared, so suite, defaults and prefs must stay in this order, each being
    // made from the one before.
    QString suite = QStringLiteral("zz.window.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    QString systemOutput;
    std::shared_ptr<CWSpeakerCabinet> cabinet;
    // Declared last and therefore destroyed first, before the cabinet and the preferences it
    // points to, even when a test ends early.
    std::unique_ptr<SVSpeakerWindowController> window;
};

} // namespace

// Changes the cabinet step by step and compares the whole list each time. In a listing, a name in
// brackets is a section header and a trailing " |" a row with a divider, which the first row of a
// section does not have.
TEST_F(SpeakerWindowTest, RowsFollowTheCabinetWithEachSectionHeadedOnlyWhileItHasRows)
{
    // This speaker is there before the window, so its row has to come from the cabinet's present
    // contents; the later ones come as changes.
    add(QStringLiteral("Speaker 10"));
    SVSpeakerWindowController &w = makeWindow();
    const QString local = localName();
    EXPECT_EQ(listing(w), QStringList({local, "[SPEAKERS]", "Speaker 10"}));

    // Numbers by value, case ignored; a new speaker takes its place at once.
    add(QStringLiteral("speaker 2"), CWSpeakerTypeBluetooth);
    add(QStringLiteral("Bedroom"), CWSpeakerTypeChromecast);
    // Compared as plain text, "10" would come before "2"; by value, 2 comes before 10. "Speaker
    // 10" had no divider while it was alone and gets one now that rows stand above it.
    EXPECT_EQ(listing(w), QStringList({local, "[SPEAKERS]", "Bedroom", "speaker 2 |", "Speaker 10 |"}));

    // The first group brings its header, above the other speakers.
    auto upstairs = add(QStringLiteral("Upstairs"), CWSpeakerTypeGroup);
    EXPECT_EQ(listing(w), QStringList({local, "[GROUPS]", "Upstairs", "[SPEAKERS]", "Bedroom", "speaker 2 |", "Speaker 10 |"}));

    // Types that are no speaker one can switch on get no row.
    add(QStringLiteral("Offline"), CWSpeakerTypeOffline);
    add(QStringLiteral("Nothing"), CWSpeakerTypeNone);
    // Still Bedroom, speaker 2 and Speaker 10: neither the offline speaker nor the one of type
    // none is counted.
    EXPECT_EQ(w.speakersViewControllers().size(), 3u);

    // A rename moves the row in its section at once; the new first row loses its divider.
    auto bedroom = std::static_pointer_cast<ScriptedSpeaker>(w.speakersViewControllers().front()->speaker());
    bedroom->rename(QStringLiteral("Studio"));
    // "Studio" sorts after "Speaker 10", so the row moves from first to last and gains a divider,
    // while "speaker 2" becomes first and loses its own.
    EXPECT_EQ(listing(w), QStringList({local, "[GROUPS]", "Upstairs", "[SPEAKERS]", "speaker 2", "Speaker 10 |", "Studio |"}));

    // The last group takes its header with it.
    cabinet->removeSpeaker(upstairs);
    EXPECT_EQ(listing(w), QStringList({local, "[SPEAKERS]", "speaker 2", "Speaker 10 |", "Studio |"}));
    // The header's view is kept for later use and only taken out of the window, so it still exists
    // here but has no parent.
    EXPECT_EQ(w.groupHeaderController()->view()->parentWidget(), nullptr);

    // Removing every other speaker leaves the local row alone.
    for (const auto &speaker : cabinet->allSpeakers())
        if (speaker->speakerType() != CWSpeakerTypeLocal)
            cabinet->removeSpeaker(speaker);
    EXPECT_EQ(listing(w), QStringList({local}));
    EXPECT_EQ(w.speakersHeaderController()->view()->parentWidget(), nullptr);
    EXPECT_TRUE(w.speakersViewControllers().empty());
    EXPECT_TRUE(w.groupViewControllers().empty());
}

// Goes the whole way from the right click to the stored entry. The delicate part is that choosing
// the item destroys the row and the menu whose click is still being handled, so the removal has to
// wait until that is over.
TEST_F(SpeakerWindowTest, HidingFromARowsMenuTakesTheSpeakerOutAndRemembersIt)
{
    add(QStringLiteral("Kitchen"));
    add(QStringLiteral("Den"));
    SVSpeakerWindowController &w = makeWindow();
    // Den sorts before Kitchen, so Kitchen is the last row. The plain pointer is good only while
    // the row exists; after the wait below, the test reads the listing instead.
    SVSpeakerViewController *kitchen = w.speakersViewControllers().back().get();
    ASSERT_EQ(kitchen->speaker()->displayName(), QLatin1String("Kitchen"));

    // As the user does it: a right click opens the row's menu, a click on the item chooses it.
    // The row goes away with its menu, so the menu must have finished with its click by then.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(20, 20), kitchen->view()->mapToGlobal(QPoint(20, 20)));
    // The call returns with the menu open, so the menu does not run a loop of its own, and the
    // clicks below can be sent from here.
    QCoreApplication::sendEvent(kitchen->view(), &rightClick);
    // A QPointer turns null when the menu is deleted, which lets the test check its end further
    // down; a plain pointer would be left dangling.
    QPointer<QMenu> menu = kitchen->menu();
    ASSERT_TRUE(menu && menu->isVisible());
    QAction *hide = menu->actions().first();
    // No mouse movement is sent that would bring the pointer onto the item, so it is made the
    // active one by hand.
    menu->setActiveAction(hide);
    const QPointF at = menu->actionGeometry(hide).center();
    // A menu chooses its item on release, and only after a press of its own. The held buttons
    // differ accordingly: left during the press, none at the release.
    QMouseEvent press(QEvent::MouseButtonPress, at, menu->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, menu->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &press);
    QCoreApplication::sendEvent(menu, &release);
    // The listing had four entries: the local row, the header, Den and Kitchen. Three are left
    // once the row is gone, which may take some turns of the event loop.
    ASSERT_TRUE(testenv::waitUntil([&] { return listing(w).size() == 3; }, 5s)) << listing(w).join(", ").toStdString();
    EXPECT_TRUE(menu.isNull()) << "the menu goes with its row";
    EXPECT_EQ(listing(w), QStringList({localName(), "[SPEAKERS]", "Den"}));
    // The cabinet keeps an entry for the hidden speaker, so that the choice is remembered and not
    // just the row removed.
    const QVariantList hidden = cabinet->hiddenSpeakerEntries();
    ASSERT_EQ(hidden.size(), 1);
    EXPECT_EQ(hidden.first().toMap().value(CWHiddenSpeakerDisplayNameKey).toString(), QLatin1String("Kitchen"));
}

// Follows the window's height as rows come and go. Up to the height of the visible screen the
// window fits its list exactly; beyond that the list scrolls inside it. The top edge must not move
// in either case, and the menu bar, where there is one, comes on top of the list's height.
TEST_F(SpeakerWindowTest, TheWindowGrowsDownToItsRowsThenScrollsWithinTheVisibleScreen)
{
    // With the application's menu bar on top or without it (where the desktop shows the menus).
    for (const bool withMenuBar : {false, true}) {
        SCOPED_TRACE(withMenuBar ? "with a menu bar" : "without a menu bar");
        QMenu menu(QStringLiteral("Speakers"));
        menu.addAction(QStringLiteral("Speaker Window"));
        SVSpeakerWindowController &w = makeWindow();
        if (withMenuBar)
            w.setMenus({&menu});
        QMainWindow *mainWindow = w.window();
        mainWindow->move(40, 30);
        w.showWindow();
        // Taken with just the local row in the list. The later heights are compared with these two
        // values, so the menu bar's height is already in oneRow.
        const int top = mainWindow->geometry().top();
        const int oneRow = mainWindow->height();
        const int bar = withMenuBar ? mainWindow->menuBar()->height() : 0;
        EXPECT_EQ(withMenuBar, bar > 0);
        EXPECT_EQ(w.scrollView()->height(), w.speakerWindowFlippedView()->height()) << "the whole list shows";

        add(QStringLiteral("Kitchen"));
        const int header = SVSpeakerHeaderViewController::kHeaderHeight;
        const int row = SVSpeakerViewController::kRowHeight;
        // The first speaker brings its section's header along, so the window grows by more than
        // one row here.
        EXPECT_EQ(mainWindow->height(), oneRow + header + row);
        EXPECT_EQ(mainWindow->geometry().top(), top) << "the top edge stays";
        EXPECT_EQ(w.scrollView()->height(), w.speakerWindowFlippedView()->height()) << "the whole list shows";
        // QRect::bottom() is the last row of pixels inside, one less than top plus height, hence
        // the + 1. The scroll view's geometry starts below the menu bar, so the bar's height is
        // added.
        EXPECT_EQ(mainWindow->height(), bar + w.scrollView()->geometry().bottom() + 1) << "nothing below the list";

        const int visible = mainWindow->screen()->availableGeometry().height();
        for (int i = 1; i <= 20; ++i)
            add(QStringLiteral("Room %1").arg(i));
        const int documentHeight = w.speakerWindowFlippedView()->height();
        // Kitchen and the 20 rooms make the 21. The list has its full height even though the
        // window can no longer show all of it.
        EXPECT_EQ(documentHeight, row + header + 21 * row) << "the local row, the header and 21 rows";
        EXPECT_LE(mainWindow->frameGeometry().height(), visible);
        // Together with the line above this allows one pixel: the window must use the whole
        // available height, not merely stay within it.
        EXPECT_GE(mainWindow->frameGeometry().height(), visible - 1);
        EXPECT_EQ(mainWindow->geometry().top(), top);
        // The scroll bar gets its range when the layout is next worked out, not at once, so this
        // is waited for.
        ASSERT_TRUE(testenv::waitUntil([&] { return w.scrollView()->verticalScrollBar()->maximum() > 0; }))
            << "the rest of the list is reached by scrolling";

        // Shrinks back when rows go.
        for (const auto &speaker : cabinet->allSpeakers())
            if (speaker->speakerType() != CWSpeakerTypeLocal)
                cabinet->removeSpeaker(speaker);
        // The starting height is reached exactly, which shows that the header's height goes as
        // well when the last speaker does.
        EXPECT_EQ(mainWindow->height(), oneRow);
        EXPECT_EQ(mainWindow->geometry().top(), top);
        // The window uses the menu made in this pass of the loop, so it must be gone before the
        // menu is destroyed at the closing brace.
        window.reset();
    }
}

// Linking swaps the slider and the mute button for a note, and unlinking swaps them back. Checked
// are rows that exist when the setting changes, a row that comes afterwards, and the group row,
// which takes the setting but has nothing to show for it.
TEST_F(SpeakerWindowTest, VolumeLinkingShowsTheNoteOnEveryRowWithVolumeControls)
{
    auto kitchen = add(QStringLiteral("Kitchen"));
    add(QStringLiteral("Everywhere"), CWSpeakerTypeGroup);
    SVSpeakerWindowController &w = makeWindow();
    // These point to the row objects, not to places in the list. When Attic takes the front place
    // later on, they still mean the local row and Kitchen, and the last loop relies on that.
    const auto rows = {w.computerSpeakerViewController(), w.speakersViewControllers().front().get()};
    SVSpeakerViewController *group = w.groupViewControllers().front().get();

    // This holds because of the default output with a volume from SetUp; without it there would be
    // nothing to link to.
    ASSERT_TRUE(cabinet->canLinkVolumeToSystem());
    cabinet->setLinksVolumeToSystem(true);
    for (SVSpeakerViewController *row : rows) {
        SCOPED_TRACE(row->speaker()->displayName().toStdString());
        EXPECT_TRUE(row->linksVolumeToSystem());
        EXPECT_FALSE(row->volumeLinkedField()->isHidden());
        EXPECT_TRUE(row->volumeSlider()->isHidden());
        EXPECT_TRUE(row->muteButton()->isHidden());
    }
    EXPECT_TRUE(group->linksVolumeToSystem());
    EXPECT_TRUE(group->volumeView()->isHidden()) << "a group row has no volume to link";

    // A speaker that comes while linked shows the note from the start.
    add(QStringLiteral("Attic"));
    // Attic sorts before Kitchen, so the front row is the new one, made while linking was on.
    EXPECT_FALSE(w.speakersViewControllers().front()->volumeLinkedField()->isHidden());

    cabinet->setLinksVolumeToSystem(false);
    for (SVSpeakerViewController *row : rows) {
        EXPECT_TRUE(row->volumeLinkedField()->isHidden());
        EXPECT_FALSE(row->volumeSlider()->isHidden());
        EXPECT_FALSE(row->muteButton()->isHidden());
    }
}

// Sends drags and drops to the window's view and looks for their effect on the far side: in the
// board's log, in its source target and in the stored list of recent applications.
TEST_F(SpeakerWindowTest, DroppingOneApplicationSetsTheSourceAndAnythingElseIsRefused)
{
    // The controller with a board whose source target the drop changes.
    QStringList log;
    auto board = std::make_shared<apptest::FakeBoard>(log, std::nullopt);
    // Whatever saved state is passed in, the controller gets this board, so the test can look at
    // the very object the drop has to change.
    controller.setBoardFactory([&](const std::optional<QVariantMap> &) { return board; });
    controller.setWindows(std::make_unique<apptest::RecordingWindows>(log));
    controller.setStatusItemController(std::make_unique<apptest::RecordingStatusItemController>(log));
    controller.launch();
    ASSERT_TRUE(testenv::waitUntil([&] { return controller.audioBoard() != nullptr; }));
    // Given once more after the launch, so that the controller and the window work with the same
    // cabinet.
    controller.setSpeakerCabinet(cabinet);

    SVSpeakerWindowController &w = makeWindow();
    w.showWindow();
    QWidget *content = w.window()->centralWidget();
    // The central widget is the view that handles the drags; the cast relies on that.
    auto *view = static_cast<SVSpeakerWindowView *>(content);

    const QString dir = testenv::tempDir();
    // Writes a small file and returns its URL. The checks inside are EXPECTs because an ASSERT
    // returns without a value, which a lambda that returns a URL cannot do.
    const auto file = [&](const QString &name, const QByteArray &text, bool executable) {
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
        return QUrl::fromLocalFile(f.fileName());
    };
    // The desktop entry is written without the execute permission, yet it must be accepted: it
    // counts as an application by what it is, not by its mode.
    const QUrl player = file("player.desktop", "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\n", false);
    const QUrl tool = file("tool", "#!/bin/sh\n", true);
    const QUrl notes = file("notes.txt", "text", false);

    // The one accepted drop comes last. The refused ones before it must leave no trace, which the
    // list of recent applications at the end confirms.
    const struct {
        const char *name;
        QList<QUrl> urls;
        bool accepted;
    } cases[] = {
        {"two applications at once", {player, tool}, false},
        {"a document", {notes}, false},
        {"nothing on disk", {QUrl::fromLocalFile(dir + "/missing")}, false},
        {"a web address", {QUrl("https://localhost/player.desktop")}, false},
        {"one application", {player}, true},
    };
    // The middle of the source pop-up, in the coordinates of the view that receives the events.
    const QPoint inside = w.audioSourceView()->geometry().center();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that an entry in the log can only come from this drop.
        log.clear();
        QMimeData data;
        data.setUrls(c.urls);
        QDragEnterEvent enter(inside, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted);
        if (c.accepted) {
            // The drag offers both copy and link, and the view has to settle on link: the
            // application is pointed to as a source, not copied anywhere.
            EXPECT_EQ(enter.dropAction(), Qt::LinkAction);
            ASSERT_NE(view->dragView(), nullptr);
            EXPECT_FALSE(view->dragView()->isHidden()) << "the highlight shows over the source pop-up";
            EXPECT_EQ(view->dragView()->geometry(), w.audioSourceView()->geometry());
        } else {
            // The highlight may not have been made yet, as the refused cases run first, so a null
            // pointer is as good as a hidden view.
            EXPECT_TRUE(!view->dragView() || view->dragView()->isHidden()) << "a refused drag draws nothing";
        }
        // Qt would not deliver a drop after a refused enter, but the test sends it regardless, so
        // the drop handler must judge the files for itself.
        QDropEvent drop(QPointF(inside), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &drop);
        EXPECT_EQ(drop.isAccepted(), c.accepted);
        EXPECT_EQ(log.contains("board setSourceTarget"), c.accepted) << log.join(", ").toStdString();
        EXPECT_TRUE(!view->dragView() || view->dragView()->isHidden()) << "the highlight goes with the drop";
    }
    ASSERT_TRUE(board->target);
    EXPECT_TRUE(board->target->isApplicationTarget());
    // The list holds just the player: neither the tool nor the notes from the refused drops were
    // remembered. It is read from the shared preferences, not from the fixture's own.
    EXPECT_EQ(CWPreferences::sharedPrefs().autosaveApplications().value_or(QVariantList()), QVariantList({player.toLocalFile()}))
        << "the dropped application is the most recent one";
    controller.setSpeakerCabinet(nullptr);
}

// Opens the pop-up's menu without showing it and reads its items. The fixed entries are looked up
// singly, as the others depend on what runs on the machine, while the special section is compared
// whole so that a speech entry would be noticed.
TEST_F(SpeakerWindowTest, TheSourcePopUpIsTheSourceMenuButForSpeech)
{
    QStringList log;
    auto board = std::make_shared<apptest::FakeBoard>(log, std::nullopt);
    controller.setBoardFactory([&](const std::optional<QVariantMap> &) { return board; });
    controller.setWindows(std::make_unique<apptest::RecordingWindows>(log));
    controller.launch();
    ASSERT_TRUE(testenv::waitUntil([&] { return controller.audioBoard() != nullptr; }));
    // Gives the board a target, so that there is an item for the menu to tick.
    board->target = CWAudioTarget::systemAudioTarget();

    SVSpeakerWindowController &w = makeWindow();
    QMenu *menu = w.audioSourceView()->menu();
    // Emitted by hand in place of a real opening, so that whatever the menu prepares on opening is
    // there to be read.
    Q_EMIT menu->aboutToShow();
    QStringList top, special;
    for (QAction *item : menu->actions()) {
        top << item->text() + (item->isChecked() ? " [on]" : "");
        // The section is found by its object name, which does not depend on the wording of its
        // title.
        if (item->menu() && item->menu()->objectName() == "sourceSectionSpecial")
            for (QAction *inner : item->menu()->actions())
                special << inner->text();
    }
    EXPECT_TRUE(top.contains("Running Applications")) << top.join(", ").toStdString();
    EXPECT_TRUE(top.contains("System-Wide Audio [on]")) << top.join(", ").toStdString();
    EXPECT_EQ(special, QStringList({"Background Sounds"})) << "speech is offered in the tray's menu only";
    controller.setSpeakerCabinet(nullptr);
}

// The meter needs two things at once, a running source and a visible window; the test takes away
// first one and then the other. The effects button depends on neither and follows the patch alone.
TEST_F(SpeakerWindowTest, TheMeterRunsWhileShownAndStartedAndTheEffectsButtonFollowsThePatch)
{
    sourcetest::SourceEnvironment sourceEnvironment;
    const auto input = device(addToneInput({{{1000, 0.5}}}), true);
    ASSERT_TRUE(input);
    auto source = sourceEnvironment.makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(input));
    SVSpeakerWindowController::Environment environment;
    environment.cabinet = cabinet;
    // makeWindow() passes no source, so the window is made here. It gets a plain pointer to a
    // local object, which is why the test resets the window itself at the end instead of leaving
    // that to TearDown.
    environment.audioSource = source.get();
    environment.preferences = &prefs;
    window = std::make_unique<SVSpeakerWindowController>(environment);
    SVMetersView *meter = window->metersView();
    EXPECT_EQ(window->effectsButton()->imageName(), QLatin1String("sv_fx_off"));
    EXPECT_EQ(window->effectsButton()->pressedImageName(), QLatin1String("sv_fx_off_pressed"));

    // The source starts before the window is shown, so running alone must not be enough to start
    // the meter.
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    EXPECT_FALSE(meter->isMetering()) << "nothing to see while the window is hidden";
    window->showWindow();
    EXPECT_TRUE(prefs.isMainWindowVisible());
    EXPECT_TRUE(meter->isMetering());
    // The offline devices play as their clock is driven: a 0.5 tone reads about 0.35.
    EXPECT_TRUE(testenv::waitUntil([&] { return advance(4) && meter->floatValue() > 0.3f && meter->floatValue() < 0.4f; },
                                   std::chrono::seconds(10)))
        << "the tone shows on the meter: " << meter->floatValue();
    // Closing only hides the window: the source runs on, and showing the window again resumes the
    // meter. The preference follows both ways.
    window->window()->close();
    EXPECT_FALSE(meter->isMetering());
    EXPECT_FALSE(prefs.isMainWindowVisible());
    window->showWindow();
    EXPECT_TRUE(meter->isMetering());
    // Waits for a level that can be seen before the source is stopped. Otherwise the meter might
    // still be at zero from the reopening, and the check for silence below would prove nothing.
    ASSERT_TRUE(testenv::waitUntil([&] { return advance(4) && meter->floatValue() > 0.3f; }, std::chrono::seconds(10)));
    source->stop();
    EXPECT_FALSE(meter->isMetering()) << "a stopped source has nothing to meter";
    EXPECT_EQ(meter->floatValue(), 0.0f) << "a stopped source shows silence, not its last level";

    // A patch away from rest lights the effects button, as soon as it changes and after it is kept.
    const auto patch = source->effectsPatch();
    // A gain of 1.0 is the patch at rest, so 1.5 is enough to light the button. The way there is
    // told by modelChanged() and the way back by commitModel(), so either call has to update the
    // button by itself.
    patch->gainNode()->setGain(1.5f);
    patch->modelChanged();
    EXPECT_EQ(window->effectsButton()->imageName(), QLatin1String("sv_fx_on"));
    EXPECT_EQ(window->effectsButton()->pressedImageName(), QLatin1String("sv_fx_on_pressed"));
    patch->gainNode()->setGain(1.0f);
    patch->commitModel();
    EXPECT_EQ(window->effectsButton()->imageName(), QLatin1String("sv_fx_off"));

    // The origin is kept at quit, where the window stands.
    window->window()->move(60, 70);
    window->applicationWillTerminate();
    // Compared with where the window really is and not with (60, 70), as the platform may place it
    // somewhere else.
    EXPECT_EQ(prefs.mainWindowOrigin(), QPointF(window->window()->pos()));
    // The window must go before source, a local of this test that it points to.
    window.reset();
}

// Saves an image for a person to look at, with speakers that are connected, connecting and idle
// with a problem. The checks cover only that there is an image of the right size and that the rows
// behind it are the expected ones.
TEST_F(SpeakerWindowTest, APictureOfTheWindowWithSpeakersInThreeStates)
{
    // Each speaker is made in its state and then added, as the cabinet hands them over.
    const auto make = [](const QString &name, unsigned type, std::uint32_t state, const QString &icon) {
        auto speaker = std::make_shared<ScriptedSpeaker>(name, type, state);
        speaker->iconName = icon;
        return speaker;
    };
    auto livingRoom = make(QStringLiteral("Living Room"), CWSpeakerTypeRemote, CWSpeakerStateConnected, "sv_icon_apspeaker");
    auto kitchen = make(QStringLiteral("Kitchen"), CWSpeakerTypeRemote, CWSpeakerStateConnecting, "sv_icon_homepod");
    auto porch = make(QStringLiteral("Porch"), CWSpeakerTypeBluetooth, CWSpeakerStateIdle, "sv_icon_btspeaker");
    // Set before the speakers reach the cabinet, so the rows must take the problem, the mute and
    // the volume from the speaker when they are made, not from a notification.
    porch->transmissionProblem = true;
    porch->setMuted(true);
    livingRoom->setVolume(0.4f);
    for (const auto &speaker : {livingRoom, kitchen, porch})
        cabinet->addSpeaker(speaker);
    SVSpeakerWindowController &w = makeWindow();
    // There is no audio source to supply a title, so one is set by hand to give the picture a
    // source to show.
    w.setAudioSourceTitle(QStringLiteral("System Audio"), QIcon());
    w.showWindow();
    ASSERT_TRUE(testenv::waitUntil([&] { return w.window()->isVisible(); }));

    const QImage shot = w.window()->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The image is measured in device pixels and the window in logical ones: a window 300 wide
    // gives an image 600 wide at a ratio of 2.
    EXPECT_EQ(shot.width(), w.window()->width() * shot.devicePixelRatio());
    // save() does not create folders, so the folder has to exist first.
    QDir().mkpath(testenv::binaryDir() + "/artifacts");
    const QString path = testenv::binaryDir() + "/artifacts/speaker-window.png";
    ASSERT_TRUE(shot.save(path));
    // What the picture shows, as the rows hold it.
    EXPECT_EQ(listing(w), QStringList({localName(), "[SPEAKERS]", "Kitchen", "Living Room |", "Porch |"}));
}

// Looks through the whole window for buttons without an accessible name, then checks that the
// names of the image buttons change along with the speaker.
TEST_F(SpeakerWindowTest, AScreenReaderNamesEveryButtonOfTheWindowAndItsRows)
{
    auto den = add(QStringLiteral("Den"), CWSpeakerTypeRemote, CWSpeakerStateConnected);
    add(QStringLiteral("Porch"), CWSpeakerTypeBluetooth);
    add(QStringLiteral("Upstairs"), CWSpeakerTypeGroup);
    SVSpeakerWindowController &w = makeWindow();
    w.showWindow();

    // The effects button, and each row's transmit and mute buttons (the group's hidden one too).
    int buttons = 0;
    EXPECT_EQ(apptest::buttonsWithoutNames(w.window(), &buttons).join(", ").toStdString(), "");
    // One effects button and two buttons for each of four rows, the local one, Den, Porch and
    // Upstairs, make 9. The count also keeps the check above from passing because no buttons were
    // found.
    EXPECT_EQ(buttons, 1 + 2 * 4);

    // The image buttons are named by what they do now, and follow it.
    const SVSpeakerViewController &row = *w.speakersViewControllers().front();
    // Den sorts before Porch and is thus the front row; the names below are only right for a
    // connected speaker.
    ASSERT_EQ(row.speaker(), den);
    EXPECT_EQ(w.effectsButton()->accessibleName().toStdString(), "Effects");
    EXPECT_EQ(row.transmitButton()->accessibleName().toStdString(), "stop transmitting");
    EXPECT_EQ(row.muteButton()->accessibleName().toStdString(), "mute");
    // Connected to idle turns "stop transmitting" into "transmit", and muting turns "mute" into
    // "unmute". A name set once when the row is made would be wrong from here on.
    den->setSpeakerState(CWSpeakerStateIdle);
    den->setMuted(true);
    EXPECT_EQ(row.transmitButton()->accessibleName().toStdString(), "transmit");
    EXPECT_EQ(row.muteButton()->accessibleName().toStdString(), "unmute");
}
