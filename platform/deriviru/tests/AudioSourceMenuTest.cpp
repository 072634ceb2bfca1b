// The source menu over desktop entries of the test's own (the data folders point at the test's
// folders only): its sections in the options' order with their submenus, the running
// applications it finds, the tick on what is captured, choices reaching the delegate, the recent
// applications it keeps, and the catalogue of entries it reads them from.

#include "deriviru/LMKApplicationCatalog.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "deriviru/LMKSpecialApps.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "TestEnv.h"
#include "virirez/FNApplicationReference.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>

#include <optional>

namespace {

// Plays the menu's owner. Choices are written to `log` as text, and `stored` is the recents store:
// the menu reads it through sourceMenuWillLoadRecents and writes it through
// sourceMenuDidUpdateRecents, so a test can seed it before filling the menu and look at it
// afterwards.
class RecordingDelegate : public LMKAudioSourceMenuDelegate
{
public:
    void sourceMenuDidSelectApplication(const QString &path) override { log << "application " + path; }
    void sourceMenuDidSelectSpecialApplication(std::shared_ptr<FNApplicationReference> application, const QString &name,
                                               const QIcon &) override
    {
        log << "special " + application->bundleID() + " as " + name;
    }
    void sourceMenuDidSelectSystemAudio() override { log << "system audio"; }
    void sourceMenuDidSelectAudioDevice(std::shared_ptr<LMKAudioDevice> device) override
    {
        log << "device " + device->deviceUID();
    }
    void sourceMenuDidUpdateRecents(const QVariantList &list) override
    {
        stored = list;
        // Counted apart from the list, so that a test can tell "nothing was written" from "the
        // same list was written again".
        ++stores;
    }
    void sourceMenuWillLoadRecents(QVariantList &list) override
    {
        // Filtered on the way in, so a store seeded with "Background Sound" reaches the menu as
        // "Background Sounds". With an empty store the menu's own list is left as it came.
        if (!stored.isEmpty())
            list = LMKRecentAppsFilteringUpdatedSpecialApps(stored);
    }

