// Accepted connections of a unit or a view of the host service.

#include "HostService/ZedarezeHostConnections.h"

#include <QTimer>

// Accepted connections sit in a shared State until they end or the owner invalidates them. An
// interruption or invalidation posts a zero timer, which finds the connection by address, drops it
// and calls the ended handler. The timer holds the State weakly, so one that fires after the owner
// is gone does nothing.
struct ZedarezeHostConnections::State
{
    std::vector<std::shared_ptr<XPCConnection>> connections;
    std::function<void()> ended;
};

namespace {

// Whoever else still holds the connection can then end it without a report coming back here.
void forget(XPCConnection &connection)
{
    connection.setInvalidationHandler({});
    connection.setInterruptionHandler({});
}

} // namespace

ZedarezeHostConnections::ZedarezeHostConnections() : m_state(std::make_shared<State>())
{
}

ZedarezeHostConnections::~ZedarezeHostConnections()
{
    invalidateAll();
}

void ZedarezeHostConnections::setEndedHandler(std::function<void()> handler)
{
    m_state->ended = std::move(handler);
}

void ZedarezeHostConnections::accept(const std::shared_ptr<XPCConnection> &connection,
                                     std::shared_ptr<const XPCInterface> exported, std::shared_ptr<XPCExportedObject> object,
                                     std::shared_ptr<const XPCInterface> remote)
{
    connection->setExportedInterface(std::move(exported));
    connection->setExportedObject(std::move(object));
    connection->setRemoteObjectInterface(std::move(remote));
    std::weak_ptr<State> weak = m_state;
    // Used for comparison only. A shared pointer captured in the connection's own handlers would
    // keep the connection alive through itself.
    XPCConnection *raw = connection.get();
    const auto ended = [weak, raw] {
        // The handler runs inside the connection's own event: it is let go after that.
        QTimer::singleShot(0, [weak, raw] {
            const auto state = weak.lock();
            if (!state)
                return;
            auto &list = state->connections;
            const auto found = std::find_if(list.begin(), list.end(), [raw](const auto &c) { return c.get() == raw; });
            // Both handlers may have posted, or invalidateAll() may have emptied the list
            // meanwhile; the later timer finds nothing, so the end is reported once.
            if (found == list.end())
                return;
            forget(**found);
            list.erase(found);
            // Called after the erase, so isEmpty() and count() already leave this connection out.
            // The locked state keeps the handler alive even if it destroys the owner.
            if (state->ended)
                state->ended();
        });
    };
    connection->setInterruptionHandler(ended);
    connection->setInvalidationHandler(ended);
    m_state->connections.push_back(connection);
    // Last, so that the handlers and the list entry are in place before the connection can deliver
    // or end.
    connection->resume();
}

void ZedarezeHostConnections::invalidateAll()
{
    // The list is emptied before the first invalidate(), so nothing that call sets off can disturb
    // the loop.
    for (const std::shared_ptr<XPCConnection> &connection : std::exchange(m_state->connections, {})) {
        forget(*connection);
        connection->invalidate();
    }
}

bool ZedarezeHostConnections::isEmpty() const
{
    return m_state->connections.empty();
}

std::size_t ZedarezeHostConnections::count() const
{
    return m_state->connections.size();
}

void ZedarezeHostConnections::forEachProxy(const std::function<void(const XPCRemoteObjectProxy &)> &call,
                                           const XPCErrorHandler &failed) const
{
    // A copy: a call may end a connection.
    const auto connections = m_state->connections;
    for (const std::shared_ptr<XPCConnection> &connection : connections)
        call(connection->remoteObjectProxyWithErrorHandler(failed));
}
