/*
 * Holds the state of one sender as plain values that are set from outside and read back. Setters
 * raise no notice, so whoever changes a value also has to tell those who show it. The connection
 * gives the source its identity, and name and connected state are asked of it at each call, not
 * stored. Remote control rests on two values set separately, the sender's permission and the
 * capability bits, and is available only when both are there.
 */
#pragma once
/// One sender as the source manager shows it: its remote-control connection, what it plays (from
/// the connection's TXT record at first, then from its metadata replies), its images, and what
/// remote control it offers. Two sources are the same when their connections are.

#include "dezovurodarazar/SVSTrackInfo.h"
#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"

#include <QImage>
#include <QString>

#include <memory>

class SVSSource
{
public:
    // Bits of one mask: a sender that offers both ways has 2 | 4 = 6.
    enum Capability : quint32 {
        kCapabilityRemoteControlOverDACP = 2,
        kCapabilityRemoteControlOverCWR = 4,
    };

    explicit SVSSource(std::shared_ptr<SVSDodovevazuRemoteConnectionClient> connection);

    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection() const { return mConnection; }
    quint32 capabilities() const { return mCapabilities; }
    void setCapabilities(quint32 capabilities) { mCapabilities = capabilities; }
    // May be null: a metadata reply that reports no track clears it.
    const std::shared_ptr<SVSTrackInfo> &trackInfo() const { return mTrackInfo; }
    void setTrackInfo(std::shared_ptr<SVSTrackInfo> trackInfo) { mTrackInfo = std::move(trackInfo); }
    const QString &appName() const { return mAppName; }
    void setAppName(const QString &name) { mAppName = name; }
    const QString &appBundleID() const { return mAppBundleID; }
    void setAppBundleID(const QString &bundleID) { mAppBundleID = bundleID; }
    const QString &machineModel() const { return mMachineModel; }
    void setMachineModel(const QString &model) { mMachineModel = model; }
    const QImage &appIcon() const { return mAppIcon; }
    void setAppIcon(const QImage &image) { mAppIcon = image; }
    const QImage &smallMachineIcon() const { return mSmallMachineIcon; }
    void setSmallMachineIcon(const QImage &image) { mSmallMachineIcon = image; }
    const QImage &machineIconAndScreenshot() const { return mMachineIconAndScreenshot; }
    void setMachineIconAndScreenshot(const QImage &image) { mMachineIconAndScreenshot = image; }
    const QImage &albumArt() const { return mAlbumArt; }
    void setAlbumArt(const QImage &image) { mAlbumArt = image; }
    bool supportsRemoteControl() const { return mSupportsRemoteControl; }
    void setSupportsRemoteControl(bool supports) { mSupportsRemoteControl = supports; }
    bool authenticated() const { return mAuthenticated; }
    void setAuthenticated(bool authenticated) { mAuthenticated = authenticated; }
    bool reverseConnectEnabled() const { return mReverseConnectEnabled; }
    void setReverseConnectEnabled(bool enabled) { mReverseConnectEnabled = enabled; }

    /// The sender allows remote control and offers it some way.
    bool isRemoteControlAvailable() const { return mSupportsRemoteControl && mCapabilities != 0; }
    // All the bits asked for have to be set: with only 2 set, asking for 6 gives 2 & 6 = 2 and so
    // false. Asking for 0 is true.
    bool hasCapabilities(quint32 capabilities) const { return (mCapabilities & capabilities) == capabilities; }
    bool supportsRemoteControlOverDACP() const { return hasCapabilities(kCapabilityRemoteControlOverDACP); }
    bool supportsRemoteControlOverCWR() const { return hasCapabilities(kCapabilityRemoteControlOverCWR); }
    bool isConnected() const { return mConnection->isConnected(); }
    QString name() const { return mConnection->name(); }

    // Compares the connection objects by address, so two separate connections to one sender make
    // two different sources; hash follows the same rule.
    bool isEqualToSource(const SVSSource &other) const { return mConnection == other.mConnection; }
    bool operator==(const SVSSource &other) const { return isEqualToSource(other); }
    size_t hash() const { return std::hash<const void *>()(mConnection.get()); }
    QString description() const;

private:
    std::shared_ptr<SVSDodovevazuRemoteConnectionClient> mConnection;
    // Stays 0 until the sender's capabilities are set, which keeps isRemoteControlAvailable false
    // even if permission arrives first.
    quint32 mCapabilities = 0;
    std::shared_ptr<SVSTrackInfo> mTrackInfo;
    QString mAppName;
    QString mAppBundleID;
    QString mMachineModel;
    QImage mAppIcon;
    QImage mSmallMachineIcon;
    // While this is null, each metadata refresh by the source manager also asks for a large
    // machine icon to fill it.
    QImage mMachineIconAndScreenshot;
    QImage mAlbumArt;
    bool mSupportsRemoteControl = false;
    bool mAuthenticated = false;
    bool mReverseConnectEnabled = false;
};
