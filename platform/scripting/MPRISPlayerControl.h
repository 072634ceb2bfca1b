#pragma once
/// Commands to one media player over MPRIS (`org.mpris.MediaPlayer2.Player`), asked and answered
/// in one blocking call each, with a time-out: for a worker thread that carries out one command at
/// a time, never for a thread that must stay responsive.

#include "foundation/Error.h"
#include "scripting/MPRISPlayers.h"

#include <QDBusConnection>
#include <QString>

class MPRISPlayerControl
{
public:
    /// The players that stand for the application, on `connection`.
    explicit MPRISPlayerControl(MPRISPlayerMatch match, QDBusConnection connection = QDBusConnection::sessionBus());

    const MPRISPlayerMatch &match() const { return m_match; }

    /// The bus name of the first matching player on the bus now (in name order); empty when none.
    QString findPlayer(Error *error = nullptr) const;

    /// Calls a method of the player interface without arguments ("PlayPause", "Pause", "Stop",
    /// "Next", "Previous").
    ErrorOr callPlayerMethod(const QString &method) const;
    /// Moves the play position by `microseconds` (negative: back).
    ErrorOr seek(qint64 microseconds) const;
    /// Back to the start of the current track: `SetPosition` with the track's id.
    ErrorOr restartTrack() const;
    /// Switches the player's "Shuffle" property to the opposite of what it is.
    ErrorOr toggleShuffle() const;

private:
    /// The player's bus name, or an error saying there is none.
    ErrorOr withPlayer(QString *busName) const;
    ErrorOr getPlayerProperty(const QString &busName, const QString &property, QVariant *value) const;

    MPRISPlayerMatch m_match;
    QDBusConnection m_connection;
};

/// The error domain of MPRIS commands: no player (1), the player's own D-Bus error (2), a player
/// that lacks what the command needs (3).
inline const QString MPRISPlayerControlErrorDomain = QStringLiteral("MPRISPlayerControlErrorDomain");
