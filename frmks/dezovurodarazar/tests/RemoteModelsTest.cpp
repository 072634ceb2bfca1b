// What a sender reports, as the receiver's models read it: speaker dictionaries of old and new
// senders and their changes, now-playing metadata from a reply and from a TXT record, and the
// source list.

#include "ImageBase64.h"
#include "StderrCapture.h"

#include "dezovurodarazar/remote/SVSAudioSourceList.h"
#include "dezovurodarazar/remote/SVSMetadata.h"
#include "dezovurodarazar/remote/SVSRemoteSpeakerList.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace {

// Builds the smallest entry the tests use: an identifier and state, but no "type" and no "name".
// Tests that need those insert them afterwards. The password flag is true so that a check on it
// can't pass on a default of false.
QVariantMap speaker(const QString &id, double volume = 0.5)
{
    return {{"longIdentifier", id}, {"connected", false}, {"password", true}, {"volume", volume}};
}

// A filled square, handed to the overload that takes a QImage. The tests only compare the size
// after decoding, so one colour is enough; the fill is still needed because a new QImage starts
// with undefined pixels.
QString pngBase64(int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(Qt::green);
    return pngBase64(image);
}

} // namespace

TEST(SVSRemoteSpeakerList, SpeakersWithoutATypeAreNamedFromTheirIdentifier)
{
    struct Case {
        QString longIdentifier;
        QString type;
        QString name;
    };
    // The expected name is what follows the first '@', so "…@Room@Two" gives "Room@Two". Nothing
    // after the '@' gives "(Untitled)", and no '@' at all gives the whole identifier. The last row
    // is recognised as a whole and gets both its own type and a fixed name.
    const std::vector<Case> cases{
        {"AA:BB:CC:DD:EE:FF@Living Room", "airplay", "Living Room"},
        {"AA:BB:CC:DD:EE:FF@", "airplay", "(Untitled)"},
        {"AA:BB:CC:DD:EE:FF@Room@Two", "airplay", "Room@Two"},
        {"no-at-sign", "airplay", "no-at-sign"},
        {"com.rizudoza.zizarid.LocalSpeaker", "local", "Computer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.longIdentifier.toStdString());
        // A new list for each row, so a speaker from an earlier row can't answer the lookup.
        SVSRemoteSpeakerList list;
        ASSERT_TRUE(list.addSpeakers({speaker(c.longIdentifier)}));
        const auto s = list.speakerWithIdentifier(c.longIdentifier);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->type(), c.type);
        EXPECT_EQ(s->name(), c.name);
        EXPECT_TRUE(s->hasPassword());
        EXPECT_FLOAT_EQ(s->volume(), 0.5f);
    }
}

TEST(SVSRemoteSpeakerList, InvalidEntriesAreSkippedAndTheRestAdded)
{
    // A type without a name makes the entry invalid. The name is derived from the identifier only
    // when the type is missing too, as in the test above.
    QVariantMap typedWithoutName = speaker("lid-1");
    typedWithoutName.insert("type", "airplay");
    // The text "0.5" would convert to a number, but the entry is still refused: the value must
    // arrive as a number.
    QVariantMap volumeAsText = speaker("lid-2");
    volumeAsText.insert("volume", "0.5");
    QVariantMap good = speaker("lid-3");
    good.insert("type", "chromecast");
    good.insert("name", "Hall");
    SVSRemoteSpeakerList list;
    StderrCapture log;
    // One call carries four bad entries and one good one. The result is true because an entry was
    // added, and the four log lines are for the string, the empty identifier, the typed entry
    // without a name and the volume sent as text.
    EXPECT_TRUE(list.addSpeakers({QVariant("not a dictionary"), QVariantMap{{"longIdentifier", ""}}, typedWithoutName,
                                  volumeAsText, good}));
    EXPECT_EQ(log.text().count("Invalid speaker dictionary"), 4);
    ASSERT_EQ(list.speakers().size(), 1);
    EXPECT_EQ(list.speakers()[0]->name(), "Hall");
    EXPECT_EQ(list.speakers()[0]->type(), "chromecast");
    // With no usable entry in the call the result is false, although the list still holds "Hall"
    // from before.
    EXPECT_FALSE(list.addSpeakers({typedWithoutName}));
}

