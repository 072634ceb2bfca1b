/*
 * Ties one device connection to the message buses on a single serial queue. Public calls hop to
 * that queue with dispatch_sync_recursive, and the connection's three blocks arrive there as
 * didConnect, didReceive and didClose, so the bus lists, _connected and _requestID need no lock;
 * only the delegate has one. A bus waits in _messageBuses until the connection opens, moves into
 * _scheduledMessageBuses, gets messages while there, and is cancelled on close. The bus stays in
 * _messageBuses, so the next connect schedules it again.
 */
#include "Cast/CXDeviceChannel.h"

#include "Cast/CXCastError.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXKeyPath.h"
#include "Cast/CXLog.h"
#include "Cast/CXMessageBus.h"

#include <QRandomGenerator>

#include <algorithm>

std::shared_ptr<CXDeviceChannel> CXDeviceChannel::init()
{
    return initWithQueue(std::make_shared<DispatchQueue>(QStringLiteral("CXDeviceChannel")));
}

std::shared_ptr<CXDeviceChannel> CXDeviceChannel::initWithQueue(std::shared_ptr<DispatchQueue> queue)
{
    // The blocks are set here and not in the constructor because a weak pointer exists only once a
    // shared_ptr owns the channel. They hold it weakly: the channel owns the connection, which
    // owns the blocks, so a strong capture would be a cycle that keeps both alive.
    std::shared_ptr<CXDeviceChannel> channel(new CXDeviceChannel(std::move(queue)));
    std::weak_ptr<CXDeviceChannel> weak = channel;
    CXDeviceConnection &connection = *channel->_connection;
    connection.setConnected([weak] {
        if (const std::shared_ptr<CXDeviceChannel> self = weak.lock())
            self->didConnect();
    });
    connection.setMessage([weak](const std::shared_ptr<CXCastMessage> &message) {
        if (const std::shared_ptr<CXDeviceChannel> self = weak.lock())
            self->didReceive(message);
    });
    connection.setClosed([weak](const std::optional<Error> &error) {
        if (const std::shared_ptr<CXDeviceChannel> self = weak.lock())
            self->didClose(error);
    });
    return channel;
}

CXDeviceChannel::CXDeviceChannel(std::shared_ptr<DispatchQueue> queue)
    : _queue(std::move(queue)),
      _connection(CXDeviceConnection::init()),
      // Uniform in [0, 0xffff).
      _requestID(QRandomGenerator::system()->bounded(0xffffu))
{
    _connection->setQueue(_queue);
}

CXDeviceChannel::~CXDeviceChannel()
{
    // The connection's streams belong to the queue: close them there.
    const std::shared_ptr<CXDeviceConnection> connection = _connection;
    // With no closed block, the close below reports to neither the delegate nor the buses.
    connection->setClosed(nullptr);
    // A sync from the queue's own thread would wait for itself, so there the close runs inline.
    // Elsewhere the sync makes the destructor wait until the streams are closed.
    if (_queue->isCurrent())
        connection->closeWithError(std::nullopt);
    else
        _queue->sync([connection] { connection->closeWithError(std::nullopt); });
}

std::shared_ptr<CXDeviceChannelDelegate> CXDeviceChannel::delegate() const
{
    std::lock_guard lock(_delegateLock);
    return _delegate.lock();
}

void CXDeviceChannel::setDelegate(const std::weak_ptr<CXDeviceChannelDelegate> &delegate)
{
    std::lock_guard lock(_delegateLock);
    _delegate = delegate;
}

QList<std::shared_ptr<CXMessageBus>> CXDeviceChannel::messageBuses() const
{
    QList<std::shared_ptr<CXMessageBus>> buses;
    dispatch_sync_recursive(*_queue, [&] { buses = QList<std::shared_ptr<CXMessageBus>>(_messageBuses.begin(), _messageBuses.end()); });
    return buses;
}

