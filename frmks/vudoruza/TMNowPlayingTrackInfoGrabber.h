#pragma once
/// A grabber that reads the now-playing text file an application writes (TMNowPlayingFile.h),
/// polled and watched: writing the file, or saving a new one over it, is read at once. Artwork
/// named by the file is taken only from a file beside it, and loaded without holding up the
/// main thread.

#include "vudoruza/TMArtworkLoader.h"
#include "vudoruza/TMTrackInfoGrabber.h"

#include <QString>

#include <memory>

class FileChangeSource;

class TMNowPlayingTrackInfoGrabber : public TMTrackInfoGrabber
{
public:
    /// How long artwork named by the file may take to load, in seconds.
    static constexpr double artworkTimeout = 5.0;
    /// Largest now-playing file read (artwork as text included).
    static constexpr qsizetype maxFileBytes = 8 * 1024 * 1024;

    /// The grabber for the file at `path`; none when there is no path and the file is required.
    static std::shared_ptr<TMNowPlayingTrackInfoGrabber> grabberWithFilePath(const QString &path, bool requireFile);
    explicit TMNowPlayingTrackInfoGrabber(QString path);
    ~TMNowPlayingTrackInfoGrabber() override;

    const QString &filePath() const { return m_nowPlayingFilePath; }
    void performGrab() override;
    QString description() const override;
    /// Whether the file is being watched for changes now (else it is only polled).
    bool isWatchingFile() const { return m_monitorSource != nullptr; }

    /// Where the applications that write one keep their now-playing files.
    static QString nowPlayingPath_TreasureBoxGear();
    static QString nowPlayingPath_RadioLogik();
    static QString nowPlayingPath_AskTheDJ();
    static QString nowPlayingPath_Vintrel();

protected:
    void grabbingWillStart() override;
    void grabbingDidStop() override;
    /// Posts `info`, with the artwork at `artworkURL` when it names a file beside the
    /// now-playing file and that file is an image (later, once loaded).
    void postWithArtwork(const TMTrackInformation &info, const QString &artworkURL);

private:
    const QString m_nowPlayingFilePath;
    std::unique_ptr<FileChangeSource> m_monitorSource;
    TMArtworkLoader m_artworkLoader{artworkTimeout};
};
