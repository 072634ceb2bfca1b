// What a sender says is playing, from its metadata reply or its TXT record.
#include "dezovurodarazar/remote/SVSMetadata.h"

#include "dezovurodarazar/remote/SVSRemoteValues.h"
#include "dorovirivev/DodovevazuVocabulary.h"

#include <QCoreApplication>
#include <QStringDecoder>

using svs_remote::describe;
using svs_remote::imageFromBase64;
using svs_remote::isNonEmptyString;
using svs_remote::isNumber;

namespace {

/// A string value of the reply: absent, or a non-empty string; anything else is logged.
QString cwrString(const QVariantMap &metadata, const QString &key)
{
    if (!metadata.contains(key))
        return {};
    const QVariant value = metadata.value(key);
    // The type must match exactly: a number such as 5 would convert to "5" but is logged and
    // dropped.
    if (value.typeId() != QMetaType::QString) {
        svs_remote::logFromSender(QStringLiteral("Bad CWR string %1: %2").arg(key, describe(value)));
        return {};
    }
    return svs_remote::boundedText(value.toString());
}

// Returns a null image both for an absent key and for one that fails to decode within
// maximumPixels; only the second is logged.
QImage cwrImage(const QVariantMap &metadata, const QString &key, qint64 maximumPixels = svs_remote::kMaximumImagePixels)
{
    if (!metadata.contains(key))
        return {};
    const QImage image = imageFromBase64(metadata.value(key), maximumPixels);
    if (image.isNull())
        svs_remote::logFromSender(QStringLiteral("Bad CWR image %1: %2").arg(key, describe(metadata.value(key))));
    return image;
}

bool cwrFlag(const QVariantMap &metadata, const QString &key, const char *badText)
{
    // There is no test for absence here, unlike for strings and images: a missing key reaches the
    // number test as an invalid QVariant. Of the numbers, 0 reads as false and others as true.
    const QVariant value = metadata.value(key);
    if (!isNumber(value)) {
        svs_remote::logFromSender(QString::fromLatin1(badText).arg(describe(value)));
        return false;
    }
    return value.toBool();
}

/// A TXT value as text; empty when absent, empty, or not UTF-8 (logged).
QString txtString(const TXTRecordDictionary &record, const QString &key)
{
    const QByteArray bytes = record.value(key);
    if (bytes.isEmpty())
        return {};
    // Stateless makes a sequence cut off at the end an error instead of holding it for a next
    // call: the bytes C3 A9 decode to one letter, C3 alone is refused and logged as "c3".
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    // The error state is valid only once the text has been converted, which the assignment above
    // does.
    if (decoder.hasError()) {
        svs_remote::logFromSender(QStringLiteral("%1 not UTF8 %2").arg(key, QString::fromLatin1(bytes.toHex())));
        return {};
    }
    return svs_remote::boundedText(text);
}

} // namespace

SVSMetadata SVSMetadata::initWithCWRMetadata(const QVariantMap &metadata)
{
    SVSMetadata m;
    // Icons have their own pixel limit; the other images use the default one.
    m.m_icon = cwrImage(metadata, SVDodovevazuIconMetadata, svs_remote::kMaximumIconPixels);
    m.m_machineIconAndScreenshot = cwrImage(metadata, SVDodovevazuMachineIconAndScreenshotMetadata);
    m.m_remoteControlAvailable = cwrFlag(metadata, SVDodovevazuRemoteControlAvailableMetadata,
                                         "Bad SVDodovevazuRemoteControlAvailableMetadata: %1");
    m.m_trackMetadataAvailable = cwrFlag(metadata, SVDodovevazuTrackMetadataAvailableMetadata,
                                         "Bad SVDodovevazuTrackMetadataAvailableMetadata: %1");
    // With the flag off, or unreadable, the track fields stay empty even if the reply carries
    // them, and bad values among them are not logged.
    if (m.m_trackMetadataAvailable) {
        m.m_albumArt = cwrImage(metadata, SVDodovevazuAlbumArtMetadata);
        m.m_album = cwrString(metadata, SVDodovevazuAlbumMetadata);
        m.m_artist = cwrString(metadata, SVDodovevazuArtistMetadata);
        m.m_trackTitle = cwrString(metadata, SVDodovevazuTitleMetadata);
    }
    m.m_bundleID = cwrString(metadata, SVDodovevazuBundleidMetadata);
    m.m_machineModel = cwrString(metadata, SVDodovevazuMachineModelMetadata);
    m.m_machineName = cwrString(metadata, SVDodovevazuMachineNameMetadata);
    m.m_sourceName = cwrString(metadata, SVDodovevazuSourceNameMetadata);
    // Must follow the reading of the bundle identifier and source name, since it tests both.
    m.nameEmptySource();
    return m;
}

// Looks only for non-empty strings and decodes nothing, so text that later proves to be no image
// still counts. Album art counts too when the track flag is off, although initWithCWRMetadata then
// skips it.
bool SVSMetadata::carriesImages(const QVariantMap &metadata)
{
    for (const QString &key : {SVDodovevazuIconMetadata, SVDodovevazuMachineIconAndScreenshotMetadata, SVDodovevazuAlbumArtMetadata}) {
        if (isNonEmptyString(metadata.value(key)))
            return true;
    }
    return false;
}

// Images, machine name and the remote-control flag keep their defaults, as none of them is read
// from the record.
SVSMetadata SVSMetadata::initWithTXTRecord(const TXTRecordDictionary &record)
{
    SVSMetadata m;
    m.m_bundleID = txtString(record, QStringLiteral("nowplaying-bundleid"));
    m.m_machineModel = txtString(record, QStringLiteral("nowplaying-machine-model"));
    m.m_sourceName = txtString(record, QStringLiteral("nowplaying-source-name"));
    m.m_album = txtString(record, QStringLiteral("nowplaying-album"));
    m.m_artist = txtString(record, QStringLiteral("nowplaying-artist"));
    m.m_trackTitle = txtString(record, QStringLiteral("nowplaying-title"));
    // No flag is read from the record, so it is derived: a title alone makes it true. A value
    // refused as not UTF-8 came back empty and does not count.
    m.m_trackMetadataAvailable = !m.m_album.isEmpty() || !m.m_artist.isEmpty() || !m.m_trackTitle.isEmpty();
    m.nameEmptySource();
    return m;
}

void SVSMetadata::nameEmptySource()
{
    // A name the sender gave is kept, even with the empty-source identifier; the prompt fills in
    // only when the name is empty. It is translated at the time of the call, so an existing object
    // keeps its text if the language changes.
    if (m_sourceName.isEmpty() && m_bundleID == SVSEmptySourceBundleID)
        m_sourceName = QCoreApplication::translate("SVSMetadata", "<Select a source>");
}
