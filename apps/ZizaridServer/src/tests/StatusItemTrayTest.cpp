// The receiving application's status item on a desktop whose panel is a StatusNotifierItem host,
// played by a watcher of the test's own on the environment's session bus: the panel reads the
// menu the application exports, where the status line, the track (as rows of text) and, with the
// Alt key held as the menu opens, the session's packet statistics must show.

#include "Glue/SVSAppController.h"
#include "SVSMetadataMenuItemViewController.h"
#include "SVSStatusItemController.h"
#include "TestEnv.h"
#include "peers/StatusNotifierTestHost.h"

#include "dezovurodarazar/SVSTrackInfo.h"
#include "riravever/RRStatusItemImage.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

using namespace std::chrono_literals;
using sni::rowLabelled;
using sni::shownRows;

namespace {

class ReceiverTray : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = sni::StatusNotifierTestHost::running();
        ASSERT_NE(host, nullptr) << "the test program started no StatusNotifierItem host";
        testenv::require("DBUS_SESSION_BUS_ADDRESS");
        SVSStatusItemController::Environment environment;
        environment.optionKeyHeld = [this] { return altHeld; };
        environment.sessionPeerName = [this] { return peerName; };
        // A session that received 990 packets and lost 10.
        environment.statisticsText = [] { return SVSConnectionStatisticsText(990, 10); };
        controller = std::make_unique<SVSStatusItemController>(environment);
        controller->menu()->addAction(QStringLiteral("Preferences…"));
        controller->menu()->addAction(QStringLiteral("Quit Davudov Ovuraruza"));
    }
    void TearDown() override { controller.reset(); }

    /// Shows the status item and answers the bus name it registered under.
    QString showAndWaitForRegistration()
    {
        const qsizetype before = host->registeredItems().size();
        controller->showStatusItem();
        EXPECT_NE(controller->statusItem(), nullptr);
        EXPECT_TRUE(testenv::waitUntil([&] { return host->registeredItems().size() > before; }, 10s))
            << "the status item did not register with the watcher";
        return host->registeredItems().value(before);
    }
    /// Waits until the panel shows these rows.
    bool panelShows(const QString &item, const QStringList &rows)
    {
        std::optional<sni::MenuRow> layout;
        const bool shown = testenv::waitUntil([&] {
            layout = host->menuLayout(item);
            return layout && shownRows(*layout) == rows;
        }, 10s);
        EXPECT_TRUE(shown) << "shown: " << (layout ? shownRows(*layout).join(" | ").toStdString() : "no menu");
        return shown;
    }

    sni::StatusNotifierTestHost *host = nullptr;
    std::unique_ptr<SVSStatusItemController> controller;
    bool altHeld = false;
    std::optional<QString> peerName;
};

} // namespace

