#pragma once
/// The Castvale vocabulary shared by the node, the session and the stream server: the badge and
/// metadata keys, the receiver application's namespace and id, the clock-sync interval and the
/// notifications of the receiver's stream connection and of the session.

#include <QString>

inline const QString CXCastvaleBadgeIcon = QStringLiteral("icon");
inline const QString CXCastvaleBadgeLabel = QStringLiteral("label");
inline const QString CXCastvaleMetadataTitle = QStringLiteral("title");
inline const QString CXCastvaleMetadataArtist = QStringLiteral("artist");
inline const QString CXCastvaleMetadataAlbum = QStringLiteral("album");
inline const QString CXCastvaleMetadataArtwork = QStringLiteral("artwork");

inline const QString CXCastvale_Namespace = QStringLiteral("urn:x-cast:com.rizudoza.Castvale");
/// The receiver application registered for the stream; "CXCastvale_AppID_Override" (user default,
/// then environment) names another.
inline const QString CXCastvale_AppID = QStringLiteral("5C3F0A9E");
inline const QString CXCastvale_AppIDOverrideKey = QStringLiteral("CXCastvale_AppID_Override");

/// Seconds between TIMESTAMP requests while the receiver's clock is being built.
inline constexpr double CXTimestampInterval = 0.25;

/// Posted on the main thread, object the device, user info {"device"}.
inline const QString CXCastvaleReceiverDidConnectNotification = QStringLiteral("CXCastvaleReceiverDidConnectNotification");
inline const QString CXCastvaleReceiverDidCloseNotification = QStringLiteral("CXCastvaleReceiverDidCloseNotification");
/// Posted on the main thread, object the device: {"device"}, and "error" or "displaySupported".
inline const QString CXCastvaleDeviceDidOpenConnectionNotification = QStringLiteral("CXCastvaleDeviceDidOpenConnectionNotification");
inline const QString CXCastvaleDeviceDidCloseConnectionNotification = QStringLiteral("CXCastvaleDeviceDidCloseConnectionNotification");
inline const QString CXCastvaleDeviceDidStartCastingNotification = QStringLiteral("CXCastvaleDeviceDidStartCastingNotification");
inline const QString CXCastvaleDeviceDidStopCastingNotification = QStringLiteral("CXCastvaleDeviceDidStopCastingNotification");
