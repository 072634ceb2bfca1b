#include "vudoruza/TMApplicationScriptGrabbers.h"

#include "virirez/FNSystem.h"

#define TM_SCRIPT_GRABBER(Class, bundleID, notification)                                                 \
    Class::Class() : TMAppleScriptTrackInfoGrabber(bundleID) {}                                          \
    std::shared_ptr<Class> Class::init() { return madeWithScript(std::shared_ptr<Class>(new Class())); } \
    QString Class::distributedNotificationName() const { return QStringLiteral(notification); }

TM_SCRIPT_GRABBER(TMiTunesTrackInfoGrabber, FNBundleIDForiTunes(), "com.apple.iTunes.playerInfo")
TM_SCRIPT_GRABBER(TMMusicTrackInfoGrabber, FNBundleIDForMusic(), "com.apple.Music.playerInfo")
TM_SCRIPT_GRABBER(TMVLCTrackInfoGrabber, QStringLiteral("org.videolan.vlc"), "VLCPlayerStateDidChange")
TM_SCRIPT_GRABBER(TMDezovurOdarazarInfoGrabber, QStringLiteral("com.rizudoza.DezovurOdarazar"), "com.rizudoza.DezovurOdarazar.nowPlaying")
