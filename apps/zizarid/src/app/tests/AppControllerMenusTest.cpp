// The controller's menus read as QAction text, enabled and checked state and shortcuts: speaker
// order, the speakers menu's shortcuts, the status and taskbar menus, validation and actions.

#include "AppTestSupport.h"

#include "TestEnv.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "deriviru/LMKSpecialApps.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioTarget.h"
#include "virirez/FNApplicationReference.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <functional>

using namespace apptest;

namespace {

// An application of the test's own, for a program that is there.
QString app(const QString &id, const QString &name)
{
    // The returned path of the desktop entry also identifies the application: the tests below hand
    // it to the controller and find it again in the stored recents.
    return writeDesktopEntry(id, name, "/bin/true");
}

// Looks through the menu's own items, not its submenus, and returns the first match or null.
// Searching by object name keeps the tests independent of the displayed text. Callers that trigger
// the result directly rely on the item being there.
QAction *itemNamed(const QMenu *menu, const QString &objectName)
{
    for (QAction *item : menu->actions())
        if (item->objectName() == objectName)
            return item;
    return nullptr;
}

// Launches a controller on fakes for each test and keeps the menus for inspection. Windows and
// board factory are set before launch() because the launch uses them, and the cabinet is fetched
// afterwards because the board holding it is made during the launch. The fakes do not hold their
// completions here, so the board exists once launch() returns.
class AppControllerMenus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetPreferences();
        controller = std::make_unique<CWAppController>([] { return QString("Host"); });
        auto w = std::make_unique<RecordingWindows>(log);
        windows = w.get();
        controller->setWindows(std::move(w));
        controller->setBoardFactory([this](const std::optional<QVariantMap> &stored) {
            board = std::make_shared<FakeBoard>(log, stored);
            return board;
        });
        controller->setPresetsSaver([] {});
        controller->setQuitter({});
        // Built without a parent, so no widget will delete the menus; TearDown does it while the
        // controller still exists.
        controller->buildMenus(nullptr);
        controller->launch();
        cabinet = board->cabinet;
    }
    void TearDown() override
    {
        delete controller->statusItemMenu();
        delete controller->speakersMenu();
        delete controller->applicationMenu();
    }

    // Declared before the controller and so destroyed after it, because the fakes owned by the
    // controller write into this list.
    QStringList log;
    std::unique_ptr<CWAppController> controller;
    RecordingWindows *windows = nullptr;
    std::shared_ptr<FakeBoard> board;
    // The same cabinet the board holds: speakers added here show up in the controller's menus at
    // the next update.
    std::shared_ptr<FakeCabinet> cabinet;
};

} // namespace

// Numbers go out in menu order to speakers that have an action, and end at nine. Bedroom is
// connecting and uses no number, so Kitchen follows bathroom's Ctrl+4 with Ctrl+5. Eleven speakers
// less Bedroom leave ten for nine shortcuts, and Zone 3 goes without.
TEST_F(AppControllerMenus, SpeakersMenuListsSpeakersInOrderWithShortcuts)
{
    // Added out of order: the local speaker first, then groups, then everything else, by name
    // (case and numbers as people read them).
    cabinet->add("speaker 10");
    // The names are picked to tell the sort rules apart. A plain text sort would put "speaker 10"
    // before "speaker 2", and one that minds case would put "bathroom" after "Zone 3".
    cabinet->add("Kitchen", CWSpeakerTypeChromecast);
    cabinet->add("Upstairs", CWSpeakerTypeGroup);
    cabinet->add("Speaker 2", CWSpeakerTypeRemote, CWSpeakerStateConnected);
    cabinet->add("Computer", CWSpeakerTypeLocal);
    cabinet->add("Attic", CWSpeakerTypeGroup);
    cabinet->add("Bedroom", CWSpeakerTypeRemote, CWSpeakerStateConnecting);
    cabinet->add("bathroom", CWSpeakerTypeBluetooth);
    for (const char *name : {"Zone 1", "Zone 3", "Zone 2"})
        cabinet->add(name);

    QMenu *menu = controller->speakersMenu();
    for (int pass = 0; pass < 2; ++pass) { // a second update replaces the first one's items
        SCOPED_TRACE(pass);
        controller->menuNeedsUpdate(menu);
        EXPECT_EQ(describeMenu(menu), QStringList({
                                      "Speaker Window [on]",
                                      "Computer Ctrl+1",
                                      "Attic Ctrl+2",
                                      "Upstairs Ctrl+3",
                                      "bathroom Ctrl+4",
                                      "Bedroom [off] [on]", // connecting: no action, so no shortcut
                                      "Kitchen Ctrl+5",
                                      "Speaker 2 [on] Ctrl+6",
                                      "speaker 10 Ctrl+7",
                                      "Zone 1 Ctrl+8",
                                      "Zone 2 Ctrl+9",
                                      "Zone 3",
                                      "---",
                                      "Disconnect All Speakers",
                                      "Volume Up Ctrl+Up",
                                      "Volume Down Ctrl+Down",
                                      "Mute",
                                      "---",
                                      "Speaker Options…",
                                  }));
    }
}

