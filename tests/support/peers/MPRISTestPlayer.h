#pragma once
// A media player on the test environment's session bus that publishes over MPRIS whatever track
// the test gives it (tests/support/peers/mpris_test_player.py), and mpv with its MPRIS plugin as
// an independent player. Both are processes of the test, ended by their objects.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace peers {

class MPRISTestPlayer
{
public:
    /// Owns "org.mpris.MediaPlayer2.<name>" and names `desktopEntry`; returns once it owns the
    /// name (check `isReady`).
    MPRISTestPlayer(const QString &name, const QString &desktopEntry);
    ~MPRISTestPlayer();
    bool isReady() const { return m_ready; }
    /// Publishes the track ({"title", "artist": [..], "album", "length" µs, "artUrl"}; empty: no
    /// track); returns once the player has sent the change.
    bool setTrack(const QJsonObject &track);
    /// Ends the player (its bus name goes with it).
    void quit();

private:
    bool waitForLine(const QByteArray &line);
    QProcess m_process;
    bool m_ready = false;
};

/// How mpv plays: its files, and where its sound goes.
struct MPVOptions
{
    /// Played in order; one file repeats, several repeat as a playlist.
    QStringList files;
    /// Off: no audio output at all; on: to the sound server's default sink (as a program whose
    /// sound is captured), under this desktop entry's name.
    bool playsAudio = false;
};

/// mpv with no video output and its MPRIS plugin loaded.
class MPVPlayer
{
public:
    /// Playing `file` in a loop with no audio output.
    explicit MPVPlayer(const QString &file);
    explicit MPVPlayer(const MPVOptions &options);
    ~MPVPlayer();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    void quit();

private:
    QProcess m_process;
};

} // namespace peers