void CXDeviceChannel::addMessageBus(const std::shared_ptr<CXMessageBus> &bus)
{
    dispatch_sync_recursive(*_queue, [&] {
        if (std::find(_messageBuses.begin(), _messageBuses.end(), bus) != _messageBuses.end())
            return;
        _messageBuses.push_back(bus);
        // Before the connection opens the bus is only stored; didConnect schedules it later.
        if (_connected)
            scheduleBus(bus);
    });
}

void CXDeviceChannel::connectToService(const std::shared_ptr<CXCastvaleService> &service)
{
    dispatch_sync_recursive(*_queue, [&] { _connection->connectToService(service); });
}

void CXDeviceChannel::connectToSocketAddress(const QByteArray &address)
{
    dispatch_sync_recursive(*_queue, [&] { _connection->connectToSocketAddress(address); });
}

quint64 CXDeviceChannel::getRequestID()
{
    quint64 requestID = 0;
    // Read and increment happen together on the queue, so callers on different threads get
    // different ids. A start of 0xfffe gives 0xfffe, 0xffff, 0x10000.
    dispatch_sync_recursive(*_queue, [&] { requestID = _requestID++; });
    return requestID;
}

void CXDeviceChannel::scheduleBus(const std::shared_ptr<CXMessageBus> &bus)
{
    // Listed before schedule runs, so a close that happens inside schedule still finds the bus and
    // cancels it.
    _scheduledMessageBuses.push_back(bus);
    bus->schedule(shared_from_this());
}

void CXDeviceChannel::didConnect()
{
    // Set before the loop, so a bus added from within another bus's schedule is scheduled at once
    // by addMessageBus. The loop walks a copy because such an addition changes _messageBuses. The
    // delegate is told last, when the buses are already scheduled.
    _connected = true;
    for (const std::shared_ptr<CXMessageBus> &bus : std::vector(_messageBuses)) {
        if (std::find(_scheduledMessageBuses.begin(), _scheduledMessageBuses.end(), bus) == _scheduledMessageBuses.end())
            scheduleBus(bus);
    }
    if (const std::shared_ptr<CXDeviceChannelDelegate> delegate = this->delegate())
        delegate->deviceChannelDidConnect(this);
}

void CXDeviceChannel::didReceive(const std::shared_ptr<CXCastMessage> &message)
{
    const QString destination = message->destinationID();
    const QString messageNamespace = message->namespaceProtocol();
    bool handled = false;
    // A copy again, since a bus may add buses or close the connection while it handles the
    // message. A message to "ammo" reaches only buses with that source id, one to "*" passes this
    // test for all of them, and the namespace must match in both cases. There is no early exit:
    // several buses may take the same message.
    for (const std::shared_ptr<CXMessageBus> &bus : std::vector(_scheduledMessageBuses)) {
        if (destination != CXCastBroadcastID && destination != bus->sourceID())
            continue;
        if (!bus->namespaces().contains(messageNamespace))
            continue;
        handled |= bus->message(message);
    }
    if (handled)
        return;
    // Only a CLOSE that no bus handled ends the whole connection. closeWithError calls the closed
    // block inline, so didClose has run by the time it returns.
    if (ks_objectForKeyPath(message->payloadJSON(), QStringLiteral("type")).toString() == QLatin1String("CLOSE")) {
        _connection->closeWithError(CXCastError::connectionError(QStringLiteral("Unsolicited CLOSE")));
        return;
    }
    if (destination != CXCastSinkID && CXDebugEnabled()) {
        CXLogf("%p: unhandled CAST message:\n", static_cast<void *>(this));
        CXLogMem(message->data());
    }
}

void CXDeviceChannel::didClose(const std::optional<Error> &error)
{
    _connected = false;
    if (const std::shared_ptr<CXDeviceChannelDelegate> delegate = this->delegate())
        delegate->deviceChannel(this, error);
    // The list is emptied before the first cancel, so a bus that calls back into the channel finds
    // nothing scheduled, and a later didConnect schedules the buses afresh.
    const auto scheduled = std::move(_scheduledMessageBuses);
    _scheduledMessageBuses.clear();
    for (const std::shared_ptr<CXMessageBus> &bus : scheduled)
        bus->cancel(error);
}
