#pragma once
/// Calls the peer's remote object interface over one connection. An asynchronous proxy returns
/// at once; its reply block or error handler runs later on the connection's thread. A synchronous
/// proxy returns after the reply block or the error handler has run on the calling thread.

#include "xpc/XPCExportedObject.h"

#include <memory>

class XPCConnection;

class XPCRemoteObjectProxy
{
public:
    XPCRemoteObjectProxy() = default;

    /// Sends the selector with its arguments: a call when the remote interface declares a reply
    /// (give `reply`), a one-way message otherwise. A selector the interface does not declare,
    /// arguments that do not suit it or cannot be sent go to the error handler.
    void invoke(const QString &selector, const QVariantList &arguments = {}, XPCReplyBlock reply = {}) const;

    bool isSynchronous() const { return m_synchronous; }
    const std::shared_ptr<XPCConnection> &connection() const { return m_connection; }

private:
    friend class XPCConnection;
    XPCRemoteObjectProxy(std::shared_ptr<XPCConnection> connection, bool synchronous, XPCErrorHandler handler)
        : m_connection(std::move(connection)), m_synchronous(synchronous), m_errorHandler(std::move(handler)) {}

    std::shared_ptr<XPCConnection> m_connection;
    bool m_synchronous = false;
    XPCErrorHandler m_errorHandler;
};
