#pragma once
/// The base of every grabber: reads one application's current track (subclasses do, in
/// `performGrab`) every polling interval and whenever the application says it changed, keeps the
/// last information and posts TMTrackTitleMonitorTrackInformationNotification only when it
/// changes. Lives on the thread that starts it (the main thread); subclasses that work elsewhere
/// hand their results back to it before `gotNewTrackInformation`.
///
/// Grabbers are made as shared pointers (the factory does): the polling timer holds a grabber
/// weakly, so a grabber that is let go stops.

#include "foundation/Error.h"
#include "scripting/DistributedNotificationCenter.h"
#include "vudoruza/TMTrackInformation.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class Timer;

class TMTrackInfoGrabber : public std::enable_shared_from_this<TMTrackInfoGrabber>
{
public:
    TMTrackInfoGrabber() = default;
    virtual ~TMTrackInfoGrabber();
    TMTrackInfoGrabber(const TMTrackInfoGrabber &) = delete;
    TMTrackInfoGrabber &operator=(const TMTrackInfoGrabber &) = delete;

    /// Seconds between grabs; 10 at creation. Changed only while inactive, and above 0.
    double pollingRate() const { return m_timerRate; }
    void setPollingRate(double rate);

    /// Starts polling (and grabs once at once); the base never fails. Nothing when active.
    std::optional<Error> startGrabbing();
    /// Stops polling and forgets the last information. Nothing when inactive.
    void stopGrabbing();
    bool active() const { return m_active; }
    std::optional<TMTrackInformation> lastTrackInformation() const { return m_lastInfo; }

    /// Reads the application; empty in the base.
    virtual void performGrab() {}
    /// What a grab found (none: nothing plays). Posts only when it differs from the last posted.
    void gotNewTrackInformation(const std::optional<TMTrackInformation> &info);

    /// The application's own change signal, if it has one; none in the base.
    virtual QString distributedNotificationName() const { return {}; }
    /// The application's own notification arrived, with what it carried (empty: nothing); grabs
    /// in the base. Any program can send it.
    virtual void distributedNotification(const QVariantMap &userInfo);
    virtual QString trackInfoNotificationName() const { return {}; }
    virtual QString description() const;

    /// The object the notification carries.
    void *notificationObject() { return static_cast<TMTrackInfoGrabber *>(this); }

protected:
    /// Called when grabbing starts and stops, for subclasses that follow their application by
    /// other means than polling (before the first grab and after the last).
    virtual void grabbingWillStart() {}
    virtual void grabbingDidStop() {}
    /// Every polling interval while active: grabs.
    virtual void timerDidFire();

    QString m_uuid; ///< made by subclasses that need one

private:
    std::optional<TMTrackInformation> m_lastInfo;
    bool m_active = false;
    std::shared_ptr<Timer> m_timer;
    std::unique_ptr<DistributedNotificationObserver> m_distributedObservation;
    double m_timerRate = 10.0;
};