TEST_F(ReceiverTray, StatusLineAndTrackShowInTheExportedMenu)
{
    const QString item = showAndWaitForRegistration();
    ASSERT_FALSE(item.isEmpty());
    // Shown twice: still one item in the tray.
    const qsizetype registered = host->registeredItems().size();
    controller->showStatusItem();
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(host->registeredItems().size(), registered);
    // The theme's symbolic image, else one drawn to read on a light panel and a dark one alike.
    const QString image = QStringLiteral("com.rizudoza.DezovurOdarazar.StatusItem-symbolic");
    EXPECT_EQ(controller->statusItem()->icon().pixmap(22).toImage(),
              RRStatusItemImage(image, QStringLiteral(":/ZizaridServer/icons/%1.svg").arg(image)).pixmap(22).toImage());

    ASSERT_TRUE(panelShows(item, {"Waiting...", "---", "Settings…", "Quit Davudov Ovuraruza"}));
    peerName = QStringLiteral("Kitchen Mac");
    controller->updateStatus();
    ASSERT_TRUE(panelShows(item, {"Connected to Kitchen Mac", "---", "Settings…", "Quit Davudov Ovuraruza"}));

    const struct
    {
        const char *name;
        std::shared_ptr<SVSTrackInfo> track;
        QStringList rows;
    } sessionTracks[] = {
        {"title, artist and album: three rows after the status line",
         SVSTrackInfo::trackInfoWithArtist(QStringLiteral("John Coltrane"), QStringLiteral("Giant Steps"), QStringLiteral("Naima")),
         {"Connected to Kitchen Mac", "Naima", "John Coltrane", "Giant Steps", "---", "Settings…", "Quit Davudov Ovuraruza"}},
        {"no artist: the album moves up",
         SVSTrackInfo::trackInfoWithArtist(QString(), QStringLiteral("Kind of Blue"), QStringLiteral("So What")),
         {"Connected to Kitchen Mac", "So What", "Kind of Blue", "---", "Settings…", "Quit Davudov Ovuraruza"}},
        {"no title: the entry goes",
         SVSTrackInfo::trackInfoWithArtist(QStringLiteral("Miles Davis"), QStringLiteral("Kind of Blue"), QString()),
         {"Connected to Kitchen Mac", "---", "Settings…", "Quit Davudov Ovuraruza"}},
    };
    for (const auto &c : sessionTracks) {
        SCOPED_TRACE(c.name);
        controller->setTrackInfo(c.track);
        panelShows(item, c.rows);
    }

    // A linked sender's track: the artist, else the album, on line two; the album on line three
    // only with both.
    controller->updateZizaridMetadata({true, QStringLiteral("Blue in Green"), QStringLiteral("Kind of Blue"), QString()});
    panelShows(item, {"Connected to Kitchen Mac", "Blue in Green", "Kind of Blue", "---", "Settings…", "Quit Davudov Ovuraruza"});
    // The artwork rides on the title's row; the entry's rows are information, not commands.
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    controller->setTrackImage(red);
    std::optional<sni::MenuRow> layout;
    ASSERT_TRUE(testenv::waitUntil([&] {
        layout = host->menuLayout(item);
        const sni::MenuRow *title = layout ? rowLabelled(*layout, QStringLiteral("Blue in Green")) : nullptr;
        return title && !title->icon().isNull()
               && title->icon().pixelColor(title->icon().width() / 2, title->icon().height() / 2) == QColor(Qt::red);
    }, 10s)) << "the title row carries the artwork";
    EXPECT_FALSE(rowLabelled(*layout, QStringLiteral("Blue in Green"))->isEnabled());
    controller->updateZizaridMetadata({false, QStringLiteral("Blue in Green"), QString(), QString()});
    panelShows(item, {"Connected to Kitchen Mac", "---", "Settings…", "Quit Davudov Ovuraruza"});
    EXPECT_TRUE(controller->metadataItemViewController()->image().isNull()) << "clearing drops the image";

    // A sender's name shows as it stands: no character taken for a mnemonic's mark.
    peerName = QStringLiteral("Tom & Jerry_s Mac");
    controller->updateStatus();
    panelShows(item, {"Connected to Tom & Jerry_s Mac", "---", "Settings…", "Quit Davudov Ovuraruza"});
}

TEST_F(ReceiverTray, StatisticsShowWhileAltIsHeldAndCopyAsText)
{
    peerName = QStringLiteral("Den");
    controller->updateStatus();
    const QString item = showAndWaitForRegistration();
    ASSERT_FALSE(item.isEmpty());
    const QStringList plain{"Connected to Den", "---", "Settings…", "Quit Davudov Ovuraruza"};

    altHeld = true;
    ASSERT_TRUE(host->menuAboutToShow(item));
    ASSERT_TRUE(panelShows(item, {"Connected to Den", "---", "Connection Statistics:",
                                  "    1000 total audio packets, 10 lost, loss rate 1.0%", "Copy Statistics", "---",
                                  "Settings…", "Quit Davudov Ovuraruza"}));
    controller->statsCopyItem()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("1000 total audio packets, 10 lost, loss rate 1.0%"));

    // Opened again without the key: the statistics go.
    altHeld = false;
    ASSERT_TRUE(host->menuAboutToShow(item));
    panelShows(item, plain);

    // Without a session the line says so.
    controller->removeStatusItemIfNecessary();
    SVSStatusItemController::Environment environment;
    environment.optionKeyHeld = [] { return true; };
    environment.sessionPeerName = [] { return std::nullopt; };
    SVSStatusItemController idle(environment);
    idle.menuNeedsUpdate();
    EXPECT_EQ(idle.statusMenuItem()->text(), QStringLiteral("Waiting..."));
    EXPECT_EQ(idle.statsItem()->text(), QStringLiteral("    No connection present"));
    EXPECT_TRUE(idle.statsItem()->isVisible());

    // A menu the application draws itself takes a single '&' for a mnemonic's mark: doubled.
    environment.sessionPeerName = [] { return QStringLiteral("A & B"); };
    SVSStatusItemController drawnHere(environment);
    EXPECT_EQ(drawnHere.statusMenuItem()->text(), QStringLiteral("Connected to A && B"));
}
