#pragma once
/// The script grabbers of four players that also announce their changes: each runs the script
/// named after its own bundle identifier, and its change notification makes the helper run the
/// script at once instead of at the next poll.

#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"

class TMiTunesTrackInfoGrabber : public TMAppleScriptTrackInfoGrabber
{
public:
    /// None when the player's script is missing.
    static std::shared_ptr<TMiTunesTrackInfoGrabber> init();
    QString distributedNotificationName() const override;

protected:
    TMiTunesTrackInfoGrabber();
};

class TMMusicTrackInfoGrabber : public TMAppleScriptTrackInfoGrabber
{
public:
    static std::shared_ptr<TMMusicTrackInfoGrabber> init();
    QString distributedNotificationName() const override;

protected:
    TMMusicTrackInfoGrabber();
};

class TMVLCTrackInfoGrabber : public TMAppleScriptTrackInfoGrabber
{
public:
    static std::shared_ptr<TMVLCTrackInfoGrabber> init();
    QString distributedNotificationName() const override;

protected:
    TMVLCTrackInfoGrabber();
};

/// The receiving application, which posts its notification itself.
class TMDezovurOdarazarInfoGrabber : public TMAppleScriptTrackInfoGrabber
{
public:
    static std::shared_ptr<TMDezovurOdarazarInfoGrabber> init();
    QString distributedNotificationName() const override;

protected:
    TMDezovurOdarazarInfoGrabber();
};
