// Track information, the factory's lookup and the grabber base's change detection.

#include "foundation/NotificationCenter.h"
#include "virirez/FNSystem.h"
#include "vudoruza/TMMPRISTrackInfoGrabber.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/TMTrackInformation.h"
#include "vudoruza/Vudoruza.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <deque>

namespace {

// Builds a track from values that are all equal by default, so two calls differ only in what a
// test spells out. The default artwork is a null byte array, which stands for a track without a
// picture.
TMTrackInformation track(const QString &name, const QString &artist = QStringLiteral("Artist"), const QString &album = QStringLiteral("Album"),
                         int32_t length = 180, const QByteArray &artwork = {})
{
    TMTrackInformation info;
    info.setName(name);
    info.setArtist(artist);
    info.setAlbum(album);
    info.setLength(length);
    info.setArtwork(artwork);
    return info;
}

// Encodes a real PNG in memory, because the artwork checks need bytes that an image reader
// accepts. A new QImage has undefined pixels until it is filled.
QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Starts from one base track and changes a single field per row, so a field left out of the
// comparison makes exactly its own row fail. The row with "imh" keeps the length of "img", which
// catches a comparison of artwork by size alone.
TEST(TrackInformationTest, EqualityTellsAbsentFromEmptyAndComparesEveryField)
{
    const TMTrackInformation base = track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("B"), 100, QByteArray("img"));
    struct Case {
        const char *what;
        TMTrackInformation other;
        bool equal;
    } cases[] = {
        {"same values", track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("B"), 100, QByteArray("img")), true},
        {"other length", track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("B"), 101, QByteArray("img")), false},
        {"other name", track(QStringLiteral("Song2"), QStringLiteral("A"), QStringLiteral("B"), 100, QByteArray("img")), false},
        {"absent artist", track(QStringLiteral("Song"), QString(), QStringLiteral("B"), 100, QByteArray("img")), false},
        {"empty album", track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral(""), 100, QByteArray("img")), false},
        {"other artwork", track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("B"), 100, QByteArray("imh")), false},
        {"no artwork", track(QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("B"), 100, QByteArray()), false},
    };
    // Both directions are checked, since equality has to be symmetric: an absent artist against
    // "A" must differ no matter which side asks.
    for (const Case &c : cases) {
        EXPECT_EQ(base.isEqualToTrackInformation(c.other), c.equal) << c.what;
        EXPECT_EQ(c.other.isEqualToTrackInformation(base), c.equal) << c.what;
    }
    // Absent and empty differ even when everything else is absent.
    TMTrackInformation absent, empty;
    // An empty literal is not null, while a default QString is. QString's own == treats the two as
    // equal, so the comparison under test has to look at isNull() as well.
    empty.setName(QStringLiteral(""));
    EXPECT_TRUE(absent.isEqualToTrackInformation(TMTrackInformation()));
    EXPECT_FALSE(absent.isEqualToTrackInformation(empty));
}

// Runs bounded() over text and artwork at and beyond the limits. Text is shortened or cleaned but
// kept, whereas artwork is either kept byte for byte or dropped whole.
TEST(TrackInformationTest, TextAndArtworkFromAnotherProgramAreBounded)
{
    const QByteArray good = png(64, 64);
    // A valid PNG header that claims a picture far larger than anyone shows.
    const QByteArray huge = png(9000, 2);
    const QString longText(TMTrackInformation::maxTextLength + 500, QLatin1Char('x'));
    // The filler ends one unit before the limit, so the note's first surrogate is the last unit
    // that fits and its second is the first that does not. A plain cut at maxTextLength would
    // leave half a pair, hence the expected result is one unit shorter than the limit.
    QString surrogateAtCut(TMTrackInformation::maxTextLength - 1, QLatin1Char('y'));
    surrogateAtCut += QString::fromUtf8("\xF0\x9F\x8E\xB5 tail"); // a musical note, two UTF-16 units
    // In the row over the size limit the zero bytes alone fill maxArtworkBytes, so the valid PNG
    // in front of them pushes the total past it by its own size.
    struct Case {
        const char *what;
        QString text;
        QString expectedText;
        QByteArray artwork;
        bool artworkKept;
    } cases[] = {
        {"short text and a small image", QStringLiteral("Title"), QStringLiteral("Title"), good, true},
        {"absent stays absent", QString(), QString(), QByteArray(), false},
        {"long text is cut", longText, longText.left(TMTrackInformation::maxTextLength), good, true},
        {"a pair is never split", surrogateAtCut, surrogateAtCut.left(TMTrackInformation::maxTextLength - 1), good, true},
        {"control characters become spaces", QStringLiteral("a\nb\tc\x1b"), QStringLiteral("a b c "), good, true},
        {"artwork that is no image", QStringLiteral("t"), QStringLiteral("t"), QByteArray("GIF89a but not really"), false},
        {"artwork over the size limit", QStringLiteral("t"), QStringLiteral("t"),
         good + QByteArray(TMTrackInformation::maxArtworkBytes, '\0'), false},
        {"artwork claiming huge dimensions", QStringLiteral("t"), QStringLiteral("t"), huge, false},
    };
    for (const Case &c : cases) {
        // The same text goes into name, artist and album, which shows that one rule covers all
        // three. The length of 10 has to come through unchanged.
        const TMTrackInformation bounded = track(c.text, c.text, c.text, 10, c.artwork).bounded();
        EXPECT_EQ(bounded.name(), c.expectedText) << c.what;
        // Checked separately because == would accept an empty string where an absent one is
        // expected.
        EXPECT_EQ(bounded.name().isNull(), c.expectedText.isNull()) << c.what;
        EXPECT_EQ(bounded.artist(), c.expectedText) << c.what;
        EXPECT_EQ(bounded.album(), c.expectedText) << c.what;
        EXPECT_EQ(bounded.length(), 10) << c.what;
        EXPECT_EQ(bounded.artwork(), c.artworkKept ? c.artwork : QByteArray()) << c.what;
    }
}

