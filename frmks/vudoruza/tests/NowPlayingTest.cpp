// The now-playing file: its format, the time strings, and the grabber that watches the file, with
// the artwork it may name.

#include "vudoruza/TMDjayTrackInfoGrabber.h"
#include "vudoruza/TMMegaSegTrackInfoGrabber.h"
#include "vudoruza/TMNowPlayingFile.h"
#include "vudoruza/TMNowPlayingTrackInfoGrabber.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "TestEnv.h"
#include "GrabberTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStringEncoder>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Checks the now-playing text file from its parsing to the posts of the grabber that watches it.
// The format tests hand text straight to the time and file parsers. The grabber tests lay files
// into a fresh folder, attach a TrackLog before startGrabbing and compare the posts; with an hour
// between polls, the file watch has to bring the changes. The rest covers which artwork is taken,
// what happens to artwork that comes after a stop, a pipe in place of the file, and the path the
// factory picks for an application.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

/// Writes a new file and renames it over `path`, as careful programs save.
bool replaceFile(const QString &path, const QByteArray &bytes)
{
    // The temporary file lies in the same folder, so rename can swap it in as one step. The path
    // then leads to another file than before, and a watch bound to the old file alone would miss
    // this and later writes.
    const QString temporary = path + QStringLiteral(".saving");
    return writeFile(temporary, bytes) && std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

QString freshFolder(const char *name)
{
    // The counter gives each call a folder of its own, such as watched-1, while the shared base
    // makes the folders siblings. The artwork test needs that: it goes from one folder to the
    // other through "..".
    static int counter = 0;
    static const QString base = testenv::tempDir(); // a fresh one on every call
    const QString folder = QDir(base).filePath(QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(++counter));
    QDir().mkpath(folder);
    return folder;
}

TEST(NowPlayingFormatTest, TimeStringsReadAsSecondsWithinTheirRanges)
{
    // The last field is seconds, the ones before it minutes and hours: 1:02:03 is 3600 + 120 + 3 =
    // 3723. Minutes and seconds stop at 59, also when seconds stand alone, so 75 is invalid and
    // not 1:15. Hours go up to 10000 with minutes and seconds still allowed on top, so 10000:59:59
    // gives 36,003,599. Empty fields, signs, other characters and a number too long for an integer
    // are invalid as well.
    struct Case {
        const char *text;
        uint64_t seconds;
    } cases[] = {
        {"1:02:03", 3723},
        {"10000:00:00", 36'000'000},
        {"10000:59:59", 36'003'599},
        {"0", 0},
        {"59", 59},
        {"4:05", 245},
        {"00:59:59", 3599},
        {"75", TMTrackLengthInvalid},
        {"1:75", TMTrackLengthInvalid},
        {"60:00", TMTrackLengthInvalid},
        {"10001:00:00", TMTrackLengthInvalid},
        {"1:2:3:4", TMTrackLengthInvalid},
        {"", TMTrackLengthInvalid},
        {"1::03", TMTrackLengthInvalid},
        {":30", TMTrackLengthInvalid},
        {"3:", TMTrackLengthInvalid},
        {"-5", TMTrackLengthInvalid},
        {"1:-5", TMTrackLengthInvalid},
        {"abc", TMTrackLengthInvalid},
        {"3:0x", TMTrackLengthInvalid},
        {"99999999999999999999999:00:00", TMTrackLengthInvalid},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TMTrackLengthFromTimeString(QString::fromLatin1(c.text)), c.seconds) << c.text;
}

TEST(NowPlayingFormatTest, EntriesAreReadByKeyWhateverTheCaseSpacingAndLineEnds)
{
    // A null string stands for a value the file does not give. The row of Unicode separators is
    // split into several literals because a hex escape swallows the hex digits after it, and the
    // "a" of artist or album is one. In the Latin-1 row, the byte E9 before a line end is not
    // valid UTF-8.
    struct Case {
        const char *what;
        QByteArray file;
        QString name, artist, album;
        int32_t length;
        // Counts the lines with a known key and a value, not the fields filled: a repeated title
        // counts twice and an unreadable time still counts, while n/a and empty values do not.
        int entries;
    } cases[] = {
        {"keys in any case, spaces around", "Title : Song\nARTIST:Band\n", "Song", "Band", {}, 0, 2},
        {"every key", "title: T\nartist: A\nalbum: B\ntime: 3:05\n", "T", "A", "B", 185, 4},
        {"n/a and empty values skipped", "title: T\nalbum: N/A\nartist:\ntime: n/a\n", "T", {}, {}, 0, 1},
        {"the value keeps later colons", "title: Live: at home: 2\n", "Live: at home: 2", {}, {}, 0, 1},
        {"CR LF line ends", "title: T\r\nartist: A\r\n", "T", "A", {}, 0, 2},
        {"CR line ends", "title: T\rartist: A\r", "T", "A", {}, 0, 2},
        {"Unicode line separators", "title: T\xE2\x80\xA8" "artist: A\xC2\x85" "album: B", "T", "A", "B", 0, 3},
        {"lines without a colon or a key", "just text\n: orphan\n\ntitle: T\n", "T", {}, {}, 0, 1},
        {"an invalid time leaves the length unset", "title: T\ntime: 1:75\n", "T", {}, {}, 0, 2},
        {"a time of 0 leaves it unset", "time: 0:00\n", {}, {}, {}, 0, 1},
        {"the last of a key wins", "title: First\ntitle: Second\n", "Second", {}, {}, 0, 2},
        {"unknown keys are no entries", "composer: Bach\nyear: 1723\n", {}, {}, {}, 0, 0},
        {"Latin-1 where UTF-8 does not fit", "title: Caf\xE9\n", QStringLiteral("Caf\u00e9"), {}, {}, 0, 1},
        {"UTF-8", "title: Caf\xC3\xA9 \xE2\x99\xAB\n", QStringLiteral("Caf\u00e9 \u266b"), {}, {}, 0, 1},
        {"nothing", "", {}, {}, {}, 0, 0},
    };
    for (const auto &c : cases) {
        const TMNowPlayingFileContents contents = TMParseNowPlayingFile(c.file);
        EXPECT_EQ(contents.info.name(), c.name) << c.what;
        // A null QString compares equal to an empty one, so this second check is what tells a
        // missing value from an empty one.
        EXPECT_EQ(contents.info.name().isNull(), c.name.isNull()) << c.what;
        EXPECT_EQ(contents.info.artist(), c.artist) << c.what;
        EXPECT_EQ(contents.info.album(), c.album) << c.what;
        EXPECT_EQ(contents.info.album().isNull(), c.album.isNull()) << c.what;
        EXPECT_EQ(contents.info.length(), c.length) << c.what;
        EXPECT_EQ(contents.entries, c.entries) << c.what;
    }

    // A byte-order mark names the encoding.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    const QByteArray wide = utf16.encode(QStringLiteral("Title: \u00c9t\u00e9\nArtist: \u6771\u4eac\n"));
    const TMNowPlayingFileContents fromUTF16 = TMParseNowPlayingFile(wide);
    EXPECT_EQ(fromUTF16.info.name(), QStringLiteral("\u00c9t\u00e9"));
    EXPECT_EQ(fromUTF16.info.artist(), QStringLiteral("\u6771\u4eac"));
}

TEST(NowPlayingFormatTest, ArtworkDataIsDecodedAndWinsOverTheArtworkAddressWhenItIsAnImage)
{
    const QByteArray red = pngOf(Qt::red);
    // Two rows hold the same data in opposite order, since the choice must not hang on which line
    // comes last. Where the data wins, the address is dropped; where it is not Base64 or holds no
    // image, the artwork stays null and the address is kept.
    struct Case {
        const char *what;
        QByteArray file;
        QByteArray artwork; // null: none
        QString url;
    } cases[] = {
        {"an image, after the address", "artwork: file:///x/cover.png\nartworkdata: " + red.toBase64() + "\n", red, {}},
        {"an image, before the address", "ArtworkData: " + red.toBase64() + "\nArtwork: file:///x/cover.png\n", red, {}},
        {"not Base64", "artwork: file:///x/cover.png\nartworkdata: **not base64**\n", {}, "file:///x/cover.png"},
        {"Base64 of no image", "artwork: file:///x/cover.png\nartworkdata: " + QByteArray("plain text").toBase64() + "\n", {},
         "file:///x/cover.png"},
        {"an address alone", "artwork: file:///x/cover.png\n", {}, "file:///x/cover.png"},
    };
    for (const auto &c : cases) {
        const TMNowPlayingFileContents contents = TMParseNowPlayingFile(c.file);
        EXPECT_EQ(contents.info.artwork(), c.artwork) << c.what;
        EXPECT_EQ(contents.info.artwork().isNull(), c.artwork.isNull()) << c.what;
        EXPECT_EQ(contents.artworkURL, c.url) << c.what;
    }
}

TEST(NowPlayingGrabberTest, AWriteAndASaveOverTheFileAreReadAtOnceAndTheSameTextPostsNothing)
{
    const QString path = freshFolder("watched") + QStringLiteral("/NowPlaying.txt");
    ASSERT_TRUE(writeFile(path, "title: One\nartist: Band\ntime: 3:00\n"));
    auto grabber = TMNowPlayingTrackInfoGrabber::grabberWithFilePath(path, true);
    ASSERT_TRUE(grabber);
    TrackLog log(*grabber);
    grabber->setPollingRate(3600); // the watch, never the poll, must find every change
    grabber->startGrabbing();
    EXPECT_TRUE(grabber->isWatchingFile());
    ASSERT_EQ(log.posts.size(), 1u) << "the first grab is at once";
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("One"));
    EXPECT_EQ(log.posts[0]->length(), 180);

    // Opening with Truncate may let the watcher see an empty file before the new text is there.
    // That must not add to the count: a file with no entries posts nothing, as checked below.
    ASSERT_TRUE(writeFile(path, "title: Two\nartist: Band\n"));
    ASSERT_TRUE(log.waitForCount(2, 5s)) << "a write in place";
    EXPECT_EQ(log.posts[1]->name(), QStringLiteral("Two"));
    EXPECT_EQ(log.posts[1]->length(), 0);

    ASSERT_TRUE(replaceFile(path, "title: Three\nartist: Band\n"));
    ASSERT_TRUE(log.waitForCount(3, 5s)) << "a new file saved over it";
    EXPECT_EQ(log.posts[2]->name(), QStringLiteral("Three"));
    // Written in place after the rename: the watch must have moved on to the file that now has the
    // name.
    ASSERT_TRUE(writeFile(path, "title: Four\n"));
    ASSERT_TRUE(log.waitForCount(4, 5s)) << "a write to the file saved over it";
    EXPECT_EQ(log.posts[3]->name(), QStringLiteral("Four"));

    // The same text again, an empty file, a file of no entries and its deletion say nothing new.
    ASSERT_TRUE(replaceFile(path, "title: Four\n"));
    ASSERT_TRUE(writeFile(path, ""));
    ASSERT_TRUE(writeFile(path, "nothing to read\n"));
    ASSERT_TRUE(QFile::remove(path));
    log.settle(500ms);
    EXPECT_EQ(log.posts.size(), 4u);

    grabber->stopGrabbing();
    ASSERT_TRUE(writeFile(path, "title: After\n"));
    log.settle();
    EXPECT_EQ(log.posts.size(), 4u) << "a stopped grabber reads nothing";
}

