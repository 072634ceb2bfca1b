#pragma once
/// MegaSeg: everything comes with its "com.fidelitymedia.MegaSeg.nowPlaying" notification, the
/// artwork as an address loaded without holding up the main thread. Polling finds nothing.

#include "vudoruza/TMArtworkLoader.h"
#include "vudoruza/TMTrackInfoGrabber.h"

class TMMegaSegTrackInfoGrabber : public TMTrackInfoGrabber
{
public:
    /// How long the artwork may take to load, in seconds.
    static constexpr double artworkTimeout = 5.0;

    /// The identifier is not kept: every MegaSeg says the same.
    explicit TMMegaSegTrackInfoGrabber(const QString &bundleId = QString());
    ~TMMegaSegTrackInfoGrabber() override;

    QString distributedNotificationName() const override { return QStringLiteral("com.fidelitymedia.MegaSeg.nowPlaying"); }
    void distributedNotification(const QVariantMap &userInfo) override;
    void performGrab() override {}
    QString description() const override;

protected:
    void grabbingDidStop() override;

private:
    TMArtworkLoader m_artworkLoader{artworkTimeout};
};
