#pragma once
/// The errors of a receiver session: its own domain for the ways a session ends, and POSIX errors
/// that name the system call that failed.

#include "foundation/Error.h"

#include <QString>

inline const QString kSVSConnectionErrorDomain = QStringLiteral("kSVSConnectionErrorDomain");

enum SVSConnectionErrorCode : int {
    /// The session's close signaler was signalled.
    SVSConnectionErrorClosed = 0,
    /// The peer closed the connection.
    SVSConnectionErrorPeerClosed = 1,
    /// A request that could not be read as one.
    SVSConnectionErrorBadRequest = 3,
    /// The audio stream could not be resumed.
    SVSConnectionErrorAudioStreamNotResumed = 4,
};

/// A session error of the domain above.
Error SVSConnectionError(int code);
/// A POSIX error with errno as code, described as "Error during <function>: <text> (<errno>)".
Error SVSPOSIXError(const QString &function, int errorNumber);
