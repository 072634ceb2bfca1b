#pragma once
/// A grabber that reads a media player over MPRIS: the player on the session bus that stands for
/// the application (by its desktop entry or its bus name) gives the track, artwork included when
/// it names a local image file. Player signals trigger a grab at once; the polling interval
/// catches players that change without saying so.

#include "scripting/MPRISPlayers.h"
#include "vudoruza/TMTrackInfoGrabber.h"

#include <memory>

/// The information of a player's track, artwork aside.
TMTrackInformation TMTrackInformationFromMPRISTrack(const MPRISTrack &track);

class TMMPRISTrackInfoGrabber : public TMTrackInfoGrabber
{
public:
    TMMPRISTrackInfoGrabber(QString bundleID, MPRISPlayerMatch match);
    ~TMMPRISTrackInfoGrabber() override;

    /// The grabber for an application known only by its desktop entry: players naming that entry,
    /// or whose bus name is the entry's last dotted part.
    static std::shared_ptr<TMTrackInfoGrabber> grabberForDesktopEntry(const QString &bundleID);

    void performGrab() override;
    QString description() const override;
    const QString &bundleID() const { return m_bundleID; }
    const MPRISPlayerMatch &match() const { return m_match; }

protected:
    void grabbingWillStart() override;
    void grabbingDidStop() override;

private:
    void grabFromPlayers();
    QByteArray artworkAt(const QString &artURL);

    const QString m_bundleID;
    const MPRISPlayerMatch m_match;
    std::unique_ptr<MPRISPlayers> m_players;
    QString m_lastArtURL;
    QByteArray m_lastArtwork;
};
