// An endpoint of an anonymous listener.

#include "xpc/XPCListenerEndpoint.h"

XPCListenerEndpoint::XPCListenerEndpoint(UniqueFd socket)
    : m_socket(std::make_shared<UniqueFd>(std::move(socket)))
{
}
