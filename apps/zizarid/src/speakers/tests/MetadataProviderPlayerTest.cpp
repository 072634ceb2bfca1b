// The metadata provider with a real player on the environment's session bus: an installed
// application's MPRIS track becomes the speakers' track information, artwork included, with one
// update per change, and the player going away clears it.

#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "peers/MPRISTestPlayer.h"
#include "speakers/CWAudioBoardMetadata.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(MetadataProviderPlayerTest, ThePlayersTrackWithArtworkReachesTheProviderAndLeavesWithThePlayer)
{
    const QString home = testenv::tempDir();
    // Set before the provider is created, so that lookups in the user's configuration and data
    // folders land in this temporary one.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home));
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("zz.metadata.player.test"));
    // The process number keeps the application and player names apart from those of another run on
    // the same session bus.
    const QString app = QStringLiteral("org.example.ZzTunes%1").arg(getpid());
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/applications")));
    {
        // A desktop entry's file name without its suffix is the application's identifier, so it
        // has to equal the one the player is given.
        QFile entry(home + QStringLiteral("/applications/") + app + QStringLiteral(".desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Zz Tunes\nExec=/bin/true\n");
    }
    // Kept in memory as well as written to the file: the provider must later answer these very
    // bytes, not an image encoded anew.
    QByteArray art;
    {
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::magenta);
        QBuffer buffer(&art);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QFile file(home + QStringLiteral("/cover.png"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(art);
    }

    CWAudioBoardMetadata provider;
    int updates = 0;
    NotificationObserver observer;
    // Observing starts before the target is set, because setting it already posts the first
    // update, while no track is known.
    observer.observe(CWSpeakerMetadataProviderDidUpdateNotification, provider.notificationObject(), [&](const Notification &) { ++updates; });
    peers::MPRISTestPlayer player(QStringLiteral("zztunes_%1").arg(getpid()), app);
    ASSERT_TRUE(player.isReady());
    provider.setMetadataFromTarget({std::make_shared<int>(0), QIcon(), QStringLiteral("Zz Tunes"), app, QString(), QString()});
    ASSERT_TRUE(provider.speakerMetadataCanProvideTrackMetadata());
    EXPECT_EQ(updates, 1);

    // The artist goes in as a list, as MPRIS has it, and is expected back as the plain string
    // "Band".
    const QJsonObject first{{QStringLiteral("title"), QStringLiteral("Morning")},
                            {QStringLiteral("artist"), QJsonArray{QStringLiteral("Band")}},
                            {QStringLiteral("album"), QStringLiteral("Record")},
                            {QStringLiteral("artUrl"), QUrl::fromLocalFile(home + QStringLiteral("/cover.png")).toString()}};
    ASSERT_TRUE(player.setTrack(first));
    // Title, artist, album and artwork arrive as a single update, taking the count from 1 to 2.
    ASSERT_TRUE(testenv::waitUntil([&] { return updates >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(provider.speakerMetadataTitle(), QStringLiteral("Morning"));
    EXPECT_EQ(provider.speakerMetadataArtist(), QStringLiteral("Band"));
    EXPECT_EQ(provider.speakerMetadataAlbum(), QStringLiteral("Record"));
    EXPECT_EQ(provider.speakerMetadataAlbumArt(), art);

    // The same track again, then a new title: one more update, not two.
    ASSERT_TRUE(player.setTrack(first));
    QJsonObject second = first;
    second[QStringLiteral("title")] = QStringLiteral("Evening");
    ASSERT_TRUE(player.setTrack(second));
    // Waits for the title and not for a count, so that an update caused by the repeated track
    // would show below as 4 instead of 3.
    ASSERT_TRUE(testenv::waitUntil([&] { return provider.speakerMetadataTitle() == QLatin1String("Evening"); }, std::chrono::seconds(20)));
    EXPECT_EQ(updates, 3);

    player.quit();
    ASSERT_TRUE(testenv::waitUntil([&] { return updates >= 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(updates, 4);
    // Null, not merely empty: no trace of the last track stays once the player has left the bus.
    EXPECT_TRUE(provider.speakerMetadataTitle().isNull());
    EXPECT_TRUE(provider.speakerMetadataAlbumArt().isNull());
}

} // namespace