TEST(NowPlayingGrabberTest, ArtworkIsTakenOnlyFromAnImageFileBesideTheNowPlayingFile)
{
    const QString folder = freshFolder("artwork");
    const QString elsewhere = freshFolder("elsewhere");
    const QByteArray blue = pngOf(Qt::blue);
    ASSERT_TRUE(writeFile(folder + "/cover.png", blue));
    ASSERT_TRUE(writeFile(elsewhere + "/secret.png", blue));
    // The link itself lies in the right folder and its target in the other one, so the folder in
    // the address is not enough to judge by.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere + "/secret.png").constData(), QFile::encodeName(folder + "/link.png").constData()), 0);
    // Opening a pipe for reading waits for a writer, and there is none, so a grabber that just
    // opened it would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/pipe.png").constData(), 0600), 0);
    ASSERT_TRUE(writeFile(folder + "/notes.png", "no image at all"));
    QByteArray huge = pngOf(Qt::green);
    huge.append(QByteArray(TMTrackInformation::maxArtworkBytes, '\0'));
    ASSERT_TRUE(writeFile(folder + "/huge.png", huge));

    // The second row goes through the other folder and back, as in
    // elsewhere-2/../artwork-1/cover.png. It must be judged by the folder it ends in, not by the
    // folder its spelling starts with.
    struct Case {
        const char *what;
        QString artwork;
        bool taken;
    } cases[] = {
        {"an image beside it", QUrl::fromLocalFile(folder + "/cover.png").toString(), true},
        {"the same through a path that leaves and comes back", QUrl::fromLocalFile(elsewhere + "/../" + QFileInfo(folder).fileName() + "/cover.png").toString(), true},
        {"an image in another folder", QUrl::fromLocalFile(elsewhere + "/secret.png").toString(), false},
        {"a link beside it to another folder", QUrl::fromLocalFile(folder + "/link.png").toString(), false},
        {"a pipe beside it", QUrl::fromLocalFile(folder + "/pipe.png").toString(), false},
        {"a file beside it that is no image", QUrl::fromLocalFile(folder + "/notes.png").toString(), false},
        {"an image beside it beyond the size limit", QUrl::fromLocalFile(folder + "/huge.png").toString(), false},
        {"no file address", QStringLiteral("http://127.0.0.1:9/cover.png"), false},
    };
    for (const auto &c : cases) {
        const QString path = folder + "/NowPlaying.txt";
        ASSERT_TRUE(writeFile(path, "title: Song\nartwork: " + c.artwork.toUtf8() + "\n"));
        auto grabber = TMNowPlayingTrackInfoGrabber::grabberWithFilePath(path, true);
        TrackLog log(*grabber);
        grabber->setPollingRate(3600);
        grabber->startGrabbing();
        // The post comes also when the artwork is refused: the title must get through, with null
        // artwork.
        ASSERT_TRUE(log.waitForCount(1, 10s)) << c.what;
        ASSERT_TRUE(log.posts[0]) << c.what;
        EXPECT_EQ(log.posts[0]->name(), QStringLiteral("Song")) << c.what;
        EXPECT_EQ(log.posts[0]->artwork(), c.taken ? blue : QByteArray()) << c.what;
        EXPECT_EQ(log.posts[0]->artwork().isNull(), !c.taken) << c.what;
        grabber->stopGrabbing();
    }
}