    QStringList log;
    QVariantList stored;
    int stores = 0;
};

// One line per item: separators as "---" (with their heading), submenus as "Title >" followed by
// their items indented; "[off]" when disabled, "[on]" when ticked.
QStringList describe(const QMenu *menu, const QString &indent = {})
{
    QStringList lines;
    for (const QAction *item : menu->actions()) {
        if (item->isSeparator()) {
            lines << indent + (item->text().isEmpty() ? QStringLiteral("---") : "--- " + item->text());
            continue;
        }
        // The marks follow the text in a fixed order, " >", " [off]", " [on]", as in "Running
        // Applications > [off]". ticked() depends on " [on]" being the last of them.
        QString line = indent + item->text();
        if (item->menu())
            line += " >";
        if (!item->isEnabled())
            line += " [off]";
        if (item->isCheckable() && item->isChecked())
            line += " [on]";
        lines << line;
        if (item->menu())
            lines << describe(item->menu(), indent + "  ");
    }
    return lines;
}

// Depth first in menu order: an item is tested before its submenu is entered, and the first match
// wins. Section headings are separators that carry text, so they are passed over. Answers nullptr
// when nothing matches.
QAction *findItem(const QMenu *menu, const QString &text)
{
    for (QAction *item : menu->actions()) {
        if (item->text() == text && !item->isSeparator())
            return item;
        if (item->menu())
            if (QAction *inner = findItem(item->menu(), text))
                return inner;
    }
    return nullptr;
}

QStringList ticked(const QMenu *menu)
{
    QStringList lines;
    // Goes through the described lines, so submenus are covered too and an item listed in two
    // sections comes out twice. "  Sleeper [on]" loses its indent, then the five characters of "
    // [on]", and gives "Sleeper".
    for (const QString &line : describe(menu))
        if (line.endsWith(" [on]"))
            lines << line.trimmed().chopped(5);
    return lines;
}

// The Audio Devices section as the sound server has it now (none without a server).
QStringList deviceLines()
{
    QStringList lines;
    const auto devices = LMKAudioDeviceCenter::sharedCenter().connectedInputDevices();
    // The heading belongs to the section: without devices there is neither, and the expected lines
    // hold on a machine with no sound input.
    if (!devices.empty())
        lines << "--- Audio Devices";
    for (const auto &device : devices)
        lines << device->deviceName();
    return lines;
}

// The first list sets which sections appear and in what order; the second names those folded into
// a submenu. Recents, System Audio and Audio Devices therefore stand directly in the menu.
const QVariantMap kAllSections{
    {LMKAudioSourceMenuSectionsKey, QStringList{"Running", "Recents", "System Audio", "Special", "Audio Devices"}},
    {LMKAudioSourceMenuSubmenusKey, QStringList{"Running", "Special"}},
};

// The form in which the store keeps a special source: a dictionary with its name, where an
// ordinary application is a plain path string.
QVariantMap special(const QString &name)
{
    return {{LMKAppSelectorSpecialNameKey, name}};
}

// Gives each test three programs with their desktop entries, in data folders that replace the real
// ones, so that the applications installed on the machine do not show up in the expected lists.
// Processes run only after startSleeper().
class AudioSourceMenuTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Read before the variables are overwritten below; TearDown() puts these values back for
        // the tests that follow in the same process.
        for (const char *name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"})
            saved.emplace_back(name, qgetenv(name));
        root = testenv::tempDir();
        home = root + "/home/applications";
        system = root + "/system/applications";
        QDir().mkpath(home);
        QDir().mkpath(system + "/kde");
        QDir().mkpath(root + "/bin");
        qputenv("XDG_DATA_HOME", (root + "/home").toUtf8());
        qputenv("XDG_DATA_DIRS", (root + "/system").toUtf8());

        // A script that is not started by these tests, so "Tone Player" appears through the
        // recents only and not under Running.
        tonePlayer = program("tone-player");
        // Copies of a binary and not scripts: a running script has its interpreter as its
        // executable, and could not be traced back to the entry.
        sleeper = program("zz-sleeper", "/bin/sleep");
        helper = program("zz-helper", "/bin/sleep");
        toneEntry = entry(home, "zz-tone-player", "Tone Player", tonePlayer);
        // Lies in a subfolder of the applications folder, and its command line ends in a field
        // code: the entry has to be found there and matched to the program all the same.
        sleeperEntry = entry(system + "/kde", "Sleeper", "Sleeper", sleeper + " %U", "Icon=media-playback-pause\n");
        // Its program runs beside the sleeper, so a menu that ignored NoDisplay would show
        // "Helper" under Running.
        entry(system, "zz-helper", "Helper", helper, "NoDisplay=true\n");
    }
    void TearDown() override
    {
        for (QProcess *process : {&sleeping, &helping})
            testenv::stopProcess(*process);
        for (const auto &[name, value] : saved)
            qputenv(name, value);
    }

