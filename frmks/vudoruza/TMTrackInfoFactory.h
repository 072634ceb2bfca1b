#pragma once
/// Finds out how an application's track can be read and makes the grabber for it. Applications
/// are named by their identifier (on this system, the desktop-entry id). The table maps keys to
/// sources; a key that ends in ".*" or contains escapes is meant as a pattern, and every key is
/// also tried as an end-anchored, case-insensitive pattern when no key equals the identifier.
/// An application the table does not know is read by a user's own script when one is in an
/// external scripts folder, else over MPRIS when it is installed (it has a desktop entry).

#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/TMTrackInfoSource.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

class TMTrackInfoFactory
{
public:
    TMTrackInfoFactory();

    /// The grabber for the application; none when it cannot be read.
    std::shared_ptr<TMTrackInfoGrabber> grabberForBundleId(const QString &bundleID) const;
    /// The grabber for a now-playing file (a file URL); none when it cannot be read.
    std::shared_ptr<TMTrackInfoGrabber> grabberForNowPlayingFileAtPath(const QUrl &url) const;
    /// Whether the application has a source with every asked capability bit, and a grabber can be
    /// made for it.
    bool supportsBundleId(const QString &bundleID, uint64_t capability) const;

    /// The source for the identifier: the exact key, else the first key that matches as a
    /// pattern; none otherwise.
    std::shared_ptr<TMTrackInfoSource> sourceForBundleId(const QString &bundleID) const;
    std::shared_ptr<TMTrackInfoGrabber> grabberForSource(const TMTrackInfoSource &source, const QString &bundleID) const;

    /// The table, in the order patterns are tried.
    const std::vector<std::pair<QString, std::shared_ptr<TMTrackInfoSource>>> &trackProviders() const { return m_trackProviders; }

private:
    std::vector<std::pair<QString, std::shared_ptr<TMTrackInfoSource>>> m_trackProviders;
};
