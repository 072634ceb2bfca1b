/*
 * Posts the current track of a player found over MPRIS, holding the post back while its artwork
 * loads. Starting creates the player list, and both its change signal and the polling timer end in
 * grabFromPlayers. A track with no artwork address, or with the one loaded last, is posted at
 * once. Otherwise it waits in m_waitingInfo while a load runs for m_fetchingURL, and the load's
 * callback posts it.
 */
#include "vudoruza/TMSpotifyTrackInfoGrabber.h"

#include "vudoruza/TMMPRISTrackInfoGrabber.h"

#include <algorithm>

MPRISPlayerMatch TMSpotifyTrackInfoGrabber::spotifyPlayers(const QString &bundleID)
{
    MPRISPlayerMatch match{{QStringLiteral("spotify"), QStringLiteral("com.spotify.Client")}, {QStringLiteral("spotify")}};
    // The comparison ignores case, so com.spotify.client adds nothing to the list; an identifier
    // not yet there goes in front.
    if (!bundleID.isEmpty() && !match.desktopEntries.contains(bundleID, Qt::CaseInsensitive))
        match.desktopEntries.prepend(bundleID);
    return match;
}

TMSpotifyTrackInfoGrabber::TMSpotifyTrackInfoGrabber(QString bundleID, MPRISPlayerMatch match)
    : m_bundleID(std::move(bundleID)), m_match(std::move(match))
{
}

TMSpotifyTrackInfoGrabber::~TMSpotifyTrackInfoGrabber()
{
    // Stopped here because in the base destructor the virtual grabbingDidStop would no longer
    // reach this class.
    stopGrabbing();
}

QString TMSpotifyTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMSpotifyTrackInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(m_bundleID));
}

// The default polling rate of 10 seconds gives 9; a rate of 1.5 gives the minimum of 1, not 0.5.
double TMSpotifyTrackInfoGrabber::fetchTimeout() const
{
    // Below a second and a half of polling, "less a second" would leave no time at all.
    return std::max(pollingRate() - 1.0, minimumFetchTimeout);
}

void TMSpotifyTrackInfoGrabber::grabbingWillStart()
{
    m_players = std::make_unique<MPRISPlayers>();
    // The player's own signals are changes: read them at once rather than at the next poll.
    QObject::connect(m_players.get(), &MPRISPlayers::playersDidChange, m_players.get(), [this] { grabFromPlayers(); });
    m_players->start();
}

// The last image and its address are kept, so a restart on the same track needs no new load.
void TMSpotifyTrackInfoGrabber::grabbingDidStop()
{
    m_players.reset();
    m_artworkLoader.cancel();
    m_fetchingURL.clear();
    m_waitingInfo.reset();
}

void TMSpotifyTrackInfoGrabber::performGrab()
{
    if (!m_players)
        return;
    grabFromPlayers();
    m_players->refresh();
}

void TMSpotifyTrackInfoGrabber::grabFromPlayers()
{
    const std::optional<MPRISTrack> track = m_players->trackForMatch(m_match);
    if (!track)
        return;
    TMTrackInformation info = TMTrackInformationFromMPRISTrack(*track);

    const QString url = track->artURL;
    if (url.isEmpty()) {
        m_artworkLoader.cancel();
        m_fetchingURL.clear();
        gotNewTrackInformation(info);
        return;
    }
    if (url == m_lastArtworkURL && !m_lastArtworkData.isEmpty()) {
        info.setArtwork(m_lastArtworkData);
        gotNewTrackInformation(info);
        return;
    }
    // Replaced by each grab that gets here, so a title that changes during the load is posted in
    // its newest form.
    m_waitingInfo = info;
    if (url == m_fetchingURL)
        return; // already on its way: it brings the newest information with it
    m_artworkLoader.cancel();
    m_lastArtworkURL.clear();
    m_lastArtworkData.clear();
    m_fetchingURL = url;
    m_artworkLoader.setTimeout(fetchTimeout());
    const std::weak_ptr<TMTrackInfoGrabber> weak = weak_from_this();
    m_artworkLoader.load(QUrl(url), [weak, url](const QByteArray &artwork) {
        // The load may end after the grabber is gone, stopped or waiting for another address; such
        // a result is dropped.
        const auto strong = std::static_pointer_cast<TMSpotifyTrackInfoGrabber>(weak.lock());
        if (!strong || !strong->active() || strong->m_fetchingURL != url)
            return;
        strong->m_fetchingURL.clear();
        TMTrackInformation info = strong->m_waitingInfo.value_or(TMTrackInformation());
        strong->m_waitingInfo.reset();
        // A null result still posts the track, without artwork. Its address is not remembered, so
        // the next grab tries it again.
        if (!artwork.isNull()) {
            strong->m_lastArtworkURL = url;
            strong->m_lastArtworkData = artwork;
            info.setArtwork(artwork);
        }
        strong->gotNewTrackInformation(info);
    });
}