TEST(SVSRemoteSpeakerList, AddingAKnownSpeakerKeepsItAndOnlyANameChangeRenamesIt)
{
    SVSRemoteSpeakerList list;
    QVariantMap first = speaker("lid-1");
    first.insert("type", "airplay");
    first.insert("name", "Kitchen");
    ASSERT_TRUE(list.addSpeakers({first}));
    // Kept across the second add, so that comparing it with a new lookup shows the speaker was
    // updated in place and not replaced by another object.
    const auto kitchen = list.speakerWithIdentifier("lid-1");

    // Same identifier, but a new name and a new connected state. Adding takes over the state and
    // leaves the name "Kitchen"; the rename has to come through changeSpeakerName.
    QVariantMap again = first;
    again.insert("name", "Garage");
    again.insert("connected", true);
    EXPECT_TRUE(list.addSpeakers({again}));
    EXPECT_EQ(list.speakerWithIdentifier("lid-1"), kitchen);
    EXPECT_EQ(kitchen->name(), "Kitchen");
    EXPECT_TRUE(kitchen->isConnected());

    EXPECT_TRUE(list.changeSpeakerName({{"longIdentifier", "lid-1"}, {"name", "Garage"}}));
    EXPECT_EQ(kitchen->name(), "Garage");
}

TEST(SVSRemoteSpeakerList, ChangesReportOnlyWhatChanged)
{
    SVSRemoteSpeakerList list;
    ASSERT_TRUE(list.addSpeakers({speaker("lid-1", 0.5)}));
    // Each row names the change method to call through a member pointer, so one loop covers all
    // four kinds of change.
    struct Case {
        const char *what;
        bool (SVSRemoteSpeakerList::*change)(const QVariantMap &);
        QVariantMap data;
        bool changed;
    };
    // The rows share one list and run in order, so each is judged against what the rows before it
    // left: 0.5 is unchanged at first, 0.8 is new, and 1.5 is refused, not clamped to 1. A number
    // does for a flag, so password 0 switches it off. A name is the exception: sending "lid-1",
    // which the speaker already has from its identifier, still reports true, while an empty name
    // reports false.
    const std::vector<Case> cases{
        {"same volume", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"longIdentifier", "lid-1"}, {"volume", 0.5}}, false},
        {"new volume", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"longIdentifier", "lid-1"}, {"volume", 0.8}}, true},
        {"volume out of range", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"longIdentifier", "lid-1"}, {"volume", 1.5}}, false},
        {"volume as text", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"longIdentifier", "lid-1"}, {"volume", "1"}}, false},
        {"same connected", &SVSRemoteSpeakerList::changeSpeakerConnected, {{"longIdentifier", "lid-1"}, {"connected", false}}, false},
        {"connected", &SVSRemoteSpeakerList::changeSpeakerConnected, {{"longIdentifier", "lid-1"}, {"connected", true}}, true},
        {"same password", &SVSRemoteSpeakerList::changeSpeakerPassword, {{"longIdentifier", "lid-1"}, {"password", true}}, false},
        {"password off", &SVSRemoteSpeakerList::changeSpeakerPassword, {{"longIdentifier", "lid-1"}, {"password", 0}}, true},
        {"same name", &SVSRemoteSpeakerList::changeSpeakerName, {{"longIdentifier", "lid-1"}, {"name", "lid-1"}}, true},
        {"empty name", &SVSRemoteSpeakerList::changeSpeakerName, {{"longIdentifier", "lid-1"}, {"name", ""}}, false},
        {"unknown speaker", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"longIdentifier", "lid-9"}, {"volume", 0.1}}, false},
        {"no identifier", &SVSRemoteSpeakerList::changeSpeakerVolume, {{"volume", 0.1}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The parentheses around list.*c.change are required, because a call binds tighter than
        // the .* operator.
        EXPECT_EQ((list.*c.change)(c.data), c.changed);
    }
    // The end state shows that refused rows left nothing behind: the volume is 0.8, neither the
    // 1.5 that was out of range nor the "1" sent as text.
    const auto s = list.speakerWithIdentifier("lid-1");
    EXPECT_FLOAT_EQ(s->volume(), 0.8f);
    EXPECT_TRUE(s->isConnected());
    EXPECT_FALSE(s->hasPassword());

    // Removal reports whether it found something to remove, so an unknown identifier gives false
    // and leaves "lid-1" for the next call.
    EXPECT_FALSE(list.removeSpeakers({QVariantMap{{"longIdentifier", "lid-9"}}}));
    EXPECT_TRUE(list.removeSpeakers({QVariantMap{{"longIdentifier", "lid-1"}}}));
    EXPECT_TRUE(list.speakers().isEmpty());
}

