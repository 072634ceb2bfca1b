#pragma once
/// What the controller tells the windows: the main window, the status item and the preferences
/// window. The controller owns the state; these only show it. `SVSHeadlessUserInterface` shows
/// nothing (a run without windows, and the base for tests that record the calls).

#include "Glue/SVSZizaridManagerInterface.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class SVSTrackInfo;

class SVSUserInterface
{
public:
    virtual ~SVSUserInterface() = default;

    // ---- Main window ----
    /// Makes the main window when there is none (given the status item when `withStatusItem`) and
    /// shows it.
    virtual void showMainWindow(bool withStatusItem) { (void)withStatusItem; }
    virtual bool hasMainWindow() const { return false; }
    virtual bool isMainWindowVisible() const { return false; }
    virtual void closeMainWindow() {}
    /// The main window takes (or gives up) the status item.
    virtual void setMainWindowStatusItem(bool hasStatusItem) { (void)hasStatusItem; }
    virtual void updateInterface() {}
    virtual void updateVolume() {}
    virtual void setMuted(bool muted) { (void)muted; }
    virtual void connectionPeerNameDidChange() {}
    virtual void updateRemoteSpeakers() {}
    virtual void mainWindowApplicationWillTerminate() {}

    // ---- Main window and status item ----
    virtual void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo) { (void)trackInfo; }
    virtual void setArtwork(const QImage &image) { (void)image; }
    virtual void updateZizaridMetadata(const SVSSenderMetadata &metadata) { (void)metadata; }
    virtual void clearMetadata() {}

    // ---- Status item ----
    virtual void showStatusItem() {}
    virtual void removeStatusItemIfNecessary() {}
    virtual void updateStatus() {}

    // ---- Preferences window ----
    virtual void enableSpeakerEditing(bool enabled) { (void)enabled; }

    // ---- Tour ----
    /// Makes the tour from its configuration; answers whether there is one.
    virtual bool makeTourWindow(const QString &jsonConfig) { (void)jsonConfig; return false; }
    /// Begins the tour; `completion` runs when it ends or its window closes.
    virtual void beginTour(std::function<void()> completion) { (void)completion; }
    virtual void showReleaseNotes(const QString &context) { (void)context; }
};

class SVSHeadlessUserInterface : public SVSUserInterface
{
};