// Follows the one menu through three states: a target without an application, the system audio
// with two speakers, and no target at all. The first and the last differ in their text, "<Select a
// source>" against "(Unknown)".
TEST_F(AppControllerMenus, StatusMenuShowsTheSourceAndTheSpeakersAfterTransmitTo)
{
    QMenu *menu = controller->statusItemMenu();
    board->target = CWAudioTarget::applicationReferenceTarget(nullptr);
    controller->menuNeedsUpdate(menu);
    const QStringList empty = describeMenu(menu);
    EXPECT_EQ(empty.mid(0, 5), QStringList({"<Select a source>", "---", "Transmit To: [off]", "No Speakers Found [off]", "---"}));

    cabinet->add("Office");
    cabinet->add("Den", CWSpeakerTypeRemote, CWSpeakerStateConnected);
    board->target = CWAudioTarget::systemAudioTarget();
    controller->menuNeedsUpdate(menu);
    // The second update must leave the same items as the first; speakers that were added instead
    // of replaced would break the size check below.
    controller->menuNeedsUpdate(menu);
    const QStringList filled = describeMenu(menu);
    EXPECT_EQ(filled.mid(0, 6), QStringList({board->target->humanReadableDescription(), "---", "Transmit To: [off]", "Den [on]", "Office", "---"}));
    // The placeholder "No Speakers Found" gives way to two speakers, so the menu grows by exactly
    // one item.
    EXPECT_EQ(filled.size(), empty.size() + 1) << "the speakers replace the last update's items";
    EXPECT_TRUE(filled.contains("Disconnect All Speakers")) << filled.join("\n").toStdString();

    // Without "Transmit To:" only the source item follows.
    menu->removeAction(menu->actions().at(2));
    board->target.reset();
    controller->menuNeedsUpdate(menu);
    EXPECT_EQ(describeMenu(menu).mid(0, 5), QStringList({"(Unknown)", "---", "Den [on]", "Office", "---"}));
}

// The caller owns the menu returned, hence the unique_ptr. Each call builds a new one from the
// current speakers, so no update is needed between the two checks.
TEST_F(AppControllerMenus, DockMenuWithAndWithoutSpeakers)
{
    std::unique_ptr<QMenu> none(controller->applicationDockMenu());
    EXPECT_EQ(describeMenu(none.get()), QStringList({"Transmit To: [off]", "No Speakers Found [off]", "---", "Disconnect All Speakers [off]"}));
    for (const QAction *item : none->actions())
        EXPECT_TRUE(item->icon().isNull()) << "no icons in the taskbar menu";

    // Office is added first but listed second: the local speaker leads here as well. With Office
    // connected, disconnecting becomes available.
    cabinet->add("Office", CWSpeakerTypeRemote, CWSpeakerStateConnected);
    cabinet->add("Computer", CWSpeakerTypeLocal);
    std::unique_ptr<QMenu> some(controller->applicationDockMenu());
    EXPECT_EQ(describeMenu(some.get()), QStringList({"Transmit To: [off]", "Computer", "Office [on]", "---", "Disconnect All Speakers"}));
}

