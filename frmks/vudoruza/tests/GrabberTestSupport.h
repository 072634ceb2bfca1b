#pragma once
// What the grabber tests share: the log of a grabber's posts, and artwork to give them.

#include "foundation/NotificationCenter.h"
#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/Vudoruza.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <optional>
#include <vector>

/// Every track notification of one grabber, in order (none: the track went away).
struct TrackLog {
    std::vector<std::optional<TMTrackInformation>> posts;
    NotificationObserver observer;

    explicit TrackLog(TMTrackInfoGrabber &grabber)
    {
        observer.observe(TMTrackTitleMonitorTrackInformationNotification, grabber.notificationObject(), [this](const Notification &n) {
            const QVariant v = n.userInfo.value(TMVudoruzaMonitorTrackInformationUserInfoKey);
            posts.push_back(v.isValid() ? std::optional(v.value<TMTrackInformation>()) : std::nullopt);
        });
    }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return testenv::waitUntil([&] { return posts.size() >= count; }, timeout);
    }
    /// Lets the event loop run a while, for posts that must not come.
    void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(300))
    {
        testenv::waitUntil([] { return false; }, duration);
    }
};

/// A small image of one colour, as PNG file bytes.
inline QByteArray pngOf(QColor color, int side = 16)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
