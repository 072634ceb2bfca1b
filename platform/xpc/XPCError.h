#pragma once
/// Every error the connection layer gives, in one place: the domain is the platform's Cocoa
/// domain and the codes sit in its range for connections and coders, so callers that compare
/// against the platform's values keep working.

#include "foundation/Error.h"

// Codes the platform itself defines.
inline constexpr qint64 NSXPCConnectionInterrupted = 4097;
inline constexpr qint64 NSXPCConnectionInvalid = 4099;
inline constexpr qint64 NSXPCConnectionReplyInvalid = 4101;
inline constexpr qint64 NSCoderReadCorruptError = 4864;
inline constexpr qint64 NSCoderValueNotFoundError = 4865;

// Codes of our own transport, in the connection range after the platform's.
/// A synchronous call got no reply within its time-out.
inline constexpr qint64 XPCConnectionTimedOutError = 4110;
/// A frame that does not follow the wire format (short, wrong length, unknown kind, too large).
inline constexpr qint64 XPCConnectionBadFrameError = 4111;
/// A call of a selector that the receiving interface does not declare or the object does not answer.
inline constexpr qint64 XPCConnectionUnknownSelectorError = 4112;
/// The peer runs as a user this connection was not told to accept.
inline constexpr qint64 XPCConnectionPeerNotAllowedError = 4113;

/// "connection interrupted" and the like: an error of NSCocoaErrorDomain with a description.
Error XPCError(qint64 code, const QString &description);
