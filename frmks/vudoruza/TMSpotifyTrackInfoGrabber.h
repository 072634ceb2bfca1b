#pragma once
/// Spotify: the player found on the session bus over MPRIS, its artwork an http(s) address that is
/// fetched once per address (the last one's image is kept) with a time-out of the polling rate
/// less a second. While Spotify is gone or has no track nothing is posted.

#include "scripting/MPRISPlayers.h"
#include "vudoruza/TMArtworkLoader.h"
#include "vudoruza/TMTrackInfoGrabber.h"

#include <memory>
#include <optional>

class TMSpotifyTrackInfoGrabber : public TMTrackInfoGrabber
{
public:
    /// The shortest artwork fetch time-out, whatever the polling rate (seconds).
    static constexpr double minimumFetchTimeout = 1.0;
    /// The players that stand for Spotify here, besides the identifier asked for.
    static MPRISPlayerMatch spotifyPlayers(const QString &bundleID);

    TMSpotifyTrackInfoGrabber(QString bundleID, MPRISPlayerMatch match);
    explicit TMSpotifyTrackInfoGrabber(const QString &bundleID) : TMSpotifyTrackInfoGrabber(bundleID, spotifyPlayers(bundleID)) {}
    ~TMSpotifyTrackInfoGrabber() override;

    void performGrab() override;
    QString description() const override;
    const QString &bundleID() const { return m_bundleID; }
    /// How long one artwork fetch may take: the polling rate less a second.
    double fetchTimeout() const;

protected:
    void grabbingWillStart() override;
    void grabbingDidStop() override;

private:
    void grabFromPlayers();

    const QString m_bundleID;
    const MPRISPlayerMatch m_match;
    std::unique_ptr<MPRISPlayers> m_players;
    QString m_lastArtworkURL;
    QByteArray m_lastArtworkData;
    /// The address being fetched now, and the newest information waiting for it.
    QString m_fetchingURL;
    std::optional<TMTrackInformation> m_waitingInfo;
    TMArtworkLoader m_artworkLoader{minimumFetchTimeout};
};
