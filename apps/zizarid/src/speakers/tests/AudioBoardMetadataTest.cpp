// The speakers' metadata provider: source changes, the replace rule for track updates, the
// bounds on what another program hands it, and the answers for receivers without track display.

#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoardMetadata.h"
#include "vudoruza/Vudoruza.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Counts the provider's update notifications in updates, so a test can tell a change that was
// announced from one that was silently ignored. Each test gets a new provider and a count of zero.
class AudioBoardMetadataTest : public ::testing::Test
{
protected:
    // Runs once before any fixture is built, so the directory and the domain are in place before
    // the first provider is constructed.
    static void SetUpTestSuite()
    {
        // Preferences of this test's own, not the user's.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(testenv::tempDir()));
        UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("zz.metadata.test"));
    }
    void SetUp() override
    {
        // The shared preferences outlive a single test, and the test of the switch leaves this key
        // false. Without the removal, tests that run later in the same process would find no
        // grabber to post from.
        CWPreferences::sharedPrefs().defaults().removeObjectForKey(QStringLiteral("shouldGetVudoruza"));
        // Bound to this provider's own notification object, so news from other senders isn't
        // counted.
        observer.observe(CWSpeakerMetadataProviderDidUpdateNotification, provider.notificationObject(),
                         [this](const Notification &) { ++updates; });
    }

    // A null bundle ID stands for a source that is no application. The path and the selectable
    // type are the same for every target made here.
    static CWAudioBoardMetadata::SourceTarget target(const QString &bundleID, const QString &name = QStringLiteral("Player"))
    {
        return {std::make_shared<int>(0), QIcon(), name, bundleID, QStringLiteral("/usr/share/applications/x.desktop"),
                QStringLiteral("recentApplications")};
    }

    /// Posts what the provider's grabber would post: a track, or nothing (the track went away).
    void post(const std::optional<TMTrackInformation> &info)
    {
        // Asks for the grabber at the time of the call, so after a change of source the post comes
        // from the new one.
        auto grabber = provider.trackTitleGrabber();
        // A failed assertion here returns from this helper only, and the calling test goes on.
        ASSERT_TRUE(grabber);
        QVariantMap userInfo;
        // A track that went away is posted as a notification without this key, not as an empty
        // track.
        if (info)
            userInfo.insert(TMVudoruzaMonitorTrackInformationUserInfoKey, QVariant::fromValue(*info));
        NotificationCenter::defaultCenter().postNotification(TMTrackTitleMonitorTrackInformationNotification, grabber->notificationObject(),
                                                             userInfo);
    }

    CWAudioBoardMetadata provider;
    int updates = 0;
    // Declared last, and so destroyed first, while the count and the provider are still there.
    NotificationObserver observer;
};

// Encodes a real picture, since artwork that can't be read as an image doesn't reach the
// provider's answers. Different colours give different bytes.
QByteArray pngBytes(QColor color)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The length is fixed at 200, so two calls with the same arguments give equal tracks; a test that
// needs another length sets it afterwards.
TMTrackInformation info(const QString &title, const QString &artist, const QString &album, const QByteArray &art)
{
    TMTrackInformation i;
    i.setName(title);
    i.setArtist(artist);
    i.setAlbum(album);
    i.setArtwork(art);
    i.setLength(200);
    return i;
}

