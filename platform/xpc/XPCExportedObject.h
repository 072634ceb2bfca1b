#pragma once
/// The object a connection delivers the peer's calls to. Calls arrive on the connection's thread
/// with arguments already checked against the exported interface.

#include "foundation/Error.h"

#include <QString>
#include <QVariantList>

#include <functional>

/// Answers a call with its reply values; callable once, from any thread.
using XPCReplyBlock = std::function<void(const QVariantList &values)>;
/// Told why a call to the peer failed (interrupted, invalid, timed out, refused, undecodable).
using XPCErrorHandler = std::function<void(const Error &error)>;

class XPCExportedObject
{
public:
    virtual ~XPCExportedObject() = default;
    /// Whether the object implements the selector (optional methods of a protocol); a call of
    /// one it does not implement is refused like an unknown selector.
    virtual bool respondsToSelector(const QString &selector) const { return true; }
    /// `reply` is empty for a one-way message.
    virtual void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) = 0;
};
