/*
 * Picks a now-playing file from the application's identifier and leaves watching and reading it to
 * the base class, while notifications deliver the track directly. Both routes end in the inherited
 * postWithArtwork(), so the later one replaces artwork the earlier one is still loading.
 */
#include "vudoruza/TMDjayTrackInfoGrabber.h"

#include "virirez/FNLogError.h"
#include "vudoruza/TMNotificationTrack.h"

#include <QDir>

// The base is built before m_bundleId, so the path is worked out from bundleId before it is moved
// away.
TMDjayTrackInfoGrabber::TMDjayTrackInfoGrabber(QString bundleId)
    : TMNowPlayingTrackInfoGrabber(nowPlayingPathForBundleId(bundleId)), m_bundleId(std::move(bundleId))
{
}

QString TMDjayTrackInfoGrabber::nowPlayingPathForBundleId(const QString &bundleId)
{
    const auto in = [&bundleId](std::initializer_list<const char *> ids) {
        for (const char *id : ids) {
            if (bundleId == QLatin1String(id))
                return true;
        }
        return false;
    };
    // Identifiers are compared exactly, case included. One that is in no list, even an empty one,
    // gets the last path, so the result is never empty. For net.algoriddim.djay and the home
    // folder /home/u it is /home/u/Music/djay/NowPlaying.txt.
    QString relative;
    if (in({"net.algoriddim.djay", "com.algoriddim.djay3"}))
        relative = QStringLiteral("Music/djay/NowPlaying.txt");
    else if (in({"com.algoriddim.direct.djay-pro-mac", "com.algoriddim.direct.djay-pro-mac-adhoc"}))
        relative = QStringLiteral("Library/Application Support/Algoriddim/NowPlaying.txt");
    else if (in({"com.algoriddim.djay-pro-mac"}))
        relative = QStringLiteral("Library/Containers/com.algoriddim.djay-pro-mac/Data/Library/Application Support/Algoriddim/NowPlaying.txt");
    else if (in({"com.algoriddim.djay-pro-2-mac", "com.algoriddim.direct.djay-pro-2-mac", "com.algoriddim.beta.djay-pro-2-mac",
                 "com.algoriddim.djay-pro-2-mac-adhoc", "com.algoriddim.direct.djay-pro-2-mac-adhoc"}))
        relative = QStringLiteral("Music/djay Pro 2/djay Media Library.djayMediaLibrary/NowPlaying.txt");
    else
        relative = QStringLiteral("Music/djay/djay Media Library.djayMediaLibrary/NowPlaying.txt");
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + relative);
}

QString TMDjayTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMDjayTrackInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(m_bundleId));
}

void TMDjayTrackInfoGrabber::distributedNotification(const QVariantMap &userInfo)
{
    // An empty map is logged and changes nothing: the track posted before stays, and so does an
    // artwork load under way.
    if (userInfo.isEmpty()) {
        FNLogError(QStringLiteral("No userInfo from djay: %1").arg(distributedNotificationName()));
        return;
    }
    // What djay says replaces any artwork load of the file still under way.
    postWithArtwork(TMTrackInformationFromUserInfo(userInfo, {"DJSongTitle", "DJSongArtist", "DJSongAlbum", "DJSongTime"}, "djay"), QString());
}
