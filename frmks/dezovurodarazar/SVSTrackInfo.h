#pragma once
/// What a sender says is playing: title, artist and album, each possibly missing.

#include <QString>

#include <memory>

class SVSTrackInfo
{
public:
    static std::shared_ptr<SVSTrackInfo> trackInfoWithArtist(const QString &artist, const QString &album, const QString &title);
    SVSTrackInfo() = default;
    SVSTrackInfo(const QString &artist, const QString &album, const QString &title);

    const QString &artist() const { return mArtist; }
    const QString &album() const { return mAlbum; }
    const QString &title() const { return mTitle; }
    void setArtist(const QString &artist) { mArtist = artist; }
    void setAlbum(const QString &album) { mAlbum = album; }
    void setTitle(const QString &title) { mTitle = title; }

    /// "title – artist" when both are there, else whichever is, else empty. The album is not
    /// part of it.
    QString stringValue() const;

    bool operator==(const SVSTrackInfo &other) const = default;

private:
    QString mArtist;
    QString mAlbum;
    QString mTitle;
};
