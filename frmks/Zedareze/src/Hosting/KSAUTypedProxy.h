#pragma once
/// The peer's object on a connection, as the protocol the caller expects: none when the
/// connection's remote interface is not that protocol (nor one that adopts all of it). A
/// synchronous proxy writes any failure of its calls to the debug log with the caller's source
/// place, so that a caller can ignore failures and still leave a trace.

#include "xpc/XPCConnection.h"
#include "xpc/XPCInterface.h"
#include "xpc/XPCRemoteObjectProxy.h"

#include <memory>
#include <optional>

std::optional<XPCRemoteObjectProxy> typedProxy(const std::shared_ptr<XPCConnection> &connection,
                                               const XPCInterface &expected, bool synchronous,
                                               const char *file, int line);

#define KSAU_TYPED_PROXY(connection, expected, synchronous) \
    typedProxy((connection), (expected), (synchronous), __FILE__, __LINE__)
