#pragma once
/// The script grabbers of four players that also announce their changes: each runs the script
/// named after its own bundle identifier, and its change notification makes the helper run the
/// script at once instead of at the next poll.

#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"

#include <QObject>
#include <QVariantMap>

#include <optional>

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

/// The receiving application, which posts its notification itself. A user's script for it reads
/// it when there is one; otherwise its own scripting object on the session bus does, asked
/// without waiting (a slow or absent application never holds up the main thread), and only when
/// the application says its track changed, or starts or ends on the bus: never on a timer (each
/// read carries the artwork, and the application announces every change).
class TMDezovurOdarazarInfoGrabber : public TMAppleScriptTrackInfoGrabber
{
public:
    static inline const QString kServiceName = QStringLiteral("com.rizudoza.DezovurOdarazar");
    static inline const QString kObjectPath = QStringLiteral("/com/rizudoza/DezovurOdarazar/application");
    static inline const QString kInterface = QStringLiteral("com.rizudoza.DezovurOdarazar.Application");
    /// How long an answer from the application is waited for, in milliseconds.
    static constexpr int kBusTimeout = 3000;

    /// Always a grabber: the bus is read when the user has no script for the application.
    static std::shared_ptr<TMDezovurOdarazarInfoGrabber> init();
    ~TMDezovurOdarazarInfoGrabber() override;
    QString distributedNotificationName() const override;
    QString description() const override;
    void performGrab() override;
    /// Whether the application's bus object is read (no user's script).
    bool readsApplicationObject() const { return !scriptURL().isValid(); }

    /// The track in the application's properties (isConnected, trackTitle, artist, album and
    /// artwork as image bytes), bounded: none when it receives nothing or names no track.
    static std::optional<TMTrackInformation> trackInfoFromApplicationProperties(const QVariantMap &properties);

protected:
    TMDezovurOdarazarInfoGrabber();
    void grabbingWillStart() override;
    void grabbingDidStop() override;
    void timerDidFire() override;

private:
    /// Owns the question in flight and the watch of the application on the bus; replaced on
    /// stop, so that a late answer is dropped.
    std::unique_ptr<QObject> m_question;
    bool m_asking = false;
    bool m_askAgain = false;
};
