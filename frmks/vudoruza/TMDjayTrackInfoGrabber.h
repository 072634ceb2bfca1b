#pragma once
/// The djay applications: their now-playing file (by application, below) watched and polled, and
/// their "net.algoriddim.djay.nowPlaying" notification, whose user info is the track itself.

#include "vudoruza/TMNowPlayingTrackInfoGrabber.h"

class TMDjayTrackInfoGrabber : public TMNowPlayingTrackInfoGrabber
{
public:
    explicit TMDjayTrackInfoGrabber(QString bundleId);

    /// The now-playing file of the djay application with this identifier.
    static QString nowPlayingPathForBundleId(const QString &bundleId);

    const QString &bundleId() const { return m_bundleId; }
    QString distributedNotificationName() const override { return QStringLiteral("net.algoriddim.djay.nowPlaying"); }
    void distributedNotification(const QVariantMap &userInfo) override;
    QString description() const override;

private:
    const QString m_bundleId;
};
