#pragma once
/// The connections a listener of the host service has accepted for one unit or one view: set up
/// with the protocols both ways, resumed, kept while they live, and let go when they end. Main
/// thread only.

#include "xpc/XPCConnection.h"

#include <functional>
#include <memory>
#include <vector>

class ZedarezeHostConnections
{
public:
    ZedarezeHostConnections();
    /// Invalidates what is left.
    ~ZedarezeHostConnections();
    ZedarezeHostConnections(const ZedarezeHostConnections &) = delete;
    ZedarezeHostConnections &operator=(const ZedarezeHostConnections &) = delete;

    /// Called from the event loop after a connection has ended and been let go.
    void setEndedHandler(std::function<void()> handler);

    /// Exports `object` under `exported`, calls the peer under `remote`, resumes and keeps the
    /// connection.
    void accept(const std::shared_ptr<XPCConnection> &connection, std::shared_ptr<const XPCInterface> exported,
                std::shared_ptr<XPCExportedObject> object, std::shared_ptr<const XPCInterface> remote);
    /// Invalidates every connection, without the ended handler.
    void invalidateAll();

    bool isEmpty() const;
    std::size_t count() const;
    /// Calls the peer of every connection through its asynchronous proxy; failures go to `failed`.
    void forEachProxy(const std::function<void(const XPCRemoteObjectProxy &)> &call,
                      const XPCErrorHandler &failed) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
