/*
 * Builds a track from each notification and posts it, at once when no artwork address is given,
 * otherwise when the loader has the image or gives up. Notifications are the sole source, since
 * performGrab() does nothing.
 */
#include "vudoruza/TMMegaSegTrackInfoGrabber.h"

#include "virirez/FNLogError.h"
#include "vudoruza/TMNotificationTrack.h"

TMMegaSegTrackInfoGrabber::TMMegaSegTrackInfoGrabber(const QString &)
{
}

TMMegaSegTrackInfoGrabber::~TMMegaSegTrackInfoGrabber()
{
    // Stopped while the object is still of this class; from the base destructor, its overrides
    // could no longer be reached.
    stopGrabbing();
}

QString TMMegaSegTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMMegaSegTrackInfoGrabber: %p>", static_cast<const void *>(this));
}

void TMMegaSegTrackInfoGrabber::grabbingDidStop()
{
    m_artworkLoader.cancel();
}

void TMMegaSegTrackInfoGrabber::distributedNotification(const QVariantMap &userInfo)
{
    if (userInfo.isEmpty()) {
        FNLogError(QStringLiteral("No userInfo from MegaSeg: %1").arg(distributedNotificationName()));
        return;
    }
    const TMTrackInformation info = TMTrackInformationFromUserInfo(userInfo, {"Title", "Artist", "Album", "Time"}, "MegaSeg");
    // The newest notification wins over artwork an older one still loads.
    m_artworkLoader.cancel();
    const QString artwork = TMUserInfoText(userInfo, "Artwork");
    if (artwork.isEmpty() || artwork.compare(QLatin1String("n/a"), Qt::CaseInsensitive) == 0) {
        gotNewTrackInformation(info);
        return;
    }
    // An address the loader refuses still completes, with null, so the track is posted without
    // artwork.
    m_artworkLoader.loadArtworkAndPost(QUrl(artwork), info, weak_from_this());
}
