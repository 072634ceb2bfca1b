#pragma once
/// Where connections to an anonymous listener are made. It is a socket to the listener; it
/// travels inside messages as a passed descriptor, and any number of connections can be made from
/// it while the listener lives. A default-made endpoint is empty and connects nowhere.

#include "xpc/UnixPacketSocket.h"

#include <QMetaType>

#include <memory>

class XPCListenerEndpoint
{
public:
    XPCListenerEndpoint() = default;
    /// Takes the descriptor of a socket whose other end a listener watches.
    explicit XPCListenerEndpoint(UniqueFd socket);

    bool isValid() const { return m_socket && m_socket->isValid(); }
    /// The descriptor, still owned by the endpoint (-1 when empty).
    int fileDescriptor() const { return isValid() ? m_socket->get() : -1; }

    /// Two endpoints are equal when they share one descriptor (copies of one endpoint).
    bool operator==(const XPCListenerEndpoint &other) const { return m_socket == other.m_socket; }

private:
    std::shared_ptr<UniqueFd> m_socket;
};

Q_DECLARE_METATYPE(XPCListenerEndpoint)