// Each case puts the fakes into one state, validates a single item and checks three things: the
// returned value, the item's enabled state and its check mark. The controller and the fakes serve
// all cases, so the loop sets every state anew.
TEST_F(AppControllerMenus, ValidationTable)
{
    struct State
    {
        // The defaults describe no speakers and no windows open, with nothing locked, so each case
        // names just the fields in which it differs.
        bool speakers = false, connected = false, allMuted = false, canLink = false, links = false;
        bool windowTells = false, windowVisible = false, effects = false, effectsVisible = false, locked = false;
        bool noWindows = false;
    };
    // A few cases mark edges. Without speakers the mute item is disabled and unchecked, so an
    // empty cabinet does not count as muted. Disconnecting needs a connected speaker, while the
    // volume commands are satisfied with any speaker.
    const struct
    {
        const char *name;
        const char *action;
        State state;
        bool enabled;
        std::optional<bool> checked; // none: left as it was
    } cases[] = {
        {"tour always", "showTourWindow", {}, true, std::nullopt},
        {"speaker window shown", "toggleMainWindow", {.windowTells = true, .windowVisible = true}, true, true},
        {"speaker window hidden", "toggleMainWindow", {.windowTells = true}, true, false},
        {"speaker window that cannot tell", "toggleMainWindow", {}, true, std::nullopt},
        {"no effects window", "toggleEffectsWindow", {}, true, false},
        {"hidden effects window", "toggleEffectsWindow", {.effects = true}, true, false},
        {"visible effects window", "toggleEffectsWindow", {.effects = true, .effectsVisible = true}, true, true},
        {"disconnect without connected speakers", "disconnectAllSpeakers", {.speakers = true}, false, std::nullopt},
        {"disconnect with a connected speaker", "disconnectAllSpeakers", {.speakers = true, .connected = true}, true, std::nullopt},
        {"link without a system volume", "toggleLinkSystemVolume", {}, false, false},
        {"link possible, off", "toggleLinkSystemVolume", {.canLink = true}, true, false},
        {"link on", "toggleLinkSystemVolume", {.canLink = true, .links = true}, true, true},
        {"volume up without speakers", "speakerVolumeUp", {}, false, std::nullopt},
        {"volume down with speakers", "speakerVolumeDown", {.speakers = true}, true, std::nullopt},
        {"mute without speakers", "speakerVolumeMute", {}, false, false},
        {"mute with one speaker playing", "speakerVolumeMute", {.speakers = true}, true, false},
        {"mute with every speaker muted", "speakerVolumeMute", {.speakers = true, .allMuted = true}, true, true},
        {"any other action", "showAbout", {}, true, std::nullopt},
        {"a locked interface refuses", "showAbout", {.locked = true}, false, std::nullopt},
        {"preferences without their window", "showPrefs", {.noWindows = true}, false, std::nullopt},
        {"speaker options without their window", "showSpeakerOptions", {.noWindows = true}, false, std::nullopt},
        {"the tour without its window", "showTourWindow", {.noWindows = true}, false, std::nullopt},
        {"effects without their window", "toggleEffectsWindow", {.noWindows = true}, false, false},
    };
    // Parent of the items below. Each item is a local that is destroyed within its loop pass,
    // which also takes it off this parent, so the menu never deletes it a second time.
    QMenu scratch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cabinet->speakers.clear();
        if (c.state.speakers) {
            auto a = cabinet->add("A", CWSpeakerTypeRemote, c.state.connected ? CWSpeakerStateConnected : CWSpeakerStateIdle);
            auto b = cabinet->add("B");
            // A is always muted and B follows the case, so "one speaker playing" means B. This
            // separates "every speaker muted" from "some speaker muted".
            a->setMuted(true);
            b->setMuted(c.state.allMuted);
        }
        cabinet->canLink = c.state.canLink;
        cabinet->links = c.state.links;
        windows->speakerWindowTells = c.state.windowTells;
        windows->speakerVisible = c.state.windowVisible;
        windows->effectsExists = c.state.effects;
        windows->effectsVisible = c.state.effectsVisible;
        windows->windowsExist = !c.state.noWindows;
        // Paired with the unlock at the end of the pass; a lock left behind would make the
        // following cases refuse as well.
        if (c.state.locked)
            controller->lockUserInterface();

        // The item starts checked, checkable and disabled, so that "left as it was" shows.
        QAction item(QString::fromLatin1(c.action), &scratch);
        item.setObjectName(QString::fromLatin1(c.action));
        item.setCheckable(true);
        item.setChecked(true);
        item.setEnabled(false);
        EXPECT_EQ(controller->validateMenuItem(&item), c.enabled);
        EXPECT_EQ(item.isEnabled(), c.enabled);
        // Where the case expects no change, the value to find is the true that the item started
        // with.
        EXPECT_EQ(item.isChecked(), c.checked.value_or(true));
        if (c.state.locked)
            controller->unlockUserInterface();
    }
}