// ---- factory

TEST(TrackInfoFactoryTest, TheTableHoldsEveryEntryWithItsTypeAndCapabilities)
{
    TMTrackInfoFactory factory;
    // Pins the size of the table, so adding or removing an entry means changing this number too.
    EXPECT_EQ(factory.trackProviders().size(), 38u);
    // Capabilities act as bits: an entry with 3 answers for both 1 and 2, one with 2 only for 2.
    // The upper-case MegaSeg row shows that identifiers match without regard to case.
    struct Case {
        QString identifier;
        uint64_t type;
        QString meta; // empty: not checked
        uint64_t capabilities;
    } cases[] = {
        {FNBundleIDForiTunes(), 1, QStringLiteral("TMiTunesTrackInfoGrabber"), 3},
        {FNBundleIDForMusic(), 1, QStringLiteral("TMMusicTrackInfoGrabber"), 3},
        {QStringLiteral("org.videolan.vlc"), 1, QStringLiteral("TMVLCTrackInfoGrabber"), 3},
        {QStringLiteral("com.rizudoza.DezovurOdarazar"), 1, QStringLiteral("TMDezovurOdarazarInfoGrabber"), 3},
        {QStringLiteral("com.spotify.client"), 1, QStringLiteral("TMSpotifyTrackInfoGrabber"), 3},
        {QStringLiteral("com.vivaldi.Vivaldi"), 3, QStringLiteral("com.vivaldi.Vivaldi"), 3},
        {QStringLiteral("com.swinsian.Swinsian"), 0, QStringLiteral("com.swinsian.Swinsian"), 3},
        {QStringLiteral("com.industriousone.PandoraMusicality"), 0, QStringLiteral("com.industriousone.PandoraMusicality"), 3},
        {QStringLiteral("net.algoriddim.djay"), 1, QStringLiteral("TMDjayTrackInfoGrabber"), 2},
        {QStringLiteral("com.algoriddim.djay-pro-2-mac"), 1, QStringLiteral("TMDjayTrackInfoGrabber"), 2},
        {QStringLiteral("com.fidelitymedia.MegaSeg"), 1, QStringLiteral("TMMegaSegTrackInfoGrabber"), 2},
        {QStringLiteral("COM.FIDELITYMEDIA.MEGASEG"), 1, QStringLiteral("TMMegaSegTrackInfoGrabber"), 2},
        {QStringLiteral("com.tollarin.MiX16-PRO"), 2, QDir::homePath() + QStringLiteral("/Music/Dovovuzoraz/mix16_nowplaying.txt"), 2},
        {QStringLiteral("com.wildbits.askthedj"), 2, QString(), 2},
        {QStringLiteral("com.apple.QuickTimePlayerX"), 0, QStringLiteral("com.apple.QuickTimePlayerX"), 1},
        // A plain key as a pattern: any identifier ending with it, its dots any character.
        {QStringLiteral("org.videolan.VLC"), 1, QStringLiteral("TMVLCTrackInfoGrabber"), 3},
        {QStringLiteral("io.example.orgXvideolanXvlc"), 1, QStringLiteral("TMVLCTrackInfoGrabber"), 3},
    };
    for (const Case &c : cases) {
        const auto source = factory.sourceForBundleId(c.identifier);
        // Ends the test on a missing entry, because the pointer is dereferenced right after.
        ASSERT_TRUE(source) << qPrintable(c.identifier);
        EXPECT_EQ(source->sourceType(), c.type) << qPrintable(c.identifier);
        if (!c.meta.isEmpty())
            EXPECT_EQ(source->meta(), c.meta) << qPrintable(c.identifier);
        EXPECT_EQ(source->capabilities(), c.capabilities) << qPrintable(c.identifier);
    }
    // These mark the edges of the pattern match. A key has to reach the end of the identifier, so
    // a trailing ".helper" fails, and a fragment such as "vlc" does not stand in for the whole
    // key.
    for (const char *unknown : {"", "org.videolan.vlc.helper", "com.example.nothing", "vlc"})
        EXPECT_FALSE(factory.sourceForBundleId(QLatin1String(unknown))) << unknown;
}

