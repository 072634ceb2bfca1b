#pragma once
// What the grabber tests share: the log of a grabber's posts, artwork to give them, and a tagged
// tone file for real players to play.

#include "foundation/NotificationCenter.h"
#include "vudoruza/TMTrackInfoGrabber.h"
#include "vudoruza/Vudoruza.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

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

/// A FLAC file of a sine tone with the tags a player reports (made by sox); empty when sox failed
/// (the test has then failed too).
inline QString taggedToneFile(const QString &title, const QString &artist, const QString &album, int seconds)
{
    const QString folder = testenv::tempDir();
    const QString file = folder + QStringLiteral("/tagged.flac");
    const QString comments = folder + QStringLiteral("/comments.txt");
    QFile c(comments);
    EXPECT_TRUE(c.open(QIODevice::WriteOnly));
    c.write(QStringLiteral("TITLE=%1\nARTIST=%2\nALBUM=%3\n").arg(title, artist, album).toUtf8());
    c.close();
    const auto made = testenv::run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"),
                                                           QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("--comment-file"),
                                                           comments, file, QStringLiteral("synth"), QString::number(seconds),
                                                           QStringLiteral("sine"), QStringLiteral("440")});
    EXPECT_EQ(made.exitCode, 0) << made.err.constData();
    return made.exitCode == 0 ? file : QString();
}
