// The status item on a desktop whose panel is a StatusNotifierItem host (KDE Plasma, GNOME with
// the AppIndicator extension), played by a watcher of the test's own on the environment's session
// bus: the panel reads the menu the application exports, where the playing track must show as
// rows of text (a view cannot travel over D-Bus), kept up to date as a player's track changes,
// and an icon that tells whether the application transmits, by its theme name when installed and
// by its pixels when not.

#include "AppTestSupport.h"
#include "peers/StatusNotifierTestHost.h"
#include "TestEnv.h"
#include "app/CWStatusItemController.h"
#include "peers/MPRISTestPlayer.h"
#include "speakers/CWAudioBoardMetadata.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include <unistd.h>

using namespace std::chrono_literals;

using sni::rowLabelled;
using sni::shownRows;

namespace {

/// The status menu as the application builds it: the source, "Transmit To:" with the speakers,
/// the commands.
struct StatusMenu
{
    QMenu menu;
    QMenu source{QStringLiteral("Select Source")};
    StatusMenu()
    {
        menu.addMenu(&source)->setText(QStringLiteral("System Audio"));
        menu.addSeparator();
        menu.addAction(QStringLiteral("Transmit To:"))->setEnabled(false);
        menu.addAction(QStringLiteral("Kitchen"));
        menu.addSeparator();
        menu.addAction(QStringLiteral("Quit Zizarid"));
    }
};

class StatusNotifierTray : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = sni::StatusNotifierTestHost::running();
        ASSERT_NE(host, nullptr) << "the test program started no StatusNotifierItem host";
        apptest::resetPreferences();
        CWIsZizaridInDock = false;
    }

    /// Shows the controller's status item and answers the bus name it registered under.
    QString showAndWaitForRegistration(CWStatusItemController &controller, CWSpeakerMetadataProvider *provider)
    {
        const qsizetype before = host->registeredItems().size();
        controller.showStatusItemIfNecessaryWithMetadataProvider(provider);
        EXPECT_NE(controller.statusItem(), nullptr);
        EXPECT_TRUE(testenv::waitUntil([&] { return host->registeredItems().size() > before; }, 10s))
            << "the status item did not register with the watcher";
        return host->registeredItems().value(before);
    }

    sni::StatusNotifierTestHost *host = nullptr;
};

} // namespace

TEST_F(StatusNotifierTray, ThePlayersTrackShowsAsRowsOfTheExportedMenu)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    // A player with a desktop entry, chosen as the source: its MPRIS track is what plays.
    const QString app = QStringLiteral("org.example.ZzTrayTunes%1").arg(getpid());
    apptest::writeDesktopEntry(app, QStringLiteral("Zz Tray Tunes"));
    const QString cover = testenv::tempDir() + QStringLiteral("/cover.png");
    {
        QImage red(40, 40, QImage::Format_RGB32);
        red.fill(Qt::red);
        ASSERT_TRUE(red.save(cover, "PNG"));
    }
    peers::MPRISTestPlayer player(QStringLiteral("zztraytunes_%1").arg(getpid()), app);
    ASSERT_TRUE(player.isReady());
    CWAudioBoardMetadata provider;
    provider.setMetadataFromTarget({std::make_shared<int>(0), QIcon(), QStringLiteral("Zz Tray Tunes"), app, QString(), QString()});

    StatusMenu status;
    CWStatusItemController controller;
    controller.setStatusItemMenu(&status.menu);
    const QString item = showAndWaitForRegistration(controller, &provider);
    ASSERT_FALSE(item.isEmpty());
    const QStringList withoutTrack{"System Audio", "---", "Transmit To:", "Kitchen", "---", "Quit Zizarid"};
    auto layout = host->menuLayout(item);
    ASSERT_TRUE(layout);
    EXPECT_EQ(shownRows(*layout), withoutTrack);

    const struct
    {
        const char *name;
        QJsonObject track;
        QStringList rows;
        bool artwork;
    } cases[] = {
        {"title, artist, album and artwork: three rows, the artwork on the title's",
         {{"title", "Salt & Pepper & Time"}, {"artist", QJsonArray{"Band_of_Two"}}, {"album", "Record"},
          {"artUrl", QUrl::fromLocalFile(cover).toString()}},
         {"System Audio", "---", "Salt & Pepper & Time", "Band_of_Two", "Record", "---", "Transmit To:", "Kitchen", "---",
          "Quit Zizarid"},
         true},
        {"no artist: the album moves up",
         {{"title", "Morning"}, {"album", "Early Record"}},
         {"System Audio", "---", "Morning", "Early Record", "---", "Transmit To:", "Kitchen", "---", "Quit Zizarid"},
         false},
        {"no track: the rows go", {}, withoutTrack, false},
        {"a title alone", {{"title", "Evening"}},
         {"System Audio", "---", "Evening", "---", "Transmit To:", "Kitchen", "---", "Quit Zizarid"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(player.setTrack(c.track));
        // The panel reads the menu anew without opening it: the rows follow the track by themselves.
        EXPECT_TRUE(testenv::waitUntil([&] {
            layout = host->menuLayout(item);
            return layout && shownRows(*layout) == c.rows;
        }, 20s)) << "shown: " << (layout ? shownRows(*layout).join(" | ").toStdString() : "no menu");
        if (!layout)
            continue;
        for (const sni::MenuRow &row : layout->children)
            EXPECT_TRUE(!row.isVisible() || row.isSeparator() || !row.label().isEmpty()) << "an empty row " << row.id;
        const QString title = c.track.value("title").toString();
        if (title.isEmpty())
            continue;
        // Information rows: not commands.
        for (const QString &line : c.rows.mid(2, c.rows.indexOf("---", 2) - 2)) {
            const sni::MenuRow *row = rowLabelled(*layout, line);
            ASSERT_NE(row, nullptr) << line.toStdString();
            EXPECT_FALSE(row->isEnabled()) << line.toStdString();
        }
        const QImage icon = rowLabelled(*layout, title)->icon();
        ASSERT_FALSE(icon.isNull()) << "the title row carries the artwork, or the picture for none";
        EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2) == QColor(Qt::red), c.artwork);
    }

    // Opening the menu decides its form again: the same rows, once.
    ASSERT_TRUE(host->menuAboutToShow(item));
    layout = host->menuLayout(item);
    ASSERT_TRUE(layout);
    EXPECT_EQ(shownRows(*layout), cases[3].rows);
    controller.removeStatusItemIfNecessary();
}