TEST(SVSMetadata, FromAReplyTrackFieldsNeedTrackMetadataAndValuesTheirTypes)
{
    const QString icon = pngBase64(16);
    // Every track field is filled in while trackMetadataAvailable is false. What comes out empty
    // below is therefore withheld because of the flag, not because it was absent from the reply.
    QVariantMap reply{{"title", "Song"}, {"artist", "Band"}, {"album", "Record"}, {"albumArt", pngBase64(64)},
                      {"icon", icon},    {"bundleid", "io.mpv.Mpv"}, {"sourceName", "mpv"}, {"machineName", "Desk"},
                      {"machineModel", "Model1,1"}, {"remoteControlAvailable", true}, {"trackMetadataAvailable", false}};
    SVSMetadata without = SVSMetadata::initWithCWRMetadata(reply);
    EXPECT_TRUE(without.trackTitle().isEmpty());
    EXPECT_TRUE(without.artist().isEmpty());
    EXPECT_TRUE(without.albumArt().isNull());
    EXPECT_EQ(without.sourceName(), "mpv");
    EXPECT_EQ(without.icon().size(), QSize(16, 16));
    EXPECT_TRUE(without.isRemoteControlAvailable());

    // The flag is sent as the number 1 this time, which counts as true. The rest of the reply is
    // unchanged, so the flag alone brings the track fields out.
    reply.insert("trackMetadataAvailable", 1);
    SVSMetadata with = SVSMetadata::initWithCWRMetadata(reply);
    EXPECT_EQ(with.trackTitle(), "Song");
    EXPECT_EQ(with.album(), "Record");
    EXPECT_EQ(with.albumArt().size(), QSize(64, 64));
    EXPECT_EQ(with.machineModel(), "Model1,1");

    // Capturing starts only here, so the messages checked below come from the bad reply and not
    // from the two good ones.
    StderrCapture log;
    // Each value has the wrong type or content: a number for the title, a string that yields no
    // image for the icon, a list for the source name and text for a flag. Each is dropped on its
    // own, leaving an empty or false field, and "yes" is not read as true.
    SVSMetadata bad = SVSMetadata::initWithCWRMetadata({{"title", 5}, {"icon", "bm90IGFuIGltYWdl"}, {"sourceName", QVariantList{}},
                                                        {"remoteControlAvailable", "yes"}, {"trackMetadataAvailable", true}});
    const QByteArray text = log.text();
    EXPECT_TRUE(bad.trackTitle().isEmpty());
    EXPECT_TRUE(bad.icon().isNull());
    EXPECT_TRUE(bad.sourceName().isEmpty());
    EXPECT_FALSE(bad.isRemoteControlAvailable());
    EXPECT_TRUE(text.contains("Bad CWR string title")) << text.toStdString();
    EXPECT_TRUE(text.contains("Bad CWR image icon")) << text.toStdString();
    EXPECT_TRUE(text.contains("Bad SVDodovevazuRemoteControlAvailableMetadata")) << text.toStdString();
}