// Triggers the items as a click would and reads the effect from the speakers, the cabinet and the
// windows. The steps build on each other: each one starts from the volumes, mute and link state
// the previous one left.
TEST_F(AppControllerMenus, ActionsReachTheCabinetAndTheWindows)
{
    auto a = cabinet->add("A", CWSpeakerTypeRemote, CWSpeakerStateConnected);
    auto b = cabinet->add("B");
    a->setVolume(0.5f);
    // Close enough to the top that one step overshoots: 0.98 + 0.05 would be 1.03 and has to stop
    // at 1.0, while A goes from 0.5 to 0.55.
    b->setVolume(0.98f);
    cabinet->canLink = true;
    // The link has to be on at the start, or its absence after the volume command would prove
    // nothing.
    cabinet->links = true;
    QMenu *status = controller->statusItemMenu();
    controller->menuNeedsUpdate(status);

    itemNamed(status, "speakerVolumeUp")->trigger();
    EXPECT_FLOAT_EQ(a->volume(), 0.55f);
    EXPECT_FLOAT_EQ(b->volume(), 1.0f);
    EXPECT_FALSE(cabinet->links) << "a volume command stops following the system volume";
    itemNamed(status, "speakerVolumeDown")->trigger();
    EXPECT_FLOAT_EQ(a->volume(), 0.5f);
    itemNamed(status, "toggleLinkSystemVolume")->trigger();
    EXPECT_TRUE(cabinet->links);
    itemNamed(status, "speakerVolumeMute")->trigger();
    EXPECT_TRUE(a->muted() && b->muted());
    // One item does both: with neither speaker muted it mutes both, and with both muted it
    // releases both.
    itemNamed(status, "speakerVolumeMute")->trigger();
    EXPECT_TRUE(!a->muted() && !b->muted());
    itemNamed(status, "disconnectAllSpeakers")->trigger();
    EXPECT_EQ(a->state(), CWSpeakerStateIdle);

    log.clear();
    itemNamed(status, "toggleEffectsWindow")->trigger();
    EXPECT_TRUE(windows->effectsVisible);
    itemNamed(status, "toggleEffectsWindow")->trigger();
    EXPECT_FALSE(windows->effectsVisible);
    // Two toggles but one creation: the first makes the window and shows it, the second just hides
    // it.
    EXPECT_EQ(log, QStringList({"create effects window"}));

    // A speaker's own item toggles it.
    controller->menuNeedsUpdate(status);
    // B is not connected at this point, so its item connects it. The menu was updated just before,
    // because the speakers' items are made anew by an update.
    for (QAction *item : status->actions())
        if (item->text() == "B")
            item->trigger();
    EXPECT_EQ(b->state(), CWSpeakerStateConnected);
}