TEST_F(StatusNotifierTray, TheIconTellsWhenSpeakersPlay)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    // The two images installed as cmake --install lays them out in the hicolor theme, in a theme
    // folder of the test's own.
    const QString installed = testenv::tempDir() + QStringLiteral("/icons");
    {
        const QString hicolor = installed + QStringLiteral("/hicolor");
        ASSERT_TRUE(QDir().mkpath(hicolor + QStringLiteral("/scalable/apps")));
        ASSERT_TRUE(QDir().mkpath(hicolor + QStringLiteral("/scalable/status")));
        QFile index(hicolor + QStringLiteral("/index.theme"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps,scalable/status\n\n"
                    "[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Applications\n\n"
                    "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Status\n");
        const QString data = testenv::sourceDir() + QStringLiteral("/apps/zizarid/data/");
        ASSERT_TRUE(QFile::copy(data + "com.rizudoza.Zizarid.StatusItem-symbolic.svg",
                                hicolor + "/scalable/apps/com.rizudoza.Zizarid.StatusItem-symbolic.svg"));
        ASSERT_TRUE(QFile::copy(data + "com.rizudoza.Zizarid.StatusItemTransmitting-symbolic.svg",
                                hicolor + "/scalable/status/com.rizudoza.Zizarid.StatusItemTransmitting-symbolic.svg"));
    }
    const QString empty = testenv::tempDir() + QStringLiteral("/no-icons");
    ASSERT_TRUE(QDir().mkpath(empty));

    const struct
    {
        const char *name;
        QString themeFolder;
        QString idleName, transmittingName;
    } cases[] = {
        {"installed: the panel gets the theme's names and recolours them", installed,
         "com.rizudoza.Zizarid.StatusItem-symbolic", "com.rizudoza.Zizarid.StatusItemTransmitting-symbolic"},
        {"uninstalled: the built-in images travel as pixels", empty, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QIcon::setThemeSearchPaths({c.themeFolder});
        QIcon::setThemeName(QStringLiteral("hicolor"));
        apptest::FakeCabinet cabinet;
        const auto computer = cabinet.add(QStringLiteral("Computer"), CWSpeakerTypeLocal);
        const auto kitchen = cabinet.add(QStringLiteral("Kitchen"));
        StatusMenu status;
        CWStatusItemController::Environment environment;
        environment.isTransmitting = [&] { return cabinet.isTransmittingToSpeakers(); };
        CWStatusItemController controller(environment);
        controller.setStatusItemMenu(&status.menu);
        const QString item = showAndWaitForRegistration(controller, nullptr);
        ASSERT_FALSE(item.isEmpty());

        const auto iconName = [&] { return host->itemProperty(item, QStringLiteral("IconName")).toString(); };
        const auto largestPixmap = [&] {
            QImage largest;
            for (const QImage &image : sni::iconPixmaps(host->itemProperty(item, QStringLiteral("IconPixmap"))))
                if (image.width() > largest.width())
                    largest = image;
            return largest;
        };
        EXPECT_EQ(iconName(), c.idleName);
        const QImage idle = largestPixmap();
        ASSERT_FALSE(idle.isNull()) << "the item carries its image's pixels too";

        // The computer's own output playing is not transmitting.
        computer->connect();
        testenv::waitUntil([] { return false; }, 200ms);
        EXPECT_EQ(iconName(), c.idleName);
        EXPECT_EQ(largestPixmap(), idle);

        kitchen->connect();
        EXPECT_TRUE(testenv::waitUntil([&] { return largestPixmap() != idle; }, 5s)) << "the pixels did not change";
        EXPECT_EQ(iconName(), c.transmittingName);

        kitchen->disconnect();
        EXPECT_TRUE(testenv::waitUntil([&] { return largestPixmap() == idle; }, 5s)) << "the idle image did not come back";
        EXPECT_EQ(iconName(), c.idleName);
        controller.removeStatusItemIfNecessary();
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}
