/*
 * Runs the polling life cycle that grabbers share and filters their results. startGrabbing lets
 * the subclass prepare, then observes the application's notification and starts a repeating timer;
 * by default both lead to performGrab, whose findings come back through gotNewTrackInformation.
 * That method compares them with m_lastInfo and posts only a change. The polling rate has to be
 * set before starting.
 */
#include "vudoruza/TMTrackInfoGrabber.h"

#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Timer.h"
#include "vudoruza/Vudoruza.h"

#include "virirez/FNDebugCenter.h"

TMTrackInfoGrabber::~TMTrackInfoGrabber()
{
    // Subclasses stop their own watching in their destructors; here only the base's part is left.
    if (m_timer)
        m_timer->invalidate();
}

void TMTrackInfoGrabber::setPollingRate(double rate)
{
    FN_ASSERT(rate > 0.0, "rate > 0.0");
    FN_ASSERT(!m_active, "Only call when inactive");
    m_timerRate = rate;
}

QString TMTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMTrackInfoGrabber: %p>", static_cast<const void *>(this));
}

std::optional<Error> TMTrackInfoGrabber::startGrabbing()
{
    if (m_active)
        return std::nullopt;
    FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: Activating...", qUtf8Printable(description()));
    // Set before grabbingWillStart and the first grab, since callbacks they set up may test
    // active() before using a result.
    m_active = true;
    grabbingWillStart();
    if (const QString name = distributedNotificationName(); !name.isEmpty()) {
        const std::weak_ptr<TMTrackInfoGrabber> weak = weak_from_this();
        m_distributedObservation = std::make_unique<DistributedNotificationObserver>(name, [weak](const QString &, const QVariantMap &userInfo) {
            if (const auto grabber = weak.lock(); grabber && grabber->active())
                grabber->distributedNotification(userInfo);
        });
    }
    if (m_timerRate > 0) {
        const std::weak_ptr<TMTrackInfoGrabber> weak = weak_from_this();
        FN_ASSERT(!weak.expired(), "grabbers are made as shared pointers");
        // The weak pointer lets the grabber be destroyed while the timer runs; a firing that finds
        // it gone ends the timer.
        m_timer = Timer::scheduledTimer(m_timerRate, true, [weak](Timer &timer) {
            if (const auto grabber = weak.lock())
                grabber->timerDidFire();
            else
                timer.invalidate();
        });
        performGrab();
    }
    return std::nullopt;
}

void TMTrackInfoGrabber::stopGrabbing()
{
    if (!m_active)
        return;
    FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: Dectivating.", qUtf8Printable(description()));
    // Cleared first, so that callbacks testing active() drop late results while the rest is taken
    // down.
    m_active = false;
    m_distributedObservation.reset();
    grabbingDidStop();
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // Without this, a restart on the same track would compare equal and post nothing.
    m_lastInfo.reset();
}

void TMTrackInfoGrabber::distributedNotification(const QVariantMap &)
{
    performGrab();
}

void TMTrackInfoGrabber::timerDidFire()
{
    performGrab();
}

// The sequence A, A, none, none posts twice: once for A and once, without user info, for none.
// m_lastInfo changes before each post, so an observer that asks lastTrackInformation sees the new
// state.
void TMTrackInfoGrabber::gotNewTrackInformation(const std::optional<TMTrackInformation> &info)
{
    if (info) {
        if (m_lastInfo && m_lastInfo->isEqualToTrackInformation(*info))
            return;
        m_lastInfo = info;
        NotificationCenter::defaultCenter().postNotification(TMTrackTitleMonitorTrackInformationNotification, notificationObject(),
                                                             {{TMVudoruzaMonitorTrackInformationUserInfoKey, QVariant::fromValue(*info)}});
    } else {
        if (!m_lastInfo)
            return;
        m_lastInfo.reset();
        NotificationCenter::defaultCenter().postNotification(TMTrackTitleMonitorTrackInformationNotification, notificationObject());
    }
}