// Follows one choice to the places where its name appears: the item's text, the title passed to
// the speaker window, and the target's description. All three have to read "System-Wide Audio".
TEST_F(AppControllerMenus, TheSystemOutputGoesByOneNameInMenuWindowAndScripts)
{
    controller->menuNeedsUpdate(controller->selectSourceMenu());
    QAction *item = itemNamed(controller->selectSourceMenu(), "sourceSystemAudio");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "System-Wide Audio");
    item->trigger();
    ASSERT_NE(board->target, nullptr);
    EXPECT_TRUE(board->target->isSystemAudioTarget());
    // The speaker window's title and a script's name of the source (the target's description).
    EXPECT_TRUE(log.contains("source title System-Wide Audio")) << log.join("\n").toStdString();
    EXPECT_EQ(board->target->humanReadableDescription(), "System-Wide Audio");
    // The check mark is set while the menu is updated, so the menu has to be updated again after
    // the choice.
    controller->menuNeedsUpdate(controller->selectSourceMenu());
    EXPECT_TRUE(itemNamed(controller->selectSourceMenu(), "sourceSystemAudio")->isChecked());
}

// Compares the fixed part of the menu item by item and leaves room for what the machine
// contributes: the running applications sit behind a submenu, and audio devices may or may not
// follow at the end.
TEST_F(AppControllerMenus, SourceSubmenuHasItsSectionsInOrder)
{
    QMenu *menu = controller->selectSourceMenu();
    // Stored before the update, so that the recents section has exactly one known entry.
    CWPreferences::sharedPrefs().setAutosaveApplications({app("zz-radio", "Radio")});
    controller->menuNeedsUpdate(menu);
    controller->menuNeedsUpdate(menu); // a second opening replaces the first one's items
    QStringList top;
    // A separator's text is its section title, giving "--- Recent Applications"; trimming removes
    // the space left behind by a separator without one. Items with a submenu are marked " >".
    for (QAction *item : menu->actions())
        top << (item->isSeparator() ? ("--- " + item->text()).trimmed() : item->text() + (item->menu() ? " >" : ""));
    // The running applications depend on the machine; the rest is fixed, devices last.
    const QStringList fixed{"Running Applications >", "--- Recent Applications", "Radio", "---", "System-Wide Audio", "---",
                            "Special Sources >"};
    // An assertion, not an expectation, because the access by index further down needs the menu to
    // have at least these seven items.
    ASSERT_GE(top.size(), fixed.size()) << top.join("\n").toStdString();
    EXPECT_EQ(top.mid(0, fixed.size()), fixed) << top.join("\n").toStdString();
    const QStringList rest = top.mid(fixed.size());
    EXPECT_TRUE(rest.isEmpty() || rest.first() == "--- Audio Devices") << top.join("\n").toStdString();
    // The last of the fixed items, index 6, is "Special Sources".
    QMenu *special = menu->actions().at(fixed.size() - 1)->menu();
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(special->actions().size(), 2) << "both special sources";
}