TEST(NowPlayingGrabberTest, AStoppedGrabberPostsNoArtworkThatArrivesLate)
{
    const QString folder = freshFolder("late");
    ASSERT_TRUE(writeFile(folder + "/cover.png", pngOf(Qt::yellow)));
    const QString path = folder + "/NowPlaying.txt";
    ASSERT_TRUE(writeFile(path, "title: Song\nartwork: " + QUrl::fromLocalFile(folder + "/cover.png").toEncoded() + "\n"));
    auto grabber = TMNowPlayingTrackInfoGrabber::grabberWithFilePath(path, true);
    TrackLog log(*grabber);
    grabber->setPollingRate(3600);
    grabber->startGrabbing(); // the artwork is on its way now
    grabber->stopGrabbing();
    // Half a second in which artwork already asked for may arrive. The track that goes with it
    // must not be posted either.
    log.settle(500ms);
    EXPECT_TRUE(log.posts.empty());

    // Started again, it reads everything anew.
    grabber->startGrabbing();
    // The stop must not leave the track marked as posted, or this second start would find nothing
    // new.
    ASSERT_TRUE(log.waitForCount(1, 10s));
    EXPECT_FALSE(log.posts[0]->artwork().isNull());
}

TEST(NowPlayingGrabberTest, APipeUnderTheFilesNameIsNotWaitedFor)
{
    const QString path = freshFolder("pipe") + QStringLiteral("/NowPlaying.txt");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    auto grabber = TMNowPlayingTrackInfoGrabber::grabberWithFilePath(path, true);
    TrackLog log(*grabber);
    grabber->setPollingRate(3600);
    grabber->startGrabbing(); // would block here, reading a pipe nobody writes
    grabber->performGrab();
    EXPECT_TRUE(log.posts.empty());
}

