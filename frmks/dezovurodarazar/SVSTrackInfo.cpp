/*
 * Holds a track's three texts and builds the one line that shows title and artist.
 */
#include "dezovurodarazar/SVSTrackInfo.h"

std::shared_ptr<SVSTrackInfo> SVSTrackInfo::trackInfoWithArtist(const QString &artist, const QString &album, const QString &title)
{
    return std::make_shared<SVSTrackInfo>(artist, album, title);
}

SVSTrackInfo::SVSTrackInfo(const QString &artist, const QString &album, const QString &title)
    : mArtist(artist), mAlbum(album), mTitle(title)
{
}

QString SVSTrackInfo::stringValue() const
{
    // An empty field counts as missing, so the dash appears only between two texts: title "A"
    // without an artist gives "A".
    if (!mTitle.isEmpty() && !mArtist.isEmpty())
        return QStringLiteral("%1 \u2013 %2").arg(mTitle, mArtist);
    if (!mTitle.isEmpty())
        return mTitle;
    if (!mArtist.isEmpty())
        return mArtist;
    return QStringLiteral("");
}
