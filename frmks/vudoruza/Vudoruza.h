#pragma once
/// What the track-information framework exports besides its classes: the notification a grabber
/// posts, its user-info key, the error domain and the framework's debug channel.

#include "virirez/FNDebugger.h"

#include <QByteArray>
#include <QString>

#include <memory>

/// Posted by a grabber (object: the grabber as a `TMTrackInfoGrabber *`) when what its
/// application plays changes; the user info holds the new `TMTrackInformation` under
/// TMVudoruzaMonitorTrackInformationUserInfoKey, or nothing once the track is gone.
inline const QString TMTrackTitleMonitorTrackInformationNotification =
    QStringLiteral("TMTrackTitleMonitorTrackInformationNotification");
inline const QString TMVudoruzaMonitorTrackInformationUserInfoKey =
    QStringLiteral("TMVudoruzaMonitorTrackInformationUserInfoKey");
inline const QString TMVudoruzaErrorDomain = QStringLiteral("com.rizudoza.Vudoruza.ErrorDomain");

/// The channel every debug line of the framework goes to.
inline const QString TMVudoruzaDebugChannel = QStringLiteral("Vudoruza");
std::shared_ptr<FNDebugLogger> TMDebugLogger();

/// Whether two optional values are the same: both absent (null), or both present and equal. An
/// empty value is present, and differs from an absent one.
bool TMSameValue(const QString &a, const QString &b);
bool TMSameValue(const QByteArray &a, const QByteArray &b);
