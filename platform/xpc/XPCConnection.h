#pragma once
/// A connection to a peer process over a Unix-domain SOCK_SEQPACKET socket (see XPCFrame for the
/// wire format). It belongs to the thread that resumes it: incoming calls, replies of
/// asynchronous calls, and the interruption and invalidation handlers all run there, from its Qt
/// event loop. A synchronous call instead waits on the calling thread for its own reply, with a
/// time-out, while everything else that arrives meanwhile is kept for the connection's thread.
///
/// The peer's process and user come from the socket (SO_PEERCRED); a connection accepts only a
/// peer of the expected user (this process's by default) and is invalidated at resume otherwise.
/// When the peer closes or the socket fails, the interruption handler runs and every pending call
/// fails with NSXPCConnectionInterrupted. `invalidate` runs the invalidation handler once and fails
/// pending calls with NSXPCConnectionInvalid.

#include "xpc/UnixPacketSocket.h"
#include "xpc/XPCExportedObject.h"
#include "xpc/XPCInterface.h"
#include "xpc/XPCListenerEndpoint.h"
#include "xpc/XPCRemoteObjectProxy.h"

#include <chrono>
#include <functional>
#include <memory>

class XPCConnectionPrivate;

class XPCConnection : public std::enable_shared_from_this<XPCConnection>
{
public:
    /// A connection over one end of a connected SOCK_SEQPACKET socket (a socket pair, or one a
    /// listener was handed).
    static std::shared_ptr<XPCConnection> connectionWithSocket(UniqueFd socket);
    /// A new connection to the listener behind the endpoint; a connection that could not reach it
    /// is invalid from the start (its calls fail with NSXPCConnectionInvalid).
    static std::shared_ptr<XPCConnection> connectionWithListenerEndpoint(const XPCListenerEndpoint &endpoint);

    ~XPCConnection();
    XPCConnection(const XPCConnection &) = delete;
    XPCConnection &operator=(const XPCConnection &) = delete;

    void setExportedInterface(std::shared_ptr<const XPCInterface> interface);
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    void setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface);
    std::shared_ptr<const XPCInterface> remoteObjectInterface() const;

    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    /// The only user accepted as the peer. Default: this process's user.
    void setExpectedPeerUID(uid_t uid);
    /// How long a synchronous call waits for its reply (default 30 s).
    void setSynchronousTimeout(std::chrono::milliseconds timeout);

    /// Starts delivering on the calling thread, which becomes the connection's thread.
    void resume();
    /// Holds incoming messages back until the next resume.
    void suspend();
    void invalidate();

    /// The peer as the kernel recorded it (0 when unknown).
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;

    /// Proxies for calling the peer's remote object interface.
    XPCRemoteObjectProxy remoteObjectProxy();
    XPCRemoteObjectProxy remoteObjectProxyWithErrorHandler(XPCErrorHandler handler);
    XPCRemoteObjectProxy synchronousRemoteObjectProxyWithErrorHandler(XPCErrorHandler handler);

private:
    friend class XPCRemoteObjectProxy;
    friend class XPCConnectionPrivate;
    explicit XPCConnection(UniqueFd socket);
    void send(bool synchronous, const QString &selector, const QVariantList &arguments, XPCReplyBlock reply,
              const XPCErrorHandler &errorHandler);

    std::unique_ptr<XPCConnectionPrivate> d;
};
