/*
 * Reads a now-playing file and posts the track it describes. The change source and the polls both
 * lead to performGrab(), which parses the file and passes the result to postWithArtwork(); that
 * posts at once or leaves it to the artwork loader to post later. Stopping drops the change source
 * and cancels the loads, so neither outlives the grabbing.
 */
#include "vudoruza/TMNowPlayingTrackInfoGrabber.h"

#include "foundation/FileChangeSource.h"
#include "virirez/FNDesktopEntry.h"
#include "virirez/FNSystem.h"
#include "vudoruza/TMNowPlayingFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

QString applicationSupport(const QString &relative)
{
    return QDir::cleanPath(FNXDGDataHome() + QLatin1Char('/') + relative);
}

} // namespace

std::shared_ptr<TMNowPlayingTrackInfoGrabber> TMNowPlayingTrackInfoGrabber::grabberWithFilePath(const QString &path, bool requireFile)
{
    // Only an empty path is refused, and only with requireFile; a file that does not exist yet
    // still gets its grabber.
    if (path.isEmpty() && requireFile)
        return nullptr;
    return std::make_shared<TMNowPlayingTrackInfoGrabber>(path);
}

TMNowPlayingTrackInfoGrabber::TMNowPlayingTrackInfoGrabber(QString path) : m_nowPlayingFilePath(std::move(path))
{
    m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

TMNowPlayingTrackInfoGrabber::~TMNowPlayingTrackInfoGrabber()
{
    // Stopped here because grabbingDidStop() of this class can no longer be reached once the base
    // destructor runs.
    stopGrabbing();
}

QString TMNowPlayingTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMNowPlayingTrackInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(m_nowPlayingFilePath));
}

QString TMNowPlayingTrackInfoGrabber::nowPlayingPath_TreasureBoxGear()
{
    return QDir::cleanPath(QDir::homePath()
                           + QStringLiteral("/Library/Containers/com.treasurebox.gear/Data/Library/Application Support/Ziriruve/NowPlaying.txt"));
}

QString TMNowPlayingTrackInfoGrabber::nowPlayingPath_RadioLogik()
{
    return applicationSupport(QStringLiteral("Radiologik/NowPlaying.txt"));
}

QString TMNowPlayingTrackInfoGrabber::nowPlayingPath_AskTheDJ()
{
    return applicationSupport(QStringLiteral("com.wildbits.askthedj/NowPlaying"));
}

QString TMNowPlayingTrackInfoGrabber::nowPlayingPath_Vintrel()
{
    const QString first = applicationSupport(QStringLiteral("Vintrel/NowPlaying"));
    // The second path is returned without a check, so there is a result even when neither file
    // exists. The choice is made anew at each call.
    return FNNonDirectoryExistsAtPath(first) ? first : applicationSupport(QStringLiteral("Vintrel 2/NowPlaying"));
}

void TMNowPlayingTrackInfoGrabber::grabbingWillStart()
{
    // The grabber owns the source and the source owns this callback, so a strong reference would
    // keep the grabber alive. weak_from_this() needs the grabber to be held by a shared_ptr
    // already.
    const std::weak_ptr<TMTrackInfoGrabber> weak = weak_from_this();
    m_monitorSource = FileChangeSource::sourceForPath(m_nowPlayingFilePath, [weak] {
        if (const auto grabber = weak.lock(); grabber && grabber->active())
            grabber->performGrab();
    });
}

void TMNowPlayingTrackInfoGrabber::grabbingDidStop()
{
    m_monitorSource.reset();
    m_artworkLoader.cancel();
}

void TMNowPlayingTrackInfoGrabber::performGrab()
{
    // Read in full on this thread, as the file asks; a pipe under its name must not hold it.
    const QByteArray bytes = TMArtworkLoader::readRegularFile(m_nowPlayingFilePath, maxFileBytes);
    // A missing, empty, oversized or irregular file posts nothing, so the track posted before
    // stays. The same goes below for a file without a known entry.
    if (bytes.isEmpty())
        return;
    const TMNowPlayingFileContents contents = TMParseNowPlayingFile(bytes);
    if (contents.entries == 0)
        return;
    postWithArtwork(contents.info, contents.artworkURL);
}

void TMNowPlayingTrackInfoGrabber::postWithArtwork(const TMTrackInformation &info, const QString &artworkURL)
{
    // A newer grab supersedes what an older one still loads.
    m_artworkLoader.cancel();
    const QUrl url(artworkURL);
    // An http address ends here too: the track is posted without fetching it. Artwork embedded in
    // the file is already part of info.
    if (artworkURL.isEmpty() || !url.isLocalFile()) {
        gotNewTrackInformation(info);
        return;
    }
    // Only a file beside the now-playing file: whoever can write that file must not be able to
    // have any other file the user can read sent to the speakers.
    const QFileInfo artwork(url.toLocalFile());
    // Links and ".." are resolved on both sides before comparing. For /m/NowPlaying.txt,
    // /m/cover.png passes, while /m/art/cover.png fails, as does a link in /m that leads to
    // another folder. An artwork file that does not exist resolves to an empty path and is
    // refused.
    const QString folder = QFileInfo(QFileInfo(m_nowPlayingFilePath).absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || QFileInfo(artwork.canonicalFilePath()).absolutePath() != folder || artwork.canonicalFilePath().isEmpty()) {
        gotNewTrackInformation(info);
        return;
    }
    // The resolved path is loaded, the one compared above, not the address as the file wrote it.
    m_artworkLoader.loadArtworkAndPost(QUrl::fromLocalFile(artwork.canonicalFilePath()), info, weak_from_this());
}