// An update is announced only if the title, artist, album or accepted artwork differs from what
// the provider holds. The length doesn't count, and unreadable artwork counts as none. Each step
// starts from the state the last one left, so reordering them changes what is expected.
TEST_F(AudioBoardMetadataTest, TrackUpdatesFollowTheReplaceRule)
{
    provider.setMetadataFromTarget(target(QStringLiteral("org.videolan.vlc")));
    ASSERT_TRUE(provider.speakerMetadataCanProvideTrackMetadata());
    ASSERT_EQ(updates, 1);
    const QByteArray red = pngBytes(Qt::red);
    const QString T = QStringLiteral("Title"), R = QStringLiteral("Artist"), L = QStringLiteral("Album");
    struct Step {
        const char *what;
        std::optional<TMTrackInformation> track;
        bool posts;
        QString title, artist, album;
        QByteArray art;
    } steps[] = {
        {"the first track", info(T, R, L, red), true, T, R, L, red},
        {"the same values again", info(T, R, L, red), false, T, R, L, red},
        {"the same values, another length", [&] { auto i = info(T, R, L, red); i.setLength(1); return i; }(), false, T, R, L, red},
        {"artwork dropped", info(T, R, L, {}), true, T, R, L, {}},
        {"an empty title replaces a title", info(QStringLiteral(""), R, L, {}), true, QStringLiteral(""), R, L, {}},
        {"empty replacing empty", info(QStringLiteral(""), R, L, {}), false, QStringLiteral(""), R, L, {}},
        {"artwork that is no image stays out", info(QStringLiteral(""), R, L, QByteArray("not an image")), false, QStringLiteral(""), R, L, {}},
        {"the track went away", std::nullopt, true, QString(), QString(), QString(), {}},
        {"nothing replacing nothing", std::nullopt, false, QString(), QString(), QString(), {}},
        {"an artist alone", info(QString(), R, QString(), {}), true, QString(), R, QString(), {}},
    };
    // Starts at 1, from setting the source. Five of the steps announce a change, so the count ends
    // at 6.
    int expected = updates;
    for (const Step &step : steps) {
        post(step.track);
        expected += step.posts ? 1 : 0;
        EXPECT_EQ(updates, expected) << step.what;
        EXPECT_EQ(provider.speakerMetadataTitle(), step.title) << step.what;
        // QString's comparison treats null and empty as equal, so only this check tells a title
        // that is empty from one that is absent.
        EXPECT_EQ(provider.speakerMetadataTitle().isNull(), step.title.isNull()) << step.what;
        EXPECT_EQ(provider.speakerMetadataArtist(), step.artist) << step.what;
        EXPECT_EQ(provider.speakerMetadataAlbum(), step.album) << step.what;
        EXPECT_EQ(provider.speakerMetadataAlbumArt(), step.art) << step.what;
    }
}

TEST_F(AudioBoardMetadataTest, TextFromAnotherProgramIsCutBeforeSpeakersSeeIt)
{
    provider.setMetadataFromTarget(target(QStringLiteral("org.videolan.vlc")));
    const QString longTitle(100000, QLatin1Char('t'));
    post(info(longTitle, QStringLiteral("line\nbreak"), QStringLiteral("A"), {}));
    // Of the 100000 characters only the first maxTextLength are left. The line break in the artist
    // becomes a space, so the text stays on one line.
    EXPECT_EQ(provider.speakerMetadataTitle(), longTitle.left(TMTrackInformation::maxTextLength));
    EXPECT_EQ(provider.speakerMetadataArtist(), QStringLiteral("line break"));
}

TEST_F(AudioBoardMetadataTest, ChangingTheSourceClearsTheTrackAtOnceWithOneUpdate)
{
    provider.setMetadataFromTarget(target(QStringLiteral("org.videolan.vlc"), QStringLiteral("VLC")));
    post(info(QStringLiteral("T"), QStringLiteral("R"), QStringLiteral("L"), pngBytes(Qt::blue)));
    // Holding the pointer keeps the first grabber alive after the provider has moved on, so that
    // it can still be asked whether it is active and used as a sender below.
    const auto firstGrabber = provider.trackTitleGrabber();
    ASSERT_TRUE(firstGrabber && firstGrabber->active());
    // From here on the count covers only the change of source, which must announce the new source
    // and the cleared track together.
    updates = 0;

    provider.setMetadataFromTarget(target(QStringLiteral("com.spotify.client"), QStringLiteral("Spotify")));
    EXPECT_EQ(updates, 1);
    EXPECT_FALSE(firstGrabber->active());
    EXPECT_NE(provider.trackTitleGrabber(), firstGrabber);
    EXPECT_TRUE(provider.speakerMetadataTitle().isNull());
    EXPECT_TRUE(provider.speakerMetadataArtist().isNull());
    EXPECT_TRUE(provider.speakerMetadataAlbum().isNull());
    EXPECT_TRUE(provider.speakerMetadataAlbumArt().isNull());
    EXPECT_EQ(provider.speakerMetadataSourceName(), QStringLiteral("Spotify"));
    EXPECT_EQ(provider.speakerMetadataSourceBundleID(), QStringLiteral("com.spotify.client"));
    EXPECT_EQ(provider.speakerMetadataSourceSelectableType(), QStringLiteral("recentApplications"));
    // The old grabber's late news is not the new source's.
    NotificationCenter::defaultCenter().postNotification(TMTrackTitleMonitorTrackInformationNotification, firstGrabber->notificationObject(),
                                                         {{TMVudoruzaMonitorTrackInformationUserInfoKey,
                                                           QVariant::fromValue(info(QStringLiteral("Old"), {}, {}, {}))}});
    // Still 1: the provider listens to its current grabber only, so a late post from the old one
    // neither counts nor sets a title.
    EXPECT_EQ(updates, 1);
    post(info(QStringLiteral("New"), {}, {}, {}));
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(provider.speakerMetadataTitle(), QStringLiteral("New"));
}

