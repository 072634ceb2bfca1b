#pragma once
/// What a sender says is playing and where it comes from: the track, the source application, the
/// machine. Read either from the sender's metadata reply (with images and the remote-control flag)
/// or from the "nowplaying-*" keys of its published TXT record (text only).

#include "dnssd/NetService.h" // TXTRecordDictionary

#include <QImage>
#include <QString>
#include <QVariantMap>

/// The bundle identifier a sender reports while no source is chosen.
inline const QString SVSEmptySourceBundleID = QStringLiteral("com.rizudoza.source.empty");

class SVSMetadata
{
public:
    SVSMetadata() = default;
    /// From the "metadata" dictionary of a getSourceMetadata reply.
    static SVSMetadata initWithCWRMetadata(const QVariantMap &metadata);
    /// Whether a metadata dictionary carries any picture, which takes decoding.
    static bool carriesImages(const QVariantMap &metadata);
    /// From a sender's TXT record.
    static SVSMetadata initWithTXTRecord(const TXTRecordDictionary &record);

    const QString &trackTitle() const { return m_trackTitle; }
    const QString &artist() const { return m_artist; }
    const QString &album() const { return m_album; }
    const QImage &albumArt() const { return m_albumArt; }
    const QImage &icon() const { return m_icon; }
    const QImage &machineIconAndScreenshot() const { return m_machineIconAndScreenshot; }
    const QString &bundleID() const { return m_bundleID; }
    const QString &machineModel() const { return m_machineModel; }
    const QString &machineName() const { return m_machineName; }
    const QString &sourceName() const { return m_sourceName; }
    bool isRemoteControlAvailable() const { return m_remoteControlAvailable; }
    bool isTrackMetadataAvailable() const { return m_trackMetadataAvailable; }

private:
    /// A sender without a source says so by bundle identifier: show the prompt to pick one.
    void nameEmptySource();

    QString m_trackTitle;
    QString m_artist;
    QString m_album;
    QImage m_albumArt;
    QImage m_icon;
    QImage m_machineIconAndScreenshot;
    QString m_bundleID;
    QString m_machineModel;
    QString m_machineName;
    QString m_sourceName;
    bool m_remoteControlAvailable = false;
    bool m_trackMetadataAvailable = false;
};
