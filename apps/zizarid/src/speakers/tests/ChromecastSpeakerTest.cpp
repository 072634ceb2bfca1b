// The Cast speaker: its name, tags and saved offset from the record and the preferences, the badge
// and metadata it gives its node, the wording of every Cast error, what a stopped node does to the
// speaker (desertion or disconnect) and the poor-audio-quality warning.

#include "speakers/SVChromecastSpeaker.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvale.h"
#include "ScriptedDiscovery.h"
#include "dnssd/NetService.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "shell/CWPreferences.h"
#include "virirez/FNError.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Answers from plain fields that a test may change at any time; the getters without a field return
// empty values, so the speaker sees a provider that knows nothing about its source or machine
// model.
class Provider : public CWSpeakerMetadataProvider
{
public:
    QImage speakerMetadataImage() override { return screen; }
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
    QString speakerMetadataMachineName() const override { return machine; }
    QString speakerMetadataMachineModel() const override { return {}; }
    QString legacySpeakerMetadataTitle() const override { return {}; }
    QString legacySpeakerMetadataArtist() const override { return {}; }
    QString legacySpeakerMetadataAlbum() const override { return {}; }

    QString title, artist, album, machine;
    QByteArray art;
    QImage screen;
};

// Builds a service already resolved with its TXT data, so a speaker constructed from it can read
// the keys at once. The name passed here is the service's instance name, which is separate from
// the "fn" entry in the record.
std::shared_ptr<scripted::Service> record(const QString &name, const TXTRecordDictionary &txt)
{
    auto service = std::make_shared<scripted::Service>(CWChromecastServiceType, name);
    service->resolve(8009, {}, NetService::dataFromTXTRecordDictionary(txt));
    return service;
}

// What the speaker posts.
struct Posted {
    // Both observers are registered for a null object because Posted is created before the speaker
    // it listens to; the counts therefore take in posts from whichever speaker is alive. The
    // lambdas hold this, so a Posted must not be moved.
    Posted()
    {
        observer.observe(CWSpeakerDidReceiveErrorNotification, nullptr, [this](const Notification &n) {
            errors << n.userInfo.value(CWSpeakerErrorKey).value<Error>();
        });
        observer.observe(CWSpeakerDidDesertNotification, nullptr, [this](const Notification &) { ++deserted; });
    }
    NotificationObserver observer;
    QList<Error> errors;
    int deserted = 0;
};

} // namespace

TEST(ChromecastSpeaker, NameModelAndTagsComeFromTheRecord)
{
    // With both keys present, "fn" replaces the instance name as the display name and "md" adds a
    // second tag, while the long identifier stays the instance name.
    const auto full = std::make_shared<SVChromecastSpeaker>(
        record("Chromecast-Ultra-4f2a", {{"fn", "Living Room"}, {"md", "Chromecast Ultra"}}), nullptr);
    EXPECT_EQ(full->speakerType(), 5u);
    EXPECT_EQ(full->name(), "Living Room");
    EXPECT_EQ(full->longIdentifier(), "Chromecast-Ultra-4f2a");
    EXPECT_EQ(full->surveyDeviceTags(), (QStringList{"Chromecast", "Chromecast Ultra"}));

    // Without "fn" the name falls back to the instance name, and without "md" only the general tag
    // remains. The "id" entry affects neither.
    const auto bare = std::make_shared<SVChromecastSpeaker>(record("Chromecast-77", {{"id", "77"}}), nullptr);
    EXPECT_EQ(bare->name(), "Chromecast-77");
    EXPECT_EQ(bare->surveyDeviceTags(), QStringList{"Chromecast"});
    EXPECT_FALSE(bare->icon().isNull());
}

TEST(ChromecastSpeaker, SavedOffsetsUpToOneSecondEitherWayAreUsed)
{
    struct Case { float saved; float used; };
    // The limit of 1.0 is itself accepted. Values beyond it are discarded, not clamped: 1.5 gives
    // 0, not 1, and -1.2 gives 0, not -1.
    for (const Case c : {Case{-0.3f, -0.3f}, Case{0.25f, 0.25f}, Case{1.0f, 1.0f}, Case{1.5f, 0.0f}, Case{-1.2f, 0.0f}}) {
        // The offset is stored under the service's instance name, and before the speaker is built,
        // so each case needs a new speaker to pick up its value.
        CWPreferences::sharedPrefs().setSyncOffset(c.saved, "Offset-Cast");
        const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Offset-Cast", {}), nullptr);
        EXPECT_FLOAT_EQ(speaker->syncOffset(), c.used) << c.saved;
    }
    // The shared preferences outlive this test, and the last case left -1.2 in them.
    CWPreferences::sharedPrefs().setSyncOffset(0, "Offset-Cast");
}

