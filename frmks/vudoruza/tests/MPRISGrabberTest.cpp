// Grabbers reading real players on the test environment's session bus: our own MPRIS test player
// and mpv with its MPRIS plugin.

#include "foundation/NotificationCenter.h"
#include "peers/MPRISTestPlayer.h"
#include "vudoruza/TMMPRISTrackInfoGrabber.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "vudoruza/Vudoruza.h"
#include "TestEnv.h"
#include "GrabberTestSupport.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Checks what a TMMPRISTrackInfoGrabber posts while test players and mpv play tracks on the
// session bus. A TrackLog is attached before the grabber starts and gathers the posts in order: a
// filled one for a track, an empty one once the player has gone. Where a change must arrive by the
// player's own signals, the polling rate is set to an hour. The tests wait for a number of posts
// or a certain track before they look at the log.
QString writeArtwork(const QString &name, QColor color, QByteArray *bytes)
{
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(color);
    // The picture is encoded into the caller's byte array first and the file is written from that,
    // so posted artwork can be compared byte for byte.
    QBuffer buffer(bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const QString path = testenv::tempDir() + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(*bytes);
    return path;
}

QJsonObject trackJson(const QString &title, const QString &artUrl = {})
{
    // MPRIS gives the length in microseconds: 245,500,000 is 245.5 seconds, which the test expects
    // to be posted as 245. The two artists are expected back as one string, joined by a comma and
    // a space.
    QJsonObject track{{QStringLiteral("title"), title},
                      {QStringLiteral("artist"), QJsonArray{QStringLiteral("First"), QStringLiteral("Second")}},
                      {QStringLiteral("album"), QStringLiteral("Album")},
                      {QStringLiteral("length"), 245'500'000}};
    if (!artUrl.isEmpty())
        track[QStringLiteral("artUrl")] = artUrl;
    return track;
}

QString uniqueName(const char *base)
{
    return QStringLiteral("%1_%2").arg(QLatin1String(base)).arg(getpid());
}

TEST(MPRISGrabberTest, APlayersTrackWithArtworkPostsOncePerChangeAndClearsWhenThePlayerGoes)
{
    const QString entry = QStringLiteral("org.example.ZzPlayer%1").arg(getpid());
    // The match lists a desktop entry and no bus names, so the entry a player reports is what
    // decides.
    auto grabber = std::make_shared<TMMPRISTrackInfoGrabber>(entry, MPRISPlayerMatch{{entry}, {}});
    TrackLog log(*grabber);
    // Another player that is not the application's: what it plays must never show.
    peers::MPRISTestPlayer other(uniqueName("zzother"), QStringLiteral("org.example.Other"));
    ASSERT_TRUE(other.isReady());
    ASSERT_TRUE(other.setTrack(trackJson(QStringLiteral("Not ours"))));

    // Polling would find every change in the end: here the player's own signals must.
    grabber->setPollingRate(3600);
    // Started before the player exists: the grabber must notice its arrival, with the next poll an
    // hour away.
    grabber->startGrabbing();
    peers::MPRISTestPlayer player(uniqueName("zzplayer"), entry);
    ASSERT_TRUE(player.isReady());
    QByteArray red, blue;
    const QString redPath = writeArtwork(QStringLiteral("red.png"), Qt::red, &red);
    const QString bluePath = writeArtwork(QStringLiteral("blue.png"), Qt::blue, &blue);

    ASSERT_TRUE(player.setTrack(trackJson(QStringLiteral("One"), QUrl::fromLocalFile(redPath).toString())));
    ASSERT_TRUE(log.waitForCount(1));
    ASSERT_TRUE(log.posts[0]);
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("One"));
    EXPECT_EQ(log.posts[0]->artist(), QStringLiteral("First, Second"));
    EXPECT_EQ(log.posts[0]->album(), QStringLiteral("Album"));
    EXPECT_EQ(log.posts[0]->length(), 245);
    EXPECT_EQ(log.posts[0]->artwork(), red);

    // The same track again is no change; the next real change posts exactly once more.
    ASSERT_TRUE(player.setTrack(trackJson(QStringLiteral("One"), QUrl::fromLocalFile(redPath).toString())));
    // The other player changes between the repeat and the real change, so a post caused by either
    // would come second and fail the artwork check.
    ASSERT_TRUE(other.setTrack(trackJson(QStringLiteral("Still not ours"))));
    ASSERT_TRUE(player.setTrack(trackJson(QStringLiteral("One"), QUrl::fromLocalFile(bluePath).toString())));
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.posts[1]->artwork(), blue);
    ASSERT_TRUE(player.setTrack(trackJson(QStringLiteral("Two"))));
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_EQ(log.posts[2]->name(), QStringLiteral("Two"));
    EXPECT_TRUE(log.posts[2]->artwork().isNull());

    player.quit();
    ASSERT_TRUE(log.waitForCount(4));
    EXPECT_FALSE(log.posts[3].has_value());
    // A poll after the player left finds nothing new.
    grabber->performGrab();
    ASSERT_TRUE(other.setTrack(trackJson(QStringLiteral("Last of the other"))));
    // The condition is never true, so this waits the full 300 ms and gives a surplus post time to
    // arrive before the count.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(log.posts.size(), 4u);
    for (const auto &post : log.posts)
        EXPECT_TRUE(!post || !post->name().contains(QLatin1String("ours"))) << qPrintable(post->name());
}

