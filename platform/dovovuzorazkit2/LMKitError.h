#pragma once
/// Errors of the audio-graph, device and capture libraries.

#include "foundation/Error.h"

#include <QString>

inline const QString LMKitErrorDomain = QStringLiteral("LMKitErrorDomain");

enum LMKitErrorCode : int {
    /// The sound server cannot be reached.
    LMKitErrorSoundServerUnavailable = 5400,
    /// The device asked for is not there (never was, or went away).
    LMKitErrorDeviceNotFound = 5401,
    /// The sound server ended a stream of ours.
    LMKitErrorStreamFailed = 5402,
    /// A capture node without anything to capture.
    LMKitErrorNoSourceSelected = 5410,
    /// The application to capture cannot be found.
    LMKitErrorSourceNotFound = 5411,
    /// The system does not let us capture.
    LMKitErrorCaptureNotPermitted = 12011,
};

/// An error of LMKitErrorDomain with a description (and a reason, when given).
inline Error LMKitError(int code, const QString &description, const QString &reason = {})
{
    QVariantMap info{{NSLocalizedDescriptionKey, description}};
    if (!reason.isEmpty())
        info.insert(NSLocalizedFailureReasonErrorKey, reason);
    return Error(LMKitErrorDomain, code, info);
}
