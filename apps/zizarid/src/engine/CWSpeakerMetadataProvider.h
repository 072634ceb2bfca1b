#pragma once
/// What speakers ask about the audio they play: the source application or device, the current
/// track, a picture to show when the track has none, and this computer's name and model. The
/// provider posts CWSpeakerMetadataProviderDidUpdateNotification (object: the provider as a
/// `CWSpeakerMetadataProvider *`) whenever any of it changes. Main thread.
///
/// A null string or an empty byte array stands for "none".

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QString>

inline const QString CWSpeakerMetadataProviderDidUpdateNotification =
    QStringLiteral("CWSpeakerMetadataProviderDidUpdateNotification");

class CWSpeakerMetadataProvider
{
public:
    virtual ~CWSpeakerMetadataProvider() = default;

    /// A picture of the source on this computer (for receivers that show artwork when the track
    /// has none).
    virtual QImage speakerMetadataImage() = 0;
    virtual QString speakerMetadataSourceBundleID() const = 0;
    virtual QString speakerMetadataSourceSelectableID() const = 0;
    virtual QString speakerMetadataSourceSelectableType() const = 0;
    virtual QIcon speakerMetadataSourceIcon() const = 0;
    virtual QString speakerMetadataSourceName() const = 0;
    /// Whether track information can come from the source at all.
    virtual bool speakerMetadataCanProvideTrackMetadata() const = 0;
    virtual QString speakerMetadataTitle() const = 0;
    virtual QString speakerMetadataArtist() const = 0;
    virtual QString speakerMetadataAlbum() const = 0;
    /// The track's artwork as image file data.
    virtual QByteArray speakerMetadataAlbumArt() const = 0;
    virtual QString speakerMetadataMachineName() const = 0;
    virtual QString speakerMetadataMachineModel() const = 0;
    /// What receivers show when there is no track information: the source, and this computer.
    virtual QString legacySpeakerMetadataTitle() const = 0;
    virtual QString legacySpeakerMetadataArtist() const = 0;
    virtual QString legacySpeakerMetadataAlbum() const = 0;

    /// The object the update notification carries.
    void *notificationObject() { return static_cast<CWSpeakerMetadataProvider *>(this); }
};