TEST(ChromecastSpeaker, BadgeAndMetadataForTheNode)
{
    const auto alone = std::make_shared<SVChromecastSpeaker>(record("Den-Cast", {}), nullptr);
    EXPECT_EQ(alone->badge().value(CXCastvaleBadgeLabel).toString(), "Streamed from Zizarid");
    EXPECT_TRUE(alone->metadata().isEmpty());

    auto provider = std::make_shared<Provider>();
    provider->machine = "Studio";
    provider->title = "Song";
    provider->artist = "Band";
    // Bytes that are present but cannot be decoded, so this covers a failed decode and not merely
    // missing art.
    provider->art = "not an image";
    // The size differs from the 8 by 8 cover used further down, so the artwork's size alone tells
    // which image was chosen.
    provider->screen = QImage(40, 30, QImage::Format_RGB32);
    provider->screen.fill(Qt::green);
    const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Den-Cast", {}), provider);
    EXPECT_EQ(speaker->badge().value(CXCastvaleBadgeLabel).toString(), "Streamed from Zizarid on Studio");
    QVariantMap metadata = speaker->metadata();
    EXPECT_EQ(metadata.value(CXCastvaleMetadataTitle).toString(), "Song");
    EXPECT_EQ(metadata.value(CXCastvaleMetadataArtist).toString(), "Band");
    EXPECT_FALSE(metadata.contains(CXCastvaleMetadataAlbum)) << "an empty album is left out";
    // Album art that is no image falls back to the provider's screen image.
    EXPECT_EQ(metadata.value(CXCastvaleMetadataArtwork).value<QImage>().size(), QSize(40, 30));

    // A real PNG, encoded in memory, now takes precedence over the screen image. The speaker is
    // the same one as before, so this also shows that metadata() asks the provider again on each
    // call instead of keeping its first answer.
    QImage cover(8, 8, QImage::Format_RGB32);
    cover.fill(Qt::red);
    QBuffer png;
    png.open(QIODevice::WriteOnly);
    cover.save(&png, "PNG");
    provider->art = png.data();
    metadata = speaker->metadata();
    EXPECT_EQ(metadata.value(CXCastvaleMetadataArtwork).value<QImage>().size(), QSize(8, 8));
}

TEST(ChromecastSpeaker, CastErrorsAreWordedForTheUser)
{
    const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Hall-Cast", {{"fn", "Hall"}}), nullptr);
    // The hidden field is the expected value of the flag that suppresses the error's details. Only
    // -1000 expects false, and since toBool() on a missing key is false too, that row passes
    // whether the flag is absent or set to false.
    struct Case { qint64 code; const char *title; const char *text; bool hidden; };
    const Case cases[] = {
        {-1005, "Remote Speaker Unavailable",
         "Zizarid is unable to configure the remote speaker \"Hall\" for audio receiving. Please check that your network "
         "and Chromecast are functioning properly and try again later.", true},
        {-1002, "Remote Speaker Already In Use", "To use \"Hall\" with Zizarid, be sure all other Cast senders are disconnected from it.", true},
        {-1001, "Remote Speaker Connection Lost",
         "Another sender took over playback on the remote speaker \"Hall\", causing Zizarid to disconnect.", true},
        {-1000, "Remote Speaker Connection Lost",
         "Zizarid lost connection to the remote speaker \"Hall\". Please check the remote speaker and try again.", false},
    };
    for (const Case &c : cases) {
        // The extra entry is there to show that wording an error adds to its user info instead of
        // replacing it.
        const Error incoming(CXCastErrorDomain, c.code, {{QStringLiteral("extra"), 7}});
        const Error worded = speaker->wordedError(incoming);
        EXPECT_EQ(worded.code(), c.code);
        EXPECT_EQ(worded.domain(), CXCastErrorDomain);
        EXPECT_EQ(worded.title(), c.title);
        EXPECT_EQ(worded.localizedDescription(), c.text);
        EXPECT_EQ(worded.userInfo().value(FNErrorSupressesDetailsDisplay).toBool(), c.hidden) << c.code;
        EXPECT_EQ(worded.userInfo().value("extra").toInt(), 7) << "the incoming user info stays";
        EXPECT_EQ(worded.underlyingError(), incoming);
        EXPECT_EQ(worded.userInfo().value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>(), speaker);
    }
    // Cast codes without a wording come back as they were. The last error carries -1000, which has
    // a wording in the Cast domain, so it proves that the domain is checked along with the code.
    for (const Error &unchanged : {Error(CXCastErrorDomain, -1004), Error(CXCastErrorDomain, -1003), Error("Other", -1000)})
        EXPECT_EQ(speaker->wordedError(unchanged), unchanged);
}

