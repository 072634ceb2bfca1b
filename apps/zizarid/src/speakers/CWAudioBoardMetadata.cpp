/*
 * Gathers what the speakers are told about the current audio source and answers it on request. A
 * new target replaces the source fields, clears the track and starts a grabber for the target's
 * application, whose notifications fill in title, artist, album and artwork. An update is posted
 * once per new target, and after that when arriving track information differs from what is stored.
 * The picture is drawn when asked for and cached against the clock, while the machine's name and
 * model are read again on each call.
 */
#include "speakers/CWAudioBoardMetadata.h"

#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/SVImages.h"
#include "virirez/FNSystem.h"
#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"
#include "vudoruza/Vudoruza.h"
#include "zirorez/au_time.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>

namespace {

const QString kUnknown = QStringLiteral("<unknown>");

/// The replace rule: stores `value` and answers whether that changed anything (absent replacing
/// absent, or a value replacing an equal one, does not).
template<typename T>
bool replace(T &stored, const T &value)
{
    if (TMSameValue(stored, value))
        return false;
    stored = value;
    return true;
}

} // namespace

CWAudioBoardMetadata::CWAudioBoardMetadata(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(au_now)), m_machineName([] { return CWAppController::defaultHostName(); })
{
    // The scripts folder is registered through a static call, so it belongs to the grabber class
    // and not to this object.
    const QString scripts = FNAbsolutePathOfProductApplicationSupportFolder() + QStringLiteral("/Vudoruza");
    if (FNDirectoryExistsAtPath(scripts))
        TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders({scripts});
}

CWAudioBoardMetadata::~CWAudioBoardMetadata()
{
    dropGrabber();
}

void CWAudioBoardMetadata::dropGrabber()
{
    // The observer's callback holds this object's bare pointer, so it goes before the grabber is
    // stopped: nothing sent while stopping can come back here. A token of 0 means no observation,
    // which makes a second call harmless.
    if (m_grabberObservation)
        NotificationCenter::defaultCenter().removeObserver(m_grabberObservation);
    m_grabberObservation = 0;
    if (mTrackTitleGrabber)
        mTrackTitleGrabber->stopGrabbing();
    mTrackTitleGrabber.reset();
}

void CWAudioBoardMetadata::setMetadataFromTarget(const SourceTarget &target)
{
    mAudioTarget = target.target;
    mSourceIcon = target.icon;
    mSourceName = target.name;
    mSourceBundleID = target.bundleID;
    mSourceSelectableID = target.selectableID;
    mSourceSelectableType = target.selectableType;

    mSourceTitle = QString();
    mSourceArtist = QString();
    mSourceAlbum = QString();
    mSourceAlbumArtData = QByteArray();
    // The cached picture carries the old source's icon; kept, it could be shown for up to five
    // more seconds.
    mScreenImage = QImage();

    // The old observation must end before the new token overwrites it, or it could no longer be
    // removed.
    dropGrabber();
    if (!mSourceBundleID.isEmpty() && CWPreferences::sharedPrefs().shouldGetVudoruza()) {
        if (auto grabber = mTrackInfoFactory.grabberForBundleId(mSourceBundleID)) {
            mTrackTitleGrabber = grabber;
            m_grabberObservation = NotificationCenter::defaultCenter().addObserver(
                this, TMTrackTitleMonitorTrackInformationNotification, grabber->notificationObject(),
                [this](const Notification &notification) { trackInformationDidArrive(notification); });
            // A result that tests true drops the grabber again, so
            // speakerMetadataCanProvideTrackMetadata answers false. Observing comes before
            // starting, so information sent during the start is received.
            if (grabber->startGrabbing())
                dropGrabber();
        }
    }
    postUpdate();
}

void CWAudioBoardMetadata::trackInformationDidArrive(const Notification &notification)
{
    // Another program wrote this: bounded before any speaker sees it.
    const QVariant value = notification.userInfo.value(TMVudoruzaMonitorTrackInformationUserInfoKey);
    // A value of another type counts as empty information and clears the stored track.
    const TMTrackInformation info = value.canConvert<TMTrackInformation>() ? value.value<TMTrackInformation>().bounded() : TMTrackInformation();
    bool changed = replace(mSourceTitle, info.name());
    // Joined with |= so that each replace runs; a short-circuiting || would leave the later fields
    // stale after the first change.
    changed |= replace(mSourceArtist, info.artist());
    changed |= replace(mSourceAlbum, info.album());
    changed |= replace(mSourceAlbumArtData, info.artwork());
    if (changed)
        postUpdate();
}

void CWAudioBoardMetadata::postUpdate()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerMetadataProviderDidUpdateNotification, notificationObject());
}

void CWAudioBoardMetadata::setScreenImage(const QImage &image)
{
    mScreenImage = image;
    mScreenImageCacheTime = image.isNull() ? 0 : m_clock();
}

QImage CWAudioBoardMetadata::speakerMetadataImage()
{
    const double now = m_clock();
    if (!mScreenImage.isNull()) {
        // With a lifetime of 5.0, a picture stored at 100.0 is still returned at 104.9 and drawn
        // anew at 105.0.
        if (now - mScreenImageCacheTime < screenImageLifetime)
            return mScreenImage;
        mScreenImage = QImage();
    }
    QImage image(screenImageSide, screenImageSide, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before anything is painted over it.
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setOpacity(1.0);
        QIcon computer = QIcon::fromTheme(QStringLiteral("computer"));
        if (computer.isNull())
            computer = SVImageNamed(QStringLiteral("com.apple.mac"));
        // With neither a computer picture nor a source icon the result is a transparent square,
        // not a null image, and it is cached like any other.
        if (!computer.isNull())
            computer.paint(&painter, QRect(0, 0, screenImageSide, screenImageSide));
        // The bottom right corner.
        if (!mSourceIcon.isNull())
            mSourceIcon.paint(&painter, QRect(screenImageSide - screenImageIconSide, screenImageSide - screenImageIconSide,
                                              screenImageIconSide, screenImageIconSide));
    }
    mScreenImage = image;
    mScreenImageCacheTime = now;
    return mScreenImage;
}

QString CWAudioBoardMetadata::speakerMetadataMachineName() const
{
    const QString name = m_machineName ? m_machineName() : QString();
    // An empty name is turned into a null string, the same answer as for a missing provider.
    return name.isEmpty() ? QString() : name;
}

QString CWAudioBoardMetadata::speakerMetadataMachineModel() const
{
    QFile file(m_machineModelPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // One short line in practice; whatever is there, at most 1023 characters are kept.
    const QString model = QString::fromUtf8(file.read(1023)).trimmed();
    return model.isEmpty() ? QString() : model;
}

QString CWAudioBoardMetadata::legacySpeakerMetadataTitle() const
{
    return mSourceName.isEmpty() ? kUnknown : mSourceName;
}

QString CWAudioBoardMetadata::legacySpeakerMetadataArtist() const
{
    const QString machine = speakerMetadataMachineName();
    return QCoreApplication::translate("CWAudioBoardMetadata", "Via Zizarid on ") + (machine.isEmpty() ? kUnknown : machine);
}
