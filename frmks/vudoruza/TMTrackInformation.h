#pragma once
/// What another application plays: the track's name, artist, album, length and artwork. A null
/// string or byte array is "none".

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cstdint>

class TMTrackInformation
{
public:
    /// Longest text kept from another program, in characters.
    static constexpr qsizetype maxTextLength = 1024;
    /// Largest artwork kept from another program (image file bytes).
    static constexpr qsizetype maxArtworkBytes = 4 * 1024 * 1024;

    QString album() const { return m_album; }
    void setAlbum(const QString &album) { m_album = album; }
    QString artist() const { return m_artist; }
    void setArtist(const QString &artist) { m_artist = artist; }
    /// The image file's bytes.
    QByteArray artwork() const { return m_artwork; }
    void setArtwork(const QByteArray &artwork) { m_artwork = artwork; }
    /// Seconds.
    int32_t length() const { return m_length; }
    void setLength(int32_t length) { m_length = length; }
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }

    /// Same length, and name, album, artist and artwork each both none or equal.
    bool isEqualToTrackInformation(const TMTrackInformation &trackInfo) const;
    QString description() const;

    /// This information made safe to hand on: every text cut to `maxTextLength` characters with
    /// control characters made spaces, and artwork dropped when it is larger than
    /// `maxArtworkBytes` or does not decode as an image. Another program wrote it.
    TMTrackInformation bounded() const;
    /// Whether image file bytes from another program may be artwork: no larger than
    /// `maxArtworkBytes`, and decoding as an image of a sensible size. Any thread.
    static bool isUsableArtwork(const QByteArray &artwork);

private:
    QString m_album;
    QString m_artist;
    QByteArray m_artwork;
    int32_t m_length = 0;
    QString m_name;
};

Q_DECLARE_METATYPE(TMTrackInformation)