TEST(MPRISGrabberTest, AGrabberStartedAfterThePlayerReadsItAtOnceAndArtworkBeyondTheLimitIsNotRead)
{
    const QString stem = uniqueName("zzbyname");
    peers::MPRISTestPlayer player(stem + QStringLiteral(".instance7"), QString());
    ASSERT_TRUE(player.isReady());
    const QString bigPath = testenv::tempDir() + QStringLiteral("/big.png");
    {
        QByteArray small;
        writeArtwork(QStringLiteral("small.png"), Qt::green, &small);
        // The file is closed at the end of this block, so its bytes are written before the player
        // names it.
        QFile big(bigPath);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // The file still begins with a whole PNG, but the zero bytes behind it take it over the
        // limit by exactly the length of that PNG.
        big.write(small + QByteArray(TMTrackInformation::maxArtworkBytes, '\0'));
    }
    ASSERT_TRUE(player.setTrack(trackJson(QStringLiteral("Big art"), QUrl::fromLocalFile(bigPath).toString())));

    // No desktop entry: the player is found by its bus name, without the instance suffix.
    auto grabber = std::make_shared<TMMPRISTrackInfoGrabber>(QStringLiteral("org.example.") + stem, MPRISPlayerMatch{{}, {stem}});
    TrackLog log(*grabber);
    grabber->startGrabbing();
    ASSERT_TRUE(log.waitForCount(1));
    ASSERT_TRUE(log.posts[0]);
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("Big art"));
    EXPECT_TRUE(log.posts[0]->artwork().isNull());
    grabber->stopGrabbing();
}

TEST(MPRISPeerTest, MpvFoundByItsDesktopEntryBecomesTheTrackAndClearsWhenItQuits)
{
    const QString file = taggedToneFile(QStringLiteral("Peer Tone"), QStringLiteral("Peer Artist"), QStringLiteral("Peer Album"), 3);
    ASSERT_FALSE(file.isEmpty());

    TMTrackInfoFactory factory;
    auto grabber = factory.grabberForBundleId(QStringLiteral("mpv"));
    ASSERT_TRUE(grabber) << "mpv's desktop entry is not installed";
    TrackLog log(*grabber);
    grabber->setPollingRate(3600);
    grabber->startGrabbing();
    peers::MPVPlayer mpv(file);
    ASSERT_TRUE(mpv.isRunning());
    // mpv names the file before it has read the tags: the tags come as a change of their own.
    ASSERT_TRUE(testenv::waitUntil([&] { return !log.posts.empty() && log.posts.back() && log.posts.back()->album() == QLatin1String("Peer Album"); },
                                   std::chrono::seconds(20)));
    const TMTrackInformation tagged = *log.posts.back();
    EXPECT_EQ(tagged.name(), QStringLiteral("Peer Tone"));
    EXPECT_EQ(tagged.artist(), QStringLiteral("Peer Artist"));
    EXPECT_EQ(tagged.length(), 3);
    // Neighbouring posts must differ. A pair with an empty post in it is passed over; just tracks
    // are compared.
    for (size_t i = 1; i < log.posts.size(); ++i)
        EXPECT_FALSE(log.posts[i - 1] && log.posts[i] && log.posts[i - 1]->isEqualToTrackInformation(*log.posts[i])) << "posted twice: " << i;
    // How many posts came while the tags were read is not fixed, so they are counted here and the
    // quit must add exactly one, an empty one.
    const size_t beforeQuit = log.posts.size();
    mpv.quit();
    ASSERT_TRUE(log.waitForCount(beforeQuit + 1));
    EXPECT_FALSE(log.posts.back().has_value());
    EXPECT_EQ(log.posts.size(), beforeQuit + 1);
}

} // namespace