// The ways run in sequence on one growing list, so their order is part of the test. Choosing puts
// the application at the front and keeps the others: radio, then player, then tool give tool,
// player, radio. Choosing radio again moves it to the front without a duplicate: radio, tool,
// player.
TEST_F(AppControllerMenus, EveryWayAnApplicationBecomesTheSourceRecordsItAsRecent)
{
    const QString radio = app("zz-radio", "Radio");
    const QString player = app("zz-player", "Player");
    const QString tool = apptest::writeScript(testenv::tempDir() + "/tool", "exit 0");
    // Reads the stored list as the next launch would: through preferences of its own.
    const auto stored = [] {
        // A second defaults object on the same suite sees what has reached the store, so a list
        // held just in the controller's memory would not pass. Without a stored list the result is
        // an empty one.
        UserDefaults reloaded(UserDefaults::standardUserDefaults().suiteName());
        CWPreferences prefs(reloaded);
        return prefs.autosaveApplications().value_or(QVariantList());
    };
    const struct
    {
        const char *name;
        std::function<void()> choose;
        QVariantList expected;
    } ways[] = {
        {"the menu", [&] { controller->sourceMenuDidSelectApplication(radio); }, {radio}},
        {"a dropped file", [&] { controller->openFile(player); }, {player, radio}},
        {"a second launch with a path", [&] { EXPECT_TRUE(controller->applicationOpenFile(tool)); }, {tool, player, radio}},
        {"the board's source changed by anyone else (scripts, remote control)",
         [&] { board->setSourceTarget(CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(radio))); },
         {radio, tool, player}},
        {"the system output, which is no application", [&] { controller->sourceMenuDidSelectSystemAudio(); }, {radio, tool, player}},
        {"a special source", [&] {
             // A special source has no path to store, so its entry is a dictionary holding its
             // name, in front of the plain paths of the others.
             const auto speech = LMKApplicationReferenceForSpecialApp(LMKSpecialAppAllSpeechServices);
             controller->sourceMenuDidSelectSpecialApplication(speech, speech->displayName(), QIcon());
         }, {QVariantMap{{LMKAppSelectorSpecialNameKey, "All Speech Services"}}, radio, tool, player}},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        way.choose();
        EXPECT_EQ(stored(), way.expected);
    }

    // The menu shows them, the current one ticked; choosing one from there makes it the source.
    QMenu *menu = controller->selectSourceMenu();
    controller->menuNeedsUpdate(menu);
    QStringList recents;
    // The recent items carry no object name, unlike "sourceSystemAudio", and are neither
    // separators nor submenus. Other items may pass the filter after them, so the comparison stops
    // at the four entries expected.
    for (QAction *item : menu->actions())
        if (!item->isSeparator() && !item->menu() && item->objectName().isEmpty())
            recents << item->text() + (item->isChecked() ? " [on]" : "");
    EXPECT_EQ(recents.mid(0, 4), QStringList({"All Speech Services [on]", "Radio", "tool", "Player"}));
    for (QAction *item : menu->actions())
        if (item->text() == "Player")
            item->trigger();
    ASSERT_TRUE(board->target && board->target->applicationReference());
    EXPECT_EQ(board->target->applicationReference()->path(), player);
    // value(0) yields an invalid variant for an empty list, so a missing record fails the
    // comparison and does not crash the test.
    EXPECT_EQ(stored().value(0), QVariant(player));
}

// Stores one malformed value at a time, then checks that the menu can still be built and that the
// next choice leaves a clean list behind.
TEST_F(AppControllerMenus, AMalformedRecentsListNeitherStopsTheMenuNorStays)
{
    const QString radio = app("zz-radio", "Radio");
    // The values go wrong at different depths: no dictionary at all, a dictionary whose
    // "applications" is no list, a list with a number beside a valid path, entries that are a list
    // or a dictionary with a numeric name, and a dictionary under the wrong key.
    const QVariant values[] = {
        QString("not a dictionary"),
        QVariantMap{{"applications", "not a list"}},
        QVariantMap{{"applications", QVariantList{radio, 7}}},
        QVariantMap{{"applications", QVariantList{QVariantList{radio}, QVariantMap{{"LMKAppSelectorSpecialName", 3}}}}},
        QVariantMap{{"other", QVariantList{radio}}},
    };
    for (const QVariant &value : values) {
        SCOPED_TRACE(value.toString().toStdString());
        resetPreferences();
        // Goes on only when storing reported nothing back, because otherwise the menu would be
        // tested without the malformed value in place.
        ASSERT_FALSE(UserDefaults::standardUserDefaults().setObject(value, "sourcePopup").has_value());
        QMenu *menu = controller->selectSourceMenu();
        controller->menuNeedsUpdate(menu);
        EXPECT_NE(itemNamed(menu, "sourceSystemAudio"), nullptr) << "the menu is built";
        controller->sourceMenuDidSelectApplication(radio);
        // Exactly one entry is expected in each case. In the third, Radio already stood in the
        // stored list beside a 7: it must appear once, and the 7 must be gone.
        EXPECT_EQ(CWPreferences::sharedPrefs().autosaveApplications(), QVariantList({radio}));
    }
}