// A grabber needs both an application that can be read and the preference switched on; either one
// missing is enough to go without.
TEST_F(AudioBoardMetadataTest, NoGrabberWithoutAnApplicationOrWithTrackMetadataSwitchedOff)
{
    struct Case {
        const char *what;
        QString bundleID;
        bool metadataOn;
        bool grabber;
    } cases[] = {
        {"a player of this system", QStringLiteral("org.videolan.vlc"), true, true},
        {"no application (system audio)", QString(), true, false},
        {"an application no grabber reads", QStringLiteral("com.swinsian.Swinsian"), true, false},
        {"the receiving application, without a script", QStringLiteral("com.rizudoza.DezovurOdarazar"), true, true},
        {"track metadata switched off", QStringLiteral("org.videolan.vlc"), false, false},
    };
    for (const Case &c : cases) {
        // Set before the target, because the choice of a grabber is checked right after the source
        // is set.
        CWPreferences::sharedPrefs().defaults().setBool(c.metadataOn, QStringLiteral("shouldGetVudoruza"));
        updates = 0;
        provider.setMetadataFromTarget(target(c.bundleID));
        // Exactly one update per change of source, whether or not a grabber comes with it.
        EXPECT_EQ(updates, 1) << c.what;
        EXPECT_EQ(provider.speakerMetadataCanProvideTrackMetadata(), c.grabber) << c.what;
        // Gives false both for no grabber and for one that isn't active, so the check accepts
        // either where none is expected.
        EXPECT_EQ(provider.trackTitleGrabber() && provider.trackTitleGrabber()->active(), c.grabber) << c.what;
    }
}

TEST_F(AudioBoardMetadataTest, LegacyAnswersAndTheMachine)
{
    const QString model = testenv::tempDir() + QStringLiteral("/product_name");
    {
        QFile f(model);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Writes 16 bytes of model name, newline included, and 5000 of filler, to go well past
        // what the provider will read.
        f.write("ThinkStation P3\n" + QByteArray(5000, 'x'));
    }
    struct Case {
        const char *what;
        QString machine;
        QString sourceName;
        QString title, artist;
    } cases[] = {
        {"named machine and source", QStringLiteral("Studio"), QStringLiteral("VLC"), QStringLiteral("VLC"), QStringLiteral("Via Zizarid on Studio")},
        {"no machine name", QString(), QStringLiteral("VLC"), QStringLiteral("VLC"), QStringLiteral("Via Zizarid on <unknown>")},
        {"no source name", QStringLiteral("Studio"), QString(), QStringLiteral("<unknown>"), QStringLiteral("Via Zizarid on Studio")},
    };
    for (const Case &c : cases) {
        // The capture copies the name, because the provider is a member of the fixture and keeps
        // the function after the local cases are gone.
        provider.setMachineNameProvider([m = c.machine] { return m; });
        // Without a bundle ID there is no grabber, so the legacy answers rest on the source and
        // machine names alone.
        provider.setMetadataFromTarget(target(QString(), c.sourceName));
        EXPECT_EQ(provider.legacySpeakerMetadataTitle(), c.title) << c.what;
        EXPECT_EQ(provider.legacySpeakerMetadataArtist(), c.artist) << c.what;
        EXPECT_EQ(provider.legacySpeakerMetadataAlbum(), QStringLiteral("")) << c.what;
        // The comparison above would also pass for a null string; the legacy album has to be empty
        // but not null.
        EXPECT_FALSE(provider.legacySpeakerMetadataAlbum().isNull()) << c.what;
        // The placeholder appears only in the legacy text. The machine name itself stays null when
        // it isn't known.
        EXPECT_EQ(provider.speakerMetadataMachineName().isNull(), c.machine.isNull()) << c.what;
    }
    provider.setMachineModelPath(model);
    EXPECT_TRUE(provider.speakerMetadataMachineModel().startsWith(QLatin1String("ThinkStation P3\n")));
    // The read stops at 1023 characters: the 16 of the first line, whose newline is kept, and 1007
    // of the filler.
    EXPECT_EQ(provider.speakerMetadataMachineModel().size(), 1023);
    // A file that can't be found gives a null model, not an empty one and not the model read
    // before.
    provider.setMachineModelPath(testenv::tempDir() + QStringLiteral("/absent"));
    EXPECT_TRUE(provider.speakerMetadataMachineModel().isNull());
}

} // namespace
