#pragma once
/// The speakers' metadata provider: what the audio source captures (name, icon, identifiers), the
/// track the captured application plays (read by a track-information grabber), a picture of this
/// computer with the source's icon, and the computer's name and model. Posts
/// CWSpeakerMetadataProviderDidUpdateNotification on every change. Main thread.

#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"
#include "vudoruza/TMTrackInfoFactory.h"

#include <QIcon>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class CWAudioBoardMetadata : public CWSpeakerMetadataProvider
{
public:
    /// Seconds on the audio clock; the screen image is cached against it.
    using Clock = std::function<double()>;
    /// How long a drawn screen image is kept, in seconds.
    static constexpr double screenImageLifetime = 5.0;
    static constexpr int screenImageSide = 512;
    static constexpr int screenImageIconSide = 128;

    /// What the provider takes from the source's current target.
    struct SourceTarget
    {
        std::shared_ptr<const void> target; ///< kept while it is the source's target
        QIcon icon;
        QString name;
        QString bundleID;
        QString selectableID;
        QString selectableType;
    };

    explicit CWAudioBoardMetadata(Clock clock = {});
    ~CWAudioBoardMetadata() override;
    CWAudioBoardMetadata(const CWAudioBoardMetadata &) = delete;
    CWAudioBoardMetadata &operator=(const CWAudioBoardMetadata &) = delete;

    /// Takes the source's current target: its description replaces the source fields, the track
    /// is cleared and read anew from the target's application when track information can be had.
    /// A template over the audio source (`CWAudioSource`), which lives in the library above this
    /// one: the audio board that calls it links both.
    template<typename Source>
    void setMetadataFromSource(const Source &source)
    {
        const auto target = source.target();
        setMetadataFromTarget(SourceTarget{target, target->icon(), target->humanReadableDescription(), target->sourceID(),
                                           target->selectableSourceID(), target->selectableSourceType()});
    }
    void setMetadataFromTarget(const SourceTarget &target);
    /// Stores an image as the screen image (drawn now); a null image drops the cache.
    void setScreenImage(const QImage &image);

    QImage speakerMetadataImage() override;
    QString speakerMetadataSourceBundleID() const override { return mSourceBundleID; }
    QString speakerMetadataSourceSelectableID() const override { return mSourceSelectableID; }
    QString speakerMetadataSourceSelectableType() const override { return mSourceSelectableType; }
    QIcon speakerMetadataSourceIcon() const override { return mSourceIcon; }
    QString speakerMetadataSourceName() const override { return mSourceName; }
    bool speakerMetadataCanProvideTrackMetadata() const override { return mTrackTitleGrabber != nullptr; }
    QString speakerMetadataTitle() const override { return mSourceTitle; }
    QString speakerMetadataArtist() const override { return mSourceArtist; }
    QString speakerMetadataAlbum() const override { return mSourceAlbum; }
    QByteArray speakerMetadataAlbumArt() const override { return mSourceAlbumArtData; }
    QString speakerMetadataMachineName() const override;
    QString speakerMetadataMachineModel() const override;
    QString legacySpeakerMetadataTitle() const override;
    QString legacySpeakerMetadataArtist() const override;
    QString legacySpeakerMetadataAlbum() const override { return QStringLiteral(""); }

    /// The grabber reading the source application, or none.
    std::shared_ptr<TMTrackInfoGrabber> trackTitleGrabber() const { return mTrackTitleGrabber; }
    /// Replaces where the machine name and model come from (tests).
    void setMachineNameProvider(std::function<QString()> provider) { m_machineName = std::move(provider); }
    void setMachineModelPath(const QString &path) { m_machineModelPath = path; }

private:
    void dropGrabber();
    void trackInformationDidArrive(const Notification &notification);
    void postUpdate();

    QImage mScreenImage;
    double mScreenImageCacheTime = 0;
    QIcon mSourceIcon;
    QByteArray mSourceAlbumArtData;
    QString mSourceBundleID;
    QString mSourceSelectableID;
    QString mSourceSelectableType;
    QString mSourceName;
    QString mSourceTitle;
    QString mSourceArtist;
    QString mSourceAlbum;
    std::shared_ptr<TMTrackInfoGrabber> mTrackTitleGrabber;
    TMTrackInfoFactory mTrackInfoFactory;
    std::shared_ptr<const void> mAudioTarget;

    Clock m_clock;
    std::function<QString()> m_machineName;
    QString m_machineModelPath = QStringLiteral("/sys/class/dmi/id/product_name");
    NotificationCenter::Token m_grabberObservation = 0;
};
