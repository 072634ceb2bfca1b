/*
 * Turns the matching player's track into track information and posts it, or posts none when no
 * player matches. A player's change signal and performGrab() both go through grabFromPlayers(),
 * which uses what m_players already knows. That object exists only between grabbingWillStart() and
 * grabbingDidStop(), and the last artwork is remembered by its address for the same period.
 */
#include "vudoruza/TMMPRISTrackInfoGrabber.h"

TMMPRISTrackInfoGrabber::TMMPRISTrackInfoGrabber(QString bundleID, MPRISPlayerMatch match)
    : m_bundleID(std::move(bundleID)), m_match(std::move(match))
{
}

TMMPRISTrackInfoGrabber::~TMMPRISTrackInfoGrabber()
{
    stopGrabbing();
}

std::shared_ptr<TMTrackInfoGrabber> TMMPRISTrackInfoGrabber::grabberForDesktopEntry(const QString &bundleID)
{
    // The part after the last dot: org.example.Player gives Player, and a name without dots gives
    // itself.
    const QString stem = bundleID.section(QLatin1Char('.'), -1);
    return std::make_shared<TMMPRISTrackInfoGrabber>(bundleID, MPRISPlayerMatch{{bundleID}, {stem}});
}

QString TMMPRISTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMMPRISTrackInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(m_bundleID));
}

void TMMPRISTrackInfoGrabber::grabbingWillStart()
{
    m_players = std::make_unique<MPRISPlayers>();
    // A player's own signal is the change itself: take it from what the bus told us, without
    // asking again.
    QObject::connect(m_players.get(), &MPRISPlayers::playersDidChange, m_players.get(), [this] { grabFromPlayers(); });
    // Started only once connected, so a change announced during the start is not missed. The
    // connection ends with m_players.
    m_players->start();
}

void TMMPRISTrackInfoGrabber::grabbingDidStop()
{
    m_players.reset();
    m_lastArtURL.clear();
    m_lastArtwork.clear();
}

void TMMPRISTrackInfoGrabber::performGrab()
{
    if (!m_players)
        return;
    // What is known is posted first, without waiting for the refresh.
    grabFromPlayers();
    m_players->refresh();
}

void TMMPRISTrackInfoGrabber::grabFromPlayers()
{
    const std::optional<MPRISTrack> track = m_players->trackForMatch(m_match);
    if (!track) {
        gotNewTrackInformation(std::nullopt);
        return;
    }
    TMTrackInformation info = TMTrackInformationFromMPRISTrack(*track);
    info.setArtwork(artworkAt(track->artURL));
    gotNewTrackInformation(info);
}

QByteArray TMMPRISTrackInfoGrabber::artworkAt(const QString &artURL)
{
    // Polls keep bringing the same address, so the image is read only when the address changes. A
    // read that gave nothing is remembered as well.
    if (artURL == m_lastArtURL)
        return m_lastArtwork;
    const QByteArray artwork = MPRISLocalArtwork(artURL, TMTrackInformation::maxArtworkBytes);
    m_lastArtURL = artURL;
    m_lastArtwork = artwork;
    return artwork;
}

TMTrackInformation TMTrackInformationFromMPRISTrack(const MPRISTrack &track)
{
    TMTrackInformation info;
    info.setName(track.title.isEmpty() ? QString() : track.title);
    info.setArtist(track.artist.isEmpty() ? QString() : track.artist);
    info.setAlbum(track.album.isEmpty() ? QString() : track.album);
    // Whole seconds, the fraction dropped: 215500000 microseconds give 215. Clamping comes before
    // the cast, so a negative length becomes 0 and a huge one INT32_MAX.
    info.setLength(int32_t(std::clamp<qint64>(track.lengthMicroseconds / 1000000, 0, INT32_MAX)));
    return info;
}