TEST(ChromecastSpeaker, ANodeStoppedByLostConnectionDesertsEveryOtherErrorDisconnects)
{
    struct Case { qint64 code; bool deserts; };
    // -1004 has no wording of its own but still disconnects, so the choice between desertion and
    // disconnect does not depend on whether an error is worded.
    for (const Case c : {Case{-1000, true}, Case{-1001, false}, Case{-1002, false}, Case{-1004, false}, Case{-1005, false}}) {
        // A new recorder for each case starts the counts at zero, so the checks below can expect
        // exact numbers.
        Posted posted;
        const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Stop-Cast", {{"fn", "Stop"}}), nullptr);
        speaker->connect();
        ASSERT_EQ(speaker->state(), CWSpeakerStateConnected);
        // Holding the node here keeps it valid as the notification's sender even when the speaker
        // lets go of it while handling the post.
        const auto node = speaker->castvaleNode();
        ASSERT_NE(node, nullptr);
        // Stands in for the node reporting its own stop. The checks follow without running an
        // event loop, so the speaker has to react during the post itself.
        NotificationCenter::defaultCenter().postNotification(
            LMAudioNodeDidStopNotification, node.get(), {{QStringLiteral("error"), QVariant::fromValue(Error(CXCastErrorDomain, c.code))}});
        ASSERT_EQ(posted.errors.size(), 1) << c.code;
        EXPECT_EQ(posted.errors[0].code(), c.code);
        EXPECT_EQ(posted.deserted, c.deserts ? 1 : 0) << c.code;
        // Desertion only announces the loss: the speaker stays connected and keeps its node. The
        // other codes take it to idle and drop the node.
        EXPECT_EQ(speaker->state(), c.deserts ? CWSpeakerStateConnected : CWSpeakerStateIdle) << c.code;
        EXPECT_EQ(speaker->castvaleNode() != nullptr, c.deserts);
        // Needed after a desertion, which leaves the speaker connected; in the other cases it is
        // already idle and this call repeats the disconnect.
        speaker->disconnect();
    }
    // A node that stops without an error changes nothing.
    Posted posted;
    // The outer recorder is used here, and the notification carries no user info, so the speaker
    // finds no error to report and keeps its connection.
    const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Quiet-Cast", {}), nullptr);
    speaker->connect();
    NotificationCenter::defaultCenter().postNotification(LMAudioNodeDidStopNotification, speaker->castvaleNode().get());
    EXPECT_TRUE(posted.errors.isEmpty());
    EXPECT_EQ(speaker->state(), CWSpeakerStateConnected);
    speaker->disconnect();
}

TEST(ChromecastSpeaker, AReceiverWithADisplayBringsTheQualityWarning)
{
    Posted posted;
    const auto speaker = std::make_shared<SVChromecastSpeaker>(record("Screen-Cast", {{"fn", "Screen"}}), nullptr);
    // The call with false comes first to show that asking for a node does not warn by itself; the
    // single error counted afterwards must then come from the call with true. Neither call needs
    // connect() beforehand.
    speaker->castvaleNode(nullptr, false);
    EXPECT_TRUE(posted.errors.isEmpty());
    speaker->castvaleNode(nullptr, true);
    ASSERT_EQ(posted.errors.size(), 1);
    const Error &warning = posted.errors[0];
    EXPECT_EQ(warning.domain(), CXCastErrorDomain);
    EXPECT_EQ(warning.code(), 0);
    EXPECT_EQ(warning.title(), "Remote Speaker May Have Poor Audio Quality");
    EXPECT_EQ(warning.localizedDescription(),
              "The Chromecast remote speaker “Screen” may play with audible playback artifacts, due to a Google firmware bug.");
    // The key that remembers a dismissal ends in the display name "Screen", not the instance name
    // "Screen-Cast", so speakers with different display names are silenced separately.
    EXPECT_EQ(warning.userInfo().value(FNErrorDontShowAgain).toString(), "CXPoorAudioQualityWarning-Screen");
    EXPECT_TRUE(warning.userInfo().value(FNErrorSupressesDetailsDisplay).toBool());
}
