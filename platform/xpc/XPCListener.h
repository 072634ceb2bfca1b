#pragma once
/// An anonymous listener: it has no name, only its endpoint, which is handed to a peer inside a
/// message. A peer connects by sending, over the endpoint, a one-way frame with the selector
/// "$connect", an empty argument array, and exactly one descriptor: its end of a new
/// SOCK_SEQPACKET socket pair. Each such socket becomes a connection offered to the delegate, on
/// the thread that resumed the listener, unless its maker runs as a user the listener does not
/// accept (this process's user by default): that one is closed and logged.

#include "xpc/XPCConnection.h"
#include "xpc/XPCListenerEndpoint.h"

#include <memory>

class XPCListener;

class XPCListenerDelegate
{
public:
    virtual ~XPCListenerDelegate() = default;
    /// Sets the new connection up and resumes it, and answers true; false invalidates it.
    virtual bool shouldAcceptNewConnection(XPCListener &listener, std::shared_ptr<XPCConnection> connection) = 0;
};

class XPCListenerPrivate;

class XPCListener : public std::enable_shared_from_this<XPCListener>
{
public:
    static std::shared_ptr<XPCListener> anonymousListener();
    ~XPCListener();

    /// Not retained: the delegate must outlive the listener or be cleared first.
    void setDelegate(XPCListenerDelegate *delegate);
    void setExpectedPeerUID(uid_t uid);

    XPCListenerEndpoint endpoint() const;

    void resume();
    void suspend();
    /// No more connections are made; the endpoint's copies elsewhere then reach nothing.
    void invalidate();

private:
    XPCListener();
    std::unique_ptr<XPCListenerPrivate> d;
};
