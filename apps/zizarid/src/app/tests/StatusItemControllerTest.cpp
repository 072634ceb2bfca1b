// The status item: the modes and their changes, the alerts when the tray or the taskbar refuses,
// the settings item, the now-playing item, and the relauncher.

#include "AppTestSupport.h"

#include "TestEnv.h"
#include "app/CWMetadataMenuItemViewController.h"
#include "app/CWStatusItemController.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"
#include "riravever/RRStatusItemImage.h"
#include "shell/CWPreferences.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidgetAction>

using namespace apptest;

namespace {

// A controller on a small menu of its own, with the tray's presence and the request to quit
// replaced by plain fields that a test sets and reads.
struct TrayHarness
{
    // Read each time the controller asks, so a test may change it after construction, as long as
    // it does so before showing the item.
    bool trayAvailable = true;
    int terminationRequests = 0;
    QMenu menu;
    // Declared last, so it is destroyed first, while the menu and the fields its callbacks use
    // still exist.
    std::unique_ptr<CWStatusItemController> controller;

    // Takes what a test puts in the environment, such as a relauncher path, and overwrites just
    // the tray and termination callbacks. Both capture `this`, so the harness has to stay where it
    // was built.
    explicit TrayHarness(CWStatusItemController::Environment environment = {})
    {
        menu.addAction("Transmit To:");
        menu.addSeparator();
        menu.addAction("Preferences…");
        menu.addAction("Quit Zizarid");
        environment.trayAvailable = [this] { return trayAvailable; };
        environment.requestTermination = [this] { ++terminationRequests; };
        controller = std::make_unique<CWStatusItemController>(environment);
        controller->setStatusItemMenu(&menu);
    }
};

// Installs a new presenter and shares it with the caller. Alerts are collected there instead of
// opening windows, and those of an earlier case are not counted again.
std::shared_ptr<FNHeadlessErrorPresenter> freshAlerts()
{
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    return presenter;
}

// One title for each presentation, so an alert shown twice would be listed twice and fail an exact
// comparison.
QStringList alertTitles(const FNHeadlessErrorPresenter &presenter)
{
    QStringList titles;
    for (const auto &p : presenter.presentations())
        titles << p.messageText;
    return titles;
}

// Gives the title, artist, album and artwork a test sets; the other texts and images stay empty.
class FakeMetadataProvider : public CWSpeakerMetadataProvider
{
public:
    QImage speakerMetadataImage() override { return {}; }
    QString speakerMetadataSourceBundleID() const override { return {}; }
    QString speakerMetadataSourceSelectableID() const override { return {}; }
    QString speakerMetadataSourceSelectableType() const override { return {}; }
    QIcon speakerMetadataSourceIcon() const override { return {}; }
    QString speakerMetadataSourceName() const override { return {}; }
    bool speakerMetadataCanProvideTrackMetadata() const override { return true; }
    QString speakerMetadataTitle() const override { return title; }
    QString speakerMetadataArtist() const override { return artist; }
    QString speakerMetadataAlbum() const override { return album; }
    QByteArray speakerMetadataAlbumArt() const override { return art; }
    QString speakerMetadataMachineName() const override { return {}; }
    QString speakerMetadataMachineModel() const override { return {}; }
    QString legacySpeakerMetadataTitle() const override { return {}; }
    QString legacySpeakerMetadataArtist() const override { return {}; }
    QString legacySpeakerMetadataAlbum() const override { return {}; }

    // The fields are set before the notification is posted, because an observer reads them back
    // through the getters when it is told. Posted first, it would show the previous track.
    void change(QString t, QString ar, QString al, QByteArray image = {})
    {
        title = std::move(t);
        artist = std::move(ar);
        album = std::move(al);
        art = std::move(image);
        NotificationCenter::defaultCenter().postNotification(CWSpeakerMetadataProviderDidUpdateNotification, notificationObject());
    }

    QString title, artist, album;
    QByteArray art;
};

// Flattens a menu to one string per entry, in order, so that position and separators are compared
// along with the texts. A widget action has no useful text and becomes "[track]".
QStringList texts(const QMenu &menu)
{
    QStringList lines;
    for (const QAction *item : menu.actions())
        lines << (item->isSeparator() ? QString("---") : qobject_cast<const QWidgetAction *>(item) ? QString("[track]") : item->text());
    return lines;
}

} // namespace