TEST(TrackInfoFactoryTest, GrabbersExistForThePlayersOfThisSystemOnly)
{
    // Set before the factory is used, so that the lookup of installed applications sees the test's
    // data directory and not the user's. The variable stays set for the rest of the process.
    qputenv("XDG_DATA_HOME", QFile::encodeName(testenv::tempDir()));
    TMTrackInfoFactory factory;
    // The two expectations are separate questions. MiX16 has a grabber but lacks capability 1,
    // while Swinsian is listed with 3 and still counts as unsupported because no grabber exists
    // for it here.
    struct Case {
        const char *identifier;
        bool grabber;
        uint64_t capability;
        bool supported;
    } cases[] = {
        {"org.videolan.vlc", true, 3, true},
        {"org.videolan.VLC", true, 2, true},
        {"com.spotify.client", true, 1, true},
        {"org.gnome.Rhythmbox3", true, 3, true},
        {"com.google.Chrome", true, 3, true},
        // Now-playing files and notifications: read whether or not the application is here.
        {"net.algoriddim.djay", true, 2, true},
        {"com.fidelitymedia.MegaSeg", true, 2, true},
        {"com.tollarin.MiX16-PRO", true, 2, true},
        {"com.tollarin.MiX16-PRO", true, 1, false},
        // The receiving application, read from its own object on the bus.
        {"com.rizudoza.DezovurOdarazar", true, 3, true},
        // Classes and scripts of applications that do not exist here.
        {"com.swinsian.Swinsian", false, 1, false},
        {"com.apple.QuickTimePlayerX", false, 2, false},
        // Not in the table and not installed.
        {"com.example.NoSuchPlayer", false, 1, false},
        {"", false, 1, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(factory.grabberForBundleId(QLatin1String(c.identifier)) != nullptr, c.grabber) << c.identifier;
        EXPECT_EQ(factory.supportsBundleId(QLatin1String(c.identifier), c.capability), c.supported) << c.identifier;
    }
    // Capability 1 alone is not enough for an entry that offers only 2, and the other way round.
    EXPECT_FALSE(factory.supportsBundleId(QStringLiteral("org.videolan.vlc"), 4));
}

TEST(TrackInfoFactoryTest, AnInstalledApplicationTheTableDoesNotKnowIsReadOverMPRIS)
{
    const QString data = testenv::tempDir();
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/applications")));
    QFile entry(data + QStringLiteral("/applications/org.example.Tunes.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Tunes\nExec=/bin/true\n");
    // Closing flushes the entry to disk before the factory looks for it.
    entry.close();

    TMTrackInfoFactory factory;
    // The cast checks the kind of grabber as well: a null result means either that none was made
    // or that it does not read over MPRIS.
    const auto grabber = std::dynamic_pointer_cast<TMMPRISTrackInfoGrabber>(factory.grabberForBundleId(QStringLiteral("org.example.Tunes")));
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->match().desktopEntries, QStringList{QStringLiteral("org.example.Tunes")});
    EXPECT_EQ(grabber->match().busNames, QStringList{QStringLiteral("Tunes")});
    // Only the table's entries answer for capabilities.
    EXPECT_FALSE(factory.supportsBundleId(QStringLiteral("org.example.Tunes"), 1));
}

// ---- grabber base

class ScriptedGrabber : public TMTrackInfoGrabber
{
public:
    // The scripted answers, used up from the front. An entry without a value reports that no track
    // is playing.
    std::deque<std::optional<TMTrackInformation>> grabs;
    int grabCount = 0;
    // Counts every call, even with the script used up, so polling can be measured without any
    // tracks. An empty script reports nothing at all, which is different from reporting that the
    // track has gone.
    void performGrab() override
    {
        ++grabCount;
        if (grabs.empty())
            return;
        // The entry is removed only after the call, as it is the argument being passed.
        gotNewTrackInformation(grabs.front());
        grabs.pop_front();
    }
};

// What the observer received: a notification without a track is stored as an empty optional, so
// its place in the order is kept.
struct Posted {
    int count = 0;
    std::vector<std::optional<TMTrackInformation>> infos;
};

TEST(TrackInfoGrabberTest, PostsOnlyWhenTheTrackChangesAndOnceWhenItGoes)
{
    auto grabber = std::make_shared<ScriptedGrabber>();
    Posted posted;
    NotificationObserver observer;
    // Listens to this grabber's object only. The observer is declared after the record it writes
    // to and is therefore destroyed before it.
    observer.observe(TMTrackTitleMonitorTrackInformationNotification, grabber->notificationObject(), [&](const Notification &n) {
        ++posted.count;
        const QVariant v = n.userInfo.value(TMVudoruzaMonitorTrackInformationUserInfoKey);
        posted.infos.push_back(v.isValid() ? std::optional(v.value<TMTrackInformation>()) : std::nullopt);
    });
    const TMTrackInformation a = track(QStringLiteral("A")), b = track(QStringLiteral("B"));
    // Six grabs give four posts: A is new, the second A is silent, B is new, the first empty grab
    // reports the loss, the second is silent, and A is new again.
    grabber->grabs = {a, a, b, std::nullopt, std::nullopt, a};
    // The returned optional carries a failure, so no value means that grabbing started.
    EXPECT_FALSE(grabber->startGrabbing().has_value());
    EXPECT_TRUE(grabber->active());
    EXPECT_EQ(grabber->grabCount, 1); // grabs once at once
    // The first entry went with the start; the others are driven by hand, as waiting for the
    // default polling rate would be slow.
    while (!grabber->grabs.empty())
        grabber->performGrab();
    // Has to stop the test on a mismatch, since the lines below index into the list.
    ASSERT_EQ(posted.count, 4);
    EXPECT_EQ(posted.infos[0]->name(), QStringLiteral("A"));
    EXPECT_EQ(posted.infos[1]->name(), QStringLiteral("B"));
    EXPECT_FALSE(posted.infos[2].has_value());
    EXPECT_EQ(posted.infos[3]->name(), QStringLiteral("A"));
    EXPECT_EQ(grabber->lastTrackInformation()->name(), QStringLiteral("A"));

    // Stopping forgets the last track: the same track after a restart is news again.
    grabber->stopGrabbing();
    EXPECT_FALSE(grabber->lastTrackInformation());
    grabber->grabs = {a};
    grabber->startGrabbing();
    // Exactly one more than the 4 before, so stopping itself posts nothing.
    EXPECT_EQ(posted.count, 5);
}

TEST(TrackInfoGrabberTest, PollsAtItsRateWhileActive)
{
    auto grabber = std::make_shared<ScriptedGrabber>();
    EXPECT_EQ(grabber->pollingRate(), 10.0);
    // Comes before the start because the rate may not change on an active grabber.
    grabber->setPollingRate(0.02);
    grabber->startGrabbing();
    // Three grabs are the immediate one plus two from the timer, which proves that the polling
    // repeats.
    ASSERT_TRUE(testenv::waitUntil([&] { return grabber->grabCount >= 3; }));
    grabber->stopGrabbing();
    const int stoppedAt = grabber->grabCount;
    // The condition is never true, so this waits the full 100 ms, about five polling intervals, in
    // which a timer still running would raise the count.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(grabber->grabCount, stoppedAt);
}

// Each death statement runs in a child process, so the abort leaves this process and its grabber
// intact. The second argument is a pattern looked for in the child's error output.
TEST(TrackInfoGrabberDeathTest, RateChangesNeedAPositiveRateAndAnInactiveGrabber)
{
    auto grabber = std::make_shared<ScriptedGrabber>();
    EXPECT_DEATH(grabber->setPollingRate(0.0), "rate > 0.0");
    grabber->startGrabbing();
    EXPECT_DEATH(grabber->setPollingRate(1.0), "Only call when inactive");
    // The start above happened in this process, so the grabber is still active here.
    grabber->stopGrabbing();
}

} // namespace