TEST(SVSMetadata, FromATXTRecordTextOnly)
{
    struct Case {
        const char *what;
        TXTRecordDictionary record;
        QString title;
        QString sourceName;
        bool trackAvailable;
    };
    // An artist alone is enough to make track metadata available, while empty values and bytes
    // that are not UTF-8 count as missing. The length 2 is given because the array holds raw
    // bytes; neither 0xff nor 0xfe can occur in UTF-8. The bundle identifier of the empty source
    // supplies "<Select a source>" only when the record has no source name of its own.
    const std::vector<Case> cases{
        {"playing", {{"nowplaying-title", "Song"}, {"nowplaying-source-name", "mpv"}}, "Song", "mpv", true},
        {"artist only", {{"nowplaying-artist", "Band"}}, "", "", true},
        {"empty values are absent", {{"nowplaying-title", ""}, {"nowplaying-album", QByteArray()}}, "", "", false},
        {"not UTF-8", {{"nowplaying-title", QByteArray("\xff\xfe", 2)}}, "", "", false},
        {"no source", {{"nowplaying-bundleid", "com.rizudoza.source.empty"}}, "", "<Select a source>", false},
        {"a named source stays", {{"nowplaying-bundleid", "com.rizudoza.source.empty"}, {"nowplaying-source-name", "X"}}, "", "X", false},
        {"only the identifier", {{"instance-identifier", "1234"}}, "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SVSMetadata m = SVSMetadata::initWithTXTRecord(c.record);
        EXPECT_EQ(m.trackTitle(), c.title);
        EXPECT_EQ(m.sourceName(), c.sourceName);
        EXPECT_EQ(m.isTrackMetadataAvailable(), c.trackAvailable);
        EXPECT_FALSE(m.isRemoteControlAvailable());
    }
}

TEST(SVSAudioSourceList, EachTypeIsReadAloneAndBadListsAreEmpty)
{
    const QVariantMap mpv{{"friendlyName", "mpv"}, {"identifier", "/usr/bin/mpv"}, {"icon", pngBase64(16)}};
    // Each list goes wrong differently. A dictionary without an identifier is left out and its
    // neighbour mpv stays, but an entry that isn't a dictionary empties the whole list, mpv
    // included. systemAudio is a dictionary where a list is expected, and audioDevices is missing;
    // both read as empty.
    const QVariantMap reply{
        {"runningApplications", QVariantList{mpv, QVariantMap{{"friendlyName", "no id"}}}},
        {"recentApplications", QVariantList{mpv, QString("not a dictionary")}},
        {"systemAudio", QVariantMap{{"friendlyName", "System-Wide Audio"}, {"identifier", "system"}}},
        {"specialApplications", QVariantList{QVariantMap{{"friendlyName", "Speech"}, {"identifier", "speech"}}}},
    };
    const SVSAudioSourceList list = SVSAudioSourceList::initWithCWRReply(reply);
    ASSERT_EQ(list.runningApplications().size(), 1);
    EXPECT_EQ(list.runningApplications()[0].identifier(), "/usr/bin/mpv");
    // A source carries the key of the list it was read from as its type.
    EXPECT_EQ(list.runningApplications()[0].type(), "runningApplications");
    EXPECT_EQ(list.runningApplications()[0].icon().size(), QSize(16, 16));
    EXPECT_TRUE(list.recentApplications().isEmpty());
    EXPECT_TRUE(list.systemAudio().isEmpty());
    EXPECT_TRUE(list.audioDevices().isEmpty());
    ASSERT_EQ(list.specialApplications().size(), 1);
    EXPECT_TRUE(list.specialApplications()[0].icon().isNull());
}

namespace {

/// A picture of many pixels in few bytes.
QString monoPngBase64(int width, int height)
{
    // One bit per pixel: 5000 by 5000 takes about 3 MB in memory here, where 32 bits per pixel
    // would take 100 MB. The single fill value lets PNG shrink it to very little.
    QImage image(width, height, QImage::Format_Mono);
    image.fill(0);
    return pngBase64(image);
}

} // namespace

// A sender may send anything: texts are cut to what a window shows, pictures past the receiver's
// caps are never decoded (a few kilobytes of PNG can say 25 million pixels), and a log line shows
// an excerpt of what it quotes.
TEST(SVSMetadata, WhatASenderSaysIsBoundedBeforeAnythingUsesIt)
{
    // Three characters repeated 350,000 times make 1,050,000, far past the 1024 that are kept.
    const QString megabyte = QStringLiteral("Ab ").repeated(350'000);
    // A character outside the basic plane across the cut: neither half of it is kept alone.
    const QString astral = QString(1023, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x8E\xB5") + QStringLiteral("tail");
    // Three million varied bytes become four million base64 characters. They are computed from the
    // index, so each run sends the same ones, and they form no picture.
    QByteArray random(3'000'000, '\0');
    for (qsizetype i = 0; i < random.size(); ++i)
        random[i] = char((i * 2654435761u) >> 13);
    const QString junk = QString::fromLatin1(random.toBase64());

    StderrCapture log;
    const SVSMetadata m = SVSMetadata::initWithCWRMetadata(
        {{"title", megabyte}, {"artist", astral}, {"album", "Record"}, {"sourceName", megabyte},
         {"albumArt", monoPngBase64(5000, 5000)}, {"icon", pngBase64(1024)}, {"machineIconAndScreenshot", junk},
         {"remoteControlAvailable", true}, {"trackMetadataAvailable", true}});
    // The cut is at 1024 UTF-16 units. In the artist, unit 1024 is the first half of a surrogate
    // pair, so the cut moves back by one and 1023 units remain. The short album passes through
    // whole.
    EXPECT_EQ(m.trackTitle(), megabyte.left(1024));
    EXPECT_EQ(m.sourceName().size(), 1024);
    EXPECT_EQ(m.artist(), QString(1023, QLatin1Char('x')));
    EXPECT_EQ(m.album(), "Record");
    EXPECT_TRUE(m.albumArt().isNull()) << "25 million pixels decoded";
    // The cap depends on the field: 1024 by 1024 is refused as a source icon but accepted as album
    // art further down.
    EXPECT_TRUE(m.icon().isNull()) << "a 1024-pixel source icon decoded";
    EXPECT_TRUE(m.machineIconAndScreenshot().isNull());
    // The rejected value is four million characters long, so a message that quoted it whole would
    // break the limit of 1024 bytes a line.
    const QList<QByteArray> lines = log.text().split('\n');
    EXPECT_TRUE(log.text().contains("Bad CWR image machineIconAndScreenshot")) << log.text().left(2000).toStdString();
    for (const QByteArray &line : lines)
        EXPECT_LE(line.size(), 1024) << line.left(200).toStdString();

    // The largest picture the receiver asks for still comes through.
    const SVSMetadata largest = SVSMetadata::initWithCWRMetadata(
        {{"albumArt", pngBase64(1024)}, {"icon", pngBase64(32)}, {"remoteControlAvailable", true}, {"trackMetadataAvailable", true}});
    // Together with the refused 5000 by 5000 picture this shows that the album art cap admits 1024
    // by 1024 itself.
    EXPECT_EQ(largest.albumArt().size(), QSize(1024, 1024));
    EXPECT_EQ(largest.icon().size(), QSize(32, 32));

    // Names of speakers get the same limit on both ways in, when a speaker is added and when it is
    // renamed, including the step back from a split surrogate pair.
    SVSRemoteSpeakerList speakers;
    QVariantMap named = speaker("lid-long");
    named.insert("type", "airplay");
    named.insert("name", megabyte);
    ASSERT_TRUE(speakers.addSpeakers({named}));
    EXPECT_EQ(speakers.speakerWithIdentifier("lid-long")->name().size(), 1024);
    ASSERT_TRUE(speakers.changeSpeakerName({{"longIdentifier", "lid-long"}, {"name", astral}}));
    EXPECT_EQ(speakers.speakerWithIdentifier("lid-long")->name().size(), 1023);

    // The display name is cut, but the identifier must stay whole, since a shortened one would no
    // longer match the source the sender knows.
    const std::optional<SVSAudioSource> source =
        SVSAudioSource::initWithCWRSource({{"friendlyName", megabyte}, {"identifier", megabyte}}, "runningApplications");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->friendlyName().size(), 1024);
    EXPECT_EQ(source->identifier(), megabyte) << "the identifier goes back to the sender as it came";
}