TEST(NowPlayingGrabberTest, TheFactoryFindsEachApplicationsFile)
{
    const QString data = freshFolder("data-home");
    // Set before the factory is asked, because the expected paths of the first three rows begin
    // with this folder. Being new, it holds no now-playing file yet.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    TMTrackInfoFactory factory;
    const QString home = QDir::homePath();
    struct Case {
        const char *identifier;
        QString path;
    } cases[] = {
        {"com.macinmind.radiologikdj", data + "/Radiologik/NowPlaying.txt"},
        {"com.wildbits.askthedj", data + "/com.wildbits.askthedj/NowPlaying"},
        {"com.rizudoza.vintrel", data + "/Vintrel 2/NowPlaying"},
        {"com.treasurebox.gear", home + "/Library/Containers/com.treasurebox.gear/Data/Library/Application Support/Ziriruve/NowPlaying.txt"},
        {"net.algoriddim.djay", home + "/Music/djay/NowPlaying.txt"},
        {"com.algoriddim.djay3", home + "/Music/djay/NowPlaying.txt"},
        {"com.algoriddim.direct.djay-pro-mac-adhoc", home + "/Library/Application Support/Algoriddim/NowPlaying.txt"},
        {"com.algoriddim.djay-pro-mac", home + "/Library/Containers/com.algoriddim.djay-pro-mac/Data/Library/Application Support/Algoriddim/NowPlaying.txt"},
        {"com.algoriddim.beta.djay-pro-2-mac", home + "/Music/djay Pro 2/djay Media Library.djayMediaLibrary/NowPlaying.txt"},
        {"net.algoriddim.djay-5", home + "/Music/djay/djay Media Library.djayMediaLibrary/NowPlaying.txt"},
    };
    for (const auto &c : cases) {
        const auto grabber = std::dynamic_pointer_cast<TMNowPlayingTrackInfoGrabber>(factory.grabberForBundleId(QLatin1String(c.identifier)));
        ASSERT_TRUE(grabber) << c.identifier;
        EXPECT_EQ(grabber->filePath(), c.path) << c.identifier;
        // The cast gives null for a grabber of another kind, so the two sides agree when the rows
        // with algoriddim in the identifier, and no other rows, get the djay type.
        EXPECT_EQ(std::dynamic_pointer_cast<TMDjayTrackInfoGrabber>(grabber) != nullptr, QByteArray(c.identifier).contains("algoriddim"))
            << c.identifier;
    }
    // The first Vintrel folder when its file is there.
    QDir().mkpath(data + "/Vintrel");
    // The table above expects the folder Vintrel 2 because this file is not there yet, so it has
    // to be created after that loop.
    ASSERT_TRUE(writeFile(data + "/Vintrel/NowPlaying", "title: x\n"));
    EXPECT_EQ(TMNowPlayingTrackInfoGrabber::nowPlayingPath_Vintrel(), data + "/Vintrel/NowPlaying");

    EXPECT_TRUE(std::dynamic_pointer_cast<TMMegaSegTrackInfoGrabber>(factory.grabberForBundleId(QStringLiteral("com.fidelitymedia.MegaSeg"))));
    const auto byURL = std::dynamic_pointer_cast<TMNowPlayingTrackInfoGrabber>(
        factory.grabberForNowPlayingFileAtPath(QUrl::fromLocalFile(data + "/Any/NowPlaying.txt")));
    ASSERT_TRUE(byURL);
    EXPECT_EQ(byURL->filePath(), data + "/Any/NowPlaying.txt");
    // With an empty path the second argument decides: true gives no grabber, false still gives
    // one.
    EXPECT_FALSE(TMNowPlayingTrackInfoGrabber::grabberWithFilePath(QString(), true));
    EXPECT_TRUE(TMNowPlayingTrackInfoGrabber::grabberWithFilePath(QString(), false));
}

} // namespace