    /// A program of the test's own: a copy of a real one (so that its processes run it), or a script.
    QString program(const QString &name, const QString &copyOf = {})
    {
        const QString path = root + "/bin/" + name;
        if (!copyOf.isEmpty()) {
            // QFile::copy does not overwrite, so a name can be made only once within a test's
            // folder.
            EXPECT_TRUE(QFile::copy(copyOf, path));
        } else {
            // Lives in this inner block so that the file is written out and closed before its
            // permissions are set and its path is used.
            QFile script(path);
            EXPECT_TRUE(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexit 0\n");
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Writes a minimal desktop entry named after `id`. The folder must exist already, and `extra`
    // is appended as it is, so each line in it needs its own line break.
    static QString entry(const QString &folder, const QString &id, const QString &name, const QString &exec,
                         const QString &extra = {})
    {
        const QString path = folder + "/" + id + ".desktop";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n%3").arg(name, exec, extra).toUtf8());
        return path;
    }
    // Starts both programs for longer than a test takes. An ASSERT that fails here leaves only
    // this helper, which is why callers check HasFatalFailure() and return themselves.
    void startSleeper()
    {
        for (QProcess *process : {&sleeping, &helping}) {
            process->start(process == &sleeping ? sleeper : helper, {"60"});
            ASSERT_TRUE(process->waitForStarted());
        }
    }
    static std::shared_ptr<FNApplicationReference> at(const QString &path)
    {
        return FNApplicationReference::applicationReferenceWithPath(path);
    }
    // Refills the same popup each time, as reopening a menu does, and answers what it then shows.
    // A second call in one test therefore also checks that the earlier items were replaced.
    QStringList fill(const QVariantMap &options = kAllSections, const QList<std::shared_ptr<FNApplicationReference>> &excluding = {})
    {
        menu.updateAppSelectorMenu(&popup, options, excluding);
        return describe(&popup);
    }

    std::vector<std::pair<const char *, QByteArray>> saved;
    QString root, home, system;
    QString tonePlayer, sleeper, helper, toneEntry, sleeperEntry;
    QProcess sleeping, helping;
    // Declared before the menu that holds a pointer to it: members are destroyed in reverse order,
    // so the delegate outlives the menu.
    RecordingDelegate delegate;
    LMKAudioSourceMenu menu{&delegate};
    QMenu popup;
};

} // namespace

TEST_F(AudioSourceMenuTest, SectionsFollowTheOptionsWithTheirSubmenus)
{
    // What the store gives: an entry, a special source by its older name, an application that
    // is gone and a value of no kind; the last two are not offered.
    delegate.stored = {toneEntry, special("Background Sound"), root + "/bin/removed", 42};
    menu.setSelection({.systemAudio = true});

    // Nothing of ours runs: the submenu is there, greyed.
    QStringList expected{"Running Applications > [off]",
                         "--- Recent Applications",
                         "Tone Player",
                         "Background Sounds",
                         "---",
                         "System-Wide Audio [on]",
                         "---",
                         "Special Sources >",
                         "  All Speech Services",
                         "  Background Sounds"};
    // Devices are the last section asked for, so their lines go at the end. They come from the
    // machine the test runs on and are taken once for the comparisons that follow.
    expected << deviceLines();
    EXPECT_EQ(fill(), expected);

    // Now it runs (and a helper whose entry menus leave out): shown at the next opening, and the
    // menu does not grow.
    startSleeper();
    if (HasFatalFailure())
        return;
    expected.replace(0, "Running Applications >");
    // Only the first section changes: its line loses "[off]" and the sleeper's item comes in below
    // it, indented by one level.
    expected.insert(1, "  Sleeper");
    EXPECT_EQ(fill(), expected);
    EXPECT_EQ(fill(), expected);
    // Objects handed to deleteLater() wait for an event loop, which this test does not run.
    // Delivering those events here leaves only the submenus in use to be counted: Running and
    // Special.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(popup.findChildren<QMenu *>().size(), 2) << "the submenus of earlier openings are gone";

    // Another order, nothing as a submenu, an unknown section ignored.
    const QVariantMap flat{{LMKAudioSourceMenuSectionsKey, QStringList{"Special", "Nonsense", "System Audio", "Running"}}};
    // Without the submenus key each section stands in the menu itself: "Sleeper" has no indent,
    // and the titles become headings. System Audio has no title, so a bare separator sets it off.
    EXPECT_EQ(fill(flat), QStringList({"--- Special Sources", "All Speech Services", "Background Sounds", "---",
                                        "System-Wide Audio [on]", "--- Running Applications", "Sleeper"}));
    EXPECT_EQ(fill({}), QStringList()) << "no options, no sections";
}

TEST_F(AudioSourceMenuTest, TheCurrentSourceIsTicked)
{
    startSleeper();
    if (HasFatalFailure())
        return;
    // Places the sources differently on purpose: the sleeper is under Running and in the recents,
    // All Speech Services under Special and in the recents, Tone Player in the recents only. The
    // number of ticks expected below follows from this.
    delegate.stored = {sleeperEntry, toneEntry, special("All Speech Services")};
    const auto backgroundSounds = LMKApplicationReferenceForSpecialApp("Background Sounds");
    // The expected ticks are in menu order, one for each place where the source is listed. A
    // source that is not listed gives no tick at all, and no other item is ticked in its stead.
    const struct
    {
        const char *name;
        LMKAudioSourceMenuSelection selection;
        QStringList ticked;
    } cases[] = {
        {"nothing", {}, {}},
        {"the system output", {.systemAudio = true}, {"System-Wide Audio"}},
        {"an application by its entry", {.application = at(toneEntry)}, {"Tone Player"}},
        // The same application, given by its program: ticked where it runs and in the recents.
        {"an application by its program", {.application = at(sleeper)}, {"Sleeper", "Sleeper"}},
        {"a special source", {.application = backgroundSounds}, {"Background Sounds"}},
        {"a special source also in the recents", {.application = LMKApplicationReferenceForSpecialApp("All Speech Services")},
         {"All Speech Services", "All Speech Services"}},
        {"an application the menu does not list", {.application = at(program("lonely"))}, {}},
        {"a device that is not there", {.deviceUID = "zz_no_such_device"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        menu.setSelection(c.selection);
        // Filled again after each selection, since the ticks are read from the items built here;
        // one left from the case before would show up as an extra name.
        fill();
        EXPECT_EQ(ticked(&popup), c.ticked) << describe(&popup).join("\n").toStdString();
    }
}

TEST_F(AudioSourceMenuTest, ChoicesReachTheDelegateAndNothingOnceTheMenuIsGone)
{
    startSleeper();
    if (HasFatalFailure())
        return;
    // Only Tone Player is in the recents, so each text looked up below names a single item and the
    // lookup cannot land in another section.
    delegate.stored = {toneEntry};
    fill();
    for (const char *text : {"Sleeper", "Tone Player", "Background Sounds", "System-Wide Audio"}) {
        QAction *item = findItem(&popup, text);
        ASSERT_NE(item, nullptr) << text;
        // Activates the item as a click would, without the popup being shown.
        item->trigger();
    }
    // In the order of the clicks. The running sleeper is reported by its desktop entry and not by
    // the program its process runs; a special source comes with its id and its name.
    EXPECT_EQ(delegate.log, QStringList({"application " + sleeperEntry, "application " + toneEntry,
                                         "special com.rizudoza.special.background-sounds as Background Sounds",
                                         "system audio"}));

    // The owner's menu object goes first, the widget stays (a tray keeps its menu): a late click
    // reaches nobody.
    auto owner = std::make_unique<LMKAudioSourceMenu>(&delegate);
    // A widget of its own, filled by the second menu object only, so that the fixture's menu,
    // which is still alive, cannot be the one that answers the click.
    QMenu kept;
    owner->updateAppSelectorMenu(&kept, kAllSections);
    owner.reset();
    // Cleared after the owner is gone, so whatever is logged from here on can only come from the
    // late click.
    delegate.log.clear();
    findItem(&kept, "System-Wide Audio")->trigger();
    EXPECT_TRUE(delegate.log.isEmpty());
}

TEST_F(AudioSourceMenuTest, RecentsKeepTheLastTenOnceEachNewestFirst)
{
    menu.addRecentApplication(*at(toneEntry));
    EXPECT_EQ(delegate.stored, QVariantList({toneEntry}));
    // One addition makes one write to the store.
    EXPECT_EQ(delegate.stores, 1);
    menu.addRecentApplication(*at(toneEntry));
    EXPECT_EQ(delegate.stored, QVariantList({toneEntry})) << "already first";

    // A program that has a desktop entry is kept as that entry, and only once.
    menu.addRecentApplication(*at(sleeper));
    // Given as a program, kept as its entry's path, and placed in front of what was there.
    EXPECT_EQ(delegate.stored, QVariantList({sleeperEntry, toneEntry}));
    menu.addRecentApplication(*at(toneEntry));
    // Adding a known application moves it: the list goes from sleeper, tone to tone, sleeper and
    // back again, with no second copy of either.
    menu.addRecentApplication(*at(sleeperEntry));
    EXPECT_EQ(delegate.stored, QVariantList({sleeperEntry, toneEntry}));

    // A special source by its name; one the store knows by its older name counts as the same.
    delegate.stored.append(special("Background Sound"));
    // The older name sits last in the store. The addition takes it out and puts the present name
    // first, so the list has three items and not four.
    menu.addRecentApplication(*LMKApplicationReferenceForSpecialApp("Background Sounds"));
    EXPECT_EQ(delegate.stored, QVariantList({special("Background Sounds"), sleeperEntry, toneEntry}));

    // An application without a file (its reference outlived it) is not kept.
    const int stores = delegate.stores;
    // Built by hand around a path where no file exists. The count of writes stays the same, so the
    // store is not even rewritten with an unchanged list.
    menu.addRecentApplication(FNApplicationReference(root + "/bin/gone", "gone", "Gone", QString(), QString()));
    EXPECT_EQ(delegate.stores, stores);

    // Twelve more: the ten newest stay, newest first.
    QVariantList programs;
    for (int i = 0; i < 12; ++i) {
        // Prepended to match the order of the recents: after the loop programs[0] is tool-11, the
        // newest, and programs[11] is tool-0.
        programs.prepend(program(QStringLiteral("tool-%1").arg(i)));
        menu.addRecentApplication(*at(programs.first().toString()));
    }
    // With the three items from before, fifteen were added in all. What stays is tool-11 down to
    // tool-2; the special source and both entries have been pushed out.
    EXPECT_EQ(delegate.stored, programs.mid(0, LMKAudioSourceMenu::kMaximumRecents));

    // One that is removed goes at the next change; what the store held that was no entry goes too.
    QFile::remove(programs[1].toString());
    delegate.stored.insert(2, QVariantList{"nested"});
    menu.addRecentApplication(*at(programs[5].toString()));
    // programs[5] moves to the front, programs[1] and the nested list are gone, and the rest keep
    // their order. That leaves nine: the programs pushed out earlier do not come back to fill the
    // gap.
    QVariantList expected{programs[5], programs[0], programs[2], programs[3], programs[4], programs[6], programs[7],
                          programs[8], programs[9]};
    EXPECT_EQ(delegate.stored, expected);
    EXPECT_EQ(menu.recentApplications(), expected);
}

// An excluded source is left out wherever it would be listed. The lines are compared whole, so the
// text without indent stands for the recents and the one with two spaces for the Special submenu;
// the other items must stay.
TEST_F(AudioSourceMenuTest, LeavesOutWhatItIsToldTo)
{
    delegate.stored = {special("All Speech Services"), toneEntry};
    const QStringList lines = fill(kAllSections, {LMKApplicationReferenceForSpecialApp(LMKSpecialAppAllSpeechServices)});
    EXPECT_FALSE(lines.contains("All Speech Services")) << lines.join("\n").toStdString();
    EXPECT_FALSE(lines.contains("  All Speech Services")) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("  Background Sounds"));
    EXPECT_TRUE(lines.contains("Tone Player"));
}

// Needs no fixture: the filter is called directly on lists. It goes by the form of a value, and
// paths such as "/a" pass although nothing here creates those files.
TEST(RecentAppsFilter, UpdatesSpecialSourcesAndDropsWhatIsNoEntry)
{
    const QVariantMap pathForm{{LMKAppSelectorSpecialPathKey, "/usr/bin/true"}};
    // Repeats are dropped in favour of the first place, and names are brought up to date before
    // they are compared: "Background Sounds" followed by "Background Sound" leaves one. Numbers,
    // lists, empty strings and dictionaries without a known key are dropped.
    const struct
    {
        const char *name;
        QVariantList stored;
        QVariantList shown;
    } cases[] = {
        {"paths, once each", {"/a", "/b", "/a"}, {"/a", "/b"}},
        {"a special source's older name", {special("Background Sound")}, {special("Background Sounds")}},
        {"older and present name of one source", {special("Background Sounds"), special("Background Sound")},
         {special("Background Sounds")}},
        {"a special source no longer known", {special("Dictation")}, {}},
        {"the path form of a dictionary", {pathForm}, {pathForm}},
        {"values of no kind", {42, QVariantList{"/a"}, "", QVariantMap{{"path", "/a"}}, true}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LMKRecentAppsFilteringUpdatedSpecialApps(c.stored), c.shown);
    }
}

TEST_F(AudioSourceMenuTest, CatalogAnswersAsTheReferencesDoAndFollowsChanges)
{
    LMKApplicationCatalog &catalog = LMKApplicationCatalog::shared();
    const QString text = root + "/notes.txt";
    QFile(text).open(QIODevice::WriteOnly);
    // Placed directly in the test's root, outside both applications folders: reading those folders
    // does not turn it up, yet asking for it by path must give the same answer as the reference
    // does.
    const QString outside = entry(root, "zz-dropped", "Dropped", tonePlayer);
    // Compares what the references say and not the pointers, since catalogue and reference may
    // each make an object of their own. Two null answers agree; a null on one side only does not.
    const auto same = [](const std::shared_ptr<FNApplicationReference> &a, const std::shared_ptr<FNApplicationReference> &b) {
        if (!a || !b)
            return !a && !b;
        return a->path() == b->path() && a->bundleID() == b->bundleID() && a->displayName() == b->displayName() &&
               a->executablePath() == b->executablePath() && a->iconName() == b->iconName();
    };
    // Covers entries in both folders, programs with an entry, an entry outside the folders, a file
    // that is no application, a path where nothing exists and an empty path.
    for (const QString &path : {toneEntry, sleeperEntry, sleeper, tonePlayer, outside, text, root + "/bin/none", QString()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(same(catalog.applicationWithPath(path), at(path)));
    }

    // An entry added after the first reading is found; one removed is gone.
    const QString added = entry(home, "zz-added", "Added", helper);
    // The loop above has already made the catalogue answer, so an answer kept from then would miss
    // this entry.
    ASSERT_NE(catalog.applicationWithPath(added), nullptr);
    // The helper's program now has two entries, "Helper" in the system folder and "Added" in the
    // user's. Once the second is removed, the first answers again, although its NoDisplay line
    // keeps it out of menus.
    EXPECT_EQ(catalog.applicationWithPath(helper)->displayName(), "Added") << "the user's own entry comes first";
    QFile::remove(added);
    EXPECT_EQ(catalog.applicationWithPath(added), nullptr);
    EXPECT_EQ(catalog.applicationWithPath(helper)->displayName(), "Helper");

    // Sameness does not rest on the name or on the kind of path given: an entry equals its
    // program, while two programs both called "lonely" in different folders stay apart. A special
    // source is the same under its older name.
    const struct
    {
        const char *name;
        std::shared_ptr<FNApplicationReference> a, b;
        bool same;
    } pairs[] = {
        {"an entry and its program", at(sleeperEntry), at(sleeper), true},
        {"two applications", at(sleeperEntry), at(toneEntry), false},
        {"a program without an entry and one of the same name elsewhere", at(program("lonely")),
         std::make_shared<FNApplicationReference>("/elsewhere/lonely", "lonely", "lonely", "/elsewhere/lonely", ""), false},
        {"a special source and itself", LMKApplicationReferenceForSpecialApp("Background Sounds"),
         LMKApplicationReferenceForSpecialApp("Background Sound"), true},
        {"two special sources", LMKApplicationReferenceForSpecialApp("Background Sounds"),
         LMKApplicationReferenceForSpecialApp("All Speech Services"), false},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(LMKApplicationCatalog::isSameApplication(*p.a, *p.b), p.same);
        // Asked the other way round as well, since the answer must not depend on which of the two
        // comes first.
        EXPECT_EQ(LMKApplicationCatalog::isSameApplication(*p.b, *p.a), p.same);
    }
}