class StatusItem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetPreferences();
        // Process-wide state that outlives a test, so it is put back both here and in TearDown. In
        // spite of its name, true stands for running without a taskbar entry throughout these
        // tests.
        CWIsZizaridInDock = false;
    }
    void TearDown() override
    {
        CWIsZizaridInDock = false;
        // Drops the presenter of the test that ends, so that later alerts do not go to it.
        FNErrorWindow::setPresenter(nullptr);
    }
};

TEST_F(StatusItem, LaunchModeDecidesTheTaskbarEntry)
{
    const struct
    {
        const char *name;
        // Empty leaves the preference unset, which has to act like 0. The stored values are 0 for
        // both places, 1 for the taskbar only and 2 for the tray only.
        std::optional<qint64> stored;
        bool withoutTaskbarEntry;
    } cases[] = {
        {"nothing stored", std::nullopt, false},
        {"taskbar and tray", 0, false},
        {"taskbar only", 1, false},
        {"tray only", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        CWIsZizaridInDock = !c.withoutTaskbarEntry; // the opposite, so that a change shows
        if (c.stored)
            CWPreferences::sharedPrefs().setAppIconLocation(*c.stored);
        // Needs no controller, only the stored mode. With 2 stored the flag starts false and must
        // become true; with 0 it starts true and must become false.
        CWStatusItemController::appLaunching();
        EXPECT_EQ(CWIsZizaridInDock, c.withoutTaskbarEntry);
    }
}

TEST_F(StatusItem, ModeChangeMatrix)
{
    const struct
    {
        const char *name;
        qint64 oldMode, newMode;
        bool withoutTaskbarEntry;
        // What is expected before and after the change. From 0 to 2 the icon stays and the flag is
        // still false afterwards, since this process keeps its taskbar entry and the new mode
        // takes effect by a relaunch. From 2 to 0 no relaunch is needed: the flag goes from true
        // to false in place.
        bool statusBefore, statusAfter, relaunching, withoutTaskbarEntryAfter;
    } cases[] = {
        {"both -> taskbar only: the tray icon goes", 0, 1, false, true, false, false, false},
        {"both -> tray only: quit and relaunch", 0, 2, false, true, true, true, false},
        {"taskbar only -> both: the tray icon comes", 1, 0, false, false, true, false, false},
        {"taskbar only -> tray only: icon, then relaunch", 1, 2, false, false, true, true, false},
        {"tray only -> both: taskbar entry after a moment, icon stays", 2, 0, true, true, true, false, false},
        {"tray only -> taskbar only: taskbar entry, icon goes", 2, 1, true, true, false, false, false},
        {"taskbar only without an entry -> both: nothing at once", 1, 0, true, true, true, false, true},
        {"both without an entry -> taskbar only: nothing at once", 0, 1, true, true, true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        // The row that starts as taskbar only without an entry raises an alert when shown; the
        // headless presenter takes it.
        freshAlerts();
        CWPreferences::sharedPrefs().setAppIconLocation(c.oldMode);
        CWIsZizaridInDock = c.withoutTaskbarEntry;
        TrayHarness h;
        // Shown under the old mode, so that the new one below arrives as a change. In the last two
        // rows the taskbar entry is missing, which is why an icon is expected even for mode 1.
        h.controller->showStatusItemIfNecessaryWithMetadataProvider(nullptr);
        EXPECT_EQ(h.controller->statusItem() != nullptr, c.statusBefore);

        // Storing the preference is all the test does; the controller has to notice the change
        // itself.
        CWPreferences::sharedPrefs().setAppIconLocation(c.newMode);
        // Leaving the tray-only mode happens a moment later, on the run loop.
        EXPECT_TRUE(testenv::waitUntil([&] {
            return (h.controller->statusItem() != nullptr) == c.statusAfter && CWIsZizaridInDock == c.withoutTaskbarEntryAfter;
        })) << "status item " << (h.controller->statusItem() != nullptr) << ", without taskbar entry " << CWIsZizaridInDock;
        EXPECT_EQ(h.controller->isRelaunching(), c.relaunching);
        // A relaunch begins with one request to quit. The harness merely counts it, so the test
        // process goes on.
        EXPECT_EQ(h.terminationRequests, c.relaunching ? 1 : 0);
    }
}

TEST_F(StatusItem, AlertsWhenTheTrayOrTheTaskbarRefuses)
{
    const struct
    {
        const char *name;
        qint64 mode;
        bool withoutTaskbarEntry, trayAvailable;
        // Compared as a whole list. When tray and taskbar both fail, one alert names both, not one
        // alert for each.
        QStringList alerts;
    } cases[] = {
        {"both, all well", 0, false, true, {}},
        {"taskbar only that got no entry: the icon stands in", 1, true, true, {"Zizarid could not be added to the Dock."}},
        {"both, no tray, no entry", 0, true, false, {"Zizarid could not be added to the Dock or menu bar."}},
        {"both, no tray", 0, false, false, {"Zizarid could not be added to the menu bar."}},
        {"tray only, no tray", 2, true, false, {"Zizarid could not be added to the menu bar."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        auto alerts = freshAlerts();
        CWPreferences::sharedPrefs().setAppIconLocation(c.mode);
        CWIsZizaridInDock = c.withoutTaskbarEntry;
        TrayHarness h;
        h.trayAvailable = c.trayAvailable;
        h.controller->showStatusItemIfNecessaryWithMetadataProvider(nullptr);
        EXPECT_EQ(alertTitles(*alerts), c.alerts);
        // The icon depends on the tray alone in these rows. Mode 1 without a taskbar entry still
        // gets one, so the program stays reachable.
        EXPECT_EQ(h.controller->statusItem() != nullptr, c.trayAvailable);
    }
}

TEST_F(StatusItem, ShownItemCarriesTheMenuWithSettings)
{
    freshAlerts();
    TrayHarness h;
    h.controller->showStatusItem();
    ASSERT_NE(h.controller->statusItem(), nullptr);
    EXPECT_EQ(h.controller->statusItem()->contextMenu(), &h.menu);
    EXPECT_FALSE(h.controller->statusItem()->icon().isNull());
    // The harness added this entry as "Preferences…"; showing the item renames it in place and
    // leaves its position and the others alone.
    EXPECT_EQ(texts(h.menu), QStringList({"Transmit To:", "---", "Settings…", "Quit Zizarid"}));
    h.controller->removeStatusItemIfNecessary();
    EXPECT_EQ(h.controller->statusItem(), nullptr);
}

TEST_F(StatusItem, IconShowsWhetherSpeakersAreTransmitting)
{
    freshAlerts();
    // Declared before the harness, because the controller's callback refers to it for as long as
    // the controller lives.
    FakeCabinet cabinet;
    const auto computer = cabinet.add("Computer", CWSpeakerTypeLocal);
    const auto kitchen = cabinet.add("Kitchen");
    CWStatusItemController::Environment environment;
    environment.isTransmitting = [&] { return cabinet.isTransmittingToSpeakers(); };
    TrayHarness h(environment);
    h.controller->showStatusItem();
    ASSERT_NE(h.controller->statusItem(), nullptr);

    // One size and one format for every picture: images of different formats do not compare equal,
    // and the count below reads alpha values.
    const auto image = [](const QIcon &icon) { return icon.pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32); };
    const QImage idleShape = image(QIcon(":/zizarid/icons/com.rizudoza.Zizarid.StatusItem-symbolic.svg"));
    const QImage transmittingShape = image(QIcon(":/zizarid/icons/com.rizudoza.Zizarid.StatusItemTransmitting-symbolic.svg"));
    ASSERT_FALSE(idleShape.isNull()) << "the built-in images need Qt's SVG image plugin";
    ASSERT_FALSE(transmittingShape.isNull());
    // Told apart at a glance in a panel, not by a detail: a good part of the pixels differ.
    int differing = 0;
    // Counts the pixels whose opacity differs by more than half the range; colour is left out, as
    // the shape is what tells the icons apart. For a picture of 22 by 22, 484 pixels, a fifth is
    // 96, so at least 97 must differ.
    for (int y = 0; y < idleShape.height(); ++y)
        for (int x = 0; x < idleShape.width(); ++x)
            differing += std::abs(qAlpha(idleShape.pixel(x, y)) - qAlpha(transmittingShape.pixel(x, y))) > 128;
    EXPECT_GT(differing, idleShape.width() * idleShape.height() / 5);
    // Shown as the theme has them, else drawn to read on any panel.
    const QImage idle = image(RRStatusItemImage("com.rizudoza.Zizarid.StatusItem-symbolic",
                                                ":/zizarid/icons/com.rizudoza.Zizarid.StatusItem-symbolic.svg"));
    const QImage transmitting = image(RRStatusItemImage("com.rizudoza.Zizarid.StatusItemTransmitting-symbolic",
                                                        ":/zizarid/icons/com.rizudoza.Zizarid.StatusItemTransmitting-symbolic.svg"));

    // Asks the controller for its item at each call, since removing and showing again replaces the
    // item.
    const auto shown = [&] { return image(h.controller->statusItem()->icon()); };
    EXPECT_EQ(shown(), idle);
    const struct
    {
        const char *name;
        std::shared_ptr<FakeSpeaker> speaker;
        std::uint32_t state;
        bool transmitting;
    } steps[] = {
        {"the computer's own output plays: not transmitting", computer, CWSpeakerStateConnected, false},
        {"a speaker connects", kitchen, CWSpeakerStateConnecting, true},
        {"and plays", kitchen, CWSpeakerStateConnected, true},
        {"the computer stops, the speaker goes on", computer, CWSpeakerStateIdle, true},
        {"the speaker stops", kitchen, CWSpeakerStateIdle, false},
    };
    // The steps build on each other. When the computer goes idle the kitchen speaker is still
    // connected from the step before, so transmitting stays true; it ends once the kitchen stops
    // too.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.speaker->setSpeakerState(step.state);
        // The change arrives on the main thread's loop.
        EXPECT_TRUE(testenv::waitUntil([&] { return h.controller->showsTransmitting() == step.transmitting; }));
        EXPECT_EQ(shown(), step.transmitting ? transmitting : idle);
    }
    // Shown again while transmitting: the icon says so from the start.
    kitchen->setSpeakerState(CWSpeakerStateConnected);
    // There is no wait after the state change: showing the item has to ask for the current state
    // and not rely on a change still to be delivered.
    h.controller->removeStatusItemIfNecessary();
    h.controller->showStatusItem();
    ASSERT_NE(h.controller->statusItem(), nullptr);
    EXPECT_EQ(shown(), transmitting);
}

TEST_F(StatusItem, TrackItemFollowsTheProvider)
{
    FakeMetadataProvider provider;
    QMenu menu;
    menu.addAction("Source");
    menu.addSeparator();
    menu.addAction("Quit Zizarid");
    // Built after the provider and the menu it points to, so it is destroyed before them.
    CWMetadataMenuItemViewController track(&provider);
    track.setMenu(&menu);
    EXPECT_EQ(texts(menu), QStringList({"Source", "---", "Quit Zizarid"})) << "no title, no track item";

    // A real PNG made in memory. The format is lossless, so a pixel of pure red can later be
    // recognised exactly. The inner block ends the buffer before its bytes are used.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage red(4, 4, QImage::Format_RGB32);
        red.fill(Qt::red);
        red.save(&buffer, "PNG");
    }
    const struct
    {
        const char *name;
        QString title, artist, album;
        QByteArray art;
        // With a title the menu grows from three entries to five: the track item and one more
        // separator. Without one both must go, or two separators would stand side by side.
        QStringList menu;
        // Title, artist and album from top to bottom. A missing artist leaves no gap: the album
        // takes the second line and the third is empty.
        QString field1, field2, field3;
        bool artShown;
    } cases[] = {
        {"title, artist and album", "Song", "Band", "Record", png, {"Source", "---", "[track]", "---", "Quit Zizarid"}, "Song", "Band", "Record", true},
        {"no artist: the album moves up", "Song 2", "", "Record", {}, {"Source", "---", "[track]", "---", "Quit Zizarid"}, "Song 2", "Record", "", false},
        {"artwork that does not decode", "Song 3", "Band", "", "not an image", {"Source", "---", "[track]", "---", "Quit Zizarid"}, "Song 3", "Band", "", false},
        {"no title: the item goes", "", "Band", "Record", {}, {"Source", "---", "Quit Zizarid"}, {}, {}, {}, false},
        {"a title again", "Song 4", "", "", {}, {"Source", "---", "[track]", "---", "Quit Zizarid"}, "Song 4", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one provider and one controller, so each also tests the step from the row
        // before: the second has to drop the first one's artwork, and the last has to bring the
        // item back after it went.
        provider.change(c.title, c.artist, c.album, c.art);
        EXPECT_EQ(texts(menu), c.menu);
        if (c.title.isEmpty())
            continue;
        EXPECT_EQ(track.field1()->text(), c.field1);
        EXPECT_EQ(track.field2()->text(), c.field2);
        EXPECT_EQ(track.field3()->text(), c.field3);
        // Without usable artwork another picture stands in, so a null check cannot tell the two
        // apart; the red corner pixel can.
        const QImage shown = track.imageView()->pixmap().toImage();
        ASSERT_FALSE(shown.isNull()) << "some picture always shows";
        EXPECT_EQ(shown.pixelColor(0, 0) == QColor(Qt::red), c.artShown);
    }
    // Taking the menu away removes the track item and its separator although "Song 4" is still the
    // current title.
    track.setMenu(nullptr);
    EXPECT_EQ(texts(menu), QStringList({"Source", "---", "Quit Zizarid"}));
    provider.change("Later", "", "");
    EXPECT_EQ(texts(menu), QStringList({"Source", "---", "Quit Zizarid"})) << "without a menu nothing follows";
}

TEST_F(StatusItem, RelaunchStartsTheRelauncherWithAPipeOnlyWhenAsked)
{
    const QString dir = testenv::tempDir();
    const QString record = dir + "/relauncher-saw.txt";
    // Stands in for the relauncher: notes its argument and what its standard input is, and ends.
    const QString fake = writeScript(dir + "/fake-relauncher",
                                     QString("echo \"$1\" > '%1'\nreadlink /proc/self/fd/0 >> '%1'\n").arg(record));
    const struct
    {
        const char *name;
        QString relauncher;
        bool askRelaunch;
        bool started;
        bool missingLogged;
    } cases[] = {
        {"no relaunch asked", fake, false, false, false},
        {"relaunch asked", fake, true, true, false},
        {"relaunch asked, relauncher missing", dir + "/absent", true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        freshAlerts();
        // A record left by the row before would satisfy the wait below or break the check that
        // nothing was started.
        QFile::remove(record);
        CWPreferences::sharedPrefs().setAppIconLocation(0);
        // The harness fills in the tray and termination callbacks; the application path is what
        // the relauncher must receive as its first argument.
        TrayHarness h({.relauncherPath = c.relauncher, .applicationPath = "/opt/zizarid/bin/zizarid"});
        h.controller->showStatusItemIfNecessaryWithMetadataProvider(nullptr);
        // Going from both places to tray only is what asks for a relaunch. It is merely noted
        // here; the relauncher is started in willTerminate.
        if (c.askRelaunch)
            CWPreferences::sharedPrefs().setAppIconLocation(2);
        ASSERT_EQ(h.controller->isRelaunching(), c.askRelaunch);
        // Opened just before willTerminate and new in each row, so the log line looked for belongs
        // to this call.
        StderrCapture capture;
        h.controller->willTerminate();
        EXPECT_EQ(h.controller->statusItem(), nullptr);
        if (c.started) {
            // The script writes its two lines one after the other in a process of its own. Waiting
            // for two line ends, not just for the file, avoids reading it half written.
            ASSERT_TRUE(testenv::waitUntil([&] {
                QFile f(record);
                return f.open(QIODevice::ReadOnly) && f.readAll().count('\n') == 2;
            }, std::chrono::seconds(20)));
            QFile f(record);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
            EXPECT_EQ(lines.value(0), "/opt/zizarid/bin/zizarid");
            // On Linux the link of a descriptor reads "pipe:" and a number when it is a pipe,
            // which the relauncher needs to notice that its parent has ended.
            EXPECT_TRUE(lines.value(1).startsWith("pipe:")) << lines.value(1).toStdString();
        } else {
            EXPECT_FALSE(QFile::exists(record));
        }
        EXPECT_EQ(capture.text().contains("Missing Relauncher Executable"), c.missingLogged);
    }
}

TEST(Relauncher, StartsTheApplicationOnlyOnceThePipeCloses)
{
    const QString dir = testenv::tempDir();
    const QString marker = dir + "/started";
    const QString application = writeScript(dir + "/application", QString("touch '%1'\n").arg(marker));
    QProcess relauncher;
    relauncher.start(testenv::binaryDir() + "/bin/Relauncher", {application});
    ASSERT_TRUE(relauncher.waitForStarted());
    // Data on the pipe must not be taken for its end. Waiting until it is written makes sure this
    // is really tried before the checks below.
    relauncher.write("anything the parent may write is read and dropped");
    ASSERT_TRUE(relauncher.waitForBytesWritten());
    // Still waiting: its parent holds the pipe open.
    EXPECT_FALSE(relauncher.waitForFinished(300));
    EXPECT_FALSE(QFile::exists(marker));
    // Closing the channel gives the relauncher end of file on its standard input. A parent that
    // exits has the same effect, as the system closes its descriptors.
    relauncher.closeWriteChannel();
    ASSERT_TRUE(relauncher.waitForFinished(20000));
    EXPECT_EQ(relauncher.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(marker));
}
