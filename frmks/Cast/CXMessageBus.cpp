/*
 * Connects threads that send requests with the queue on which replies arrive. The filter list
 * belongs to the channel's queue, while the mutex guards the channel pointer and the ids, which
 * other threads read. A request adds its filter and writes its message in one block on that queue;
 * the sender then waits until the filter has a result, the bus is cancelled or the time runs out.
 */
#include "Cast/CXMessageBus.h"

#include "Cast/CXCastError.h"
#include "Cast/CXDeviceChannel.h"
#include "Cast/CXDispatch.h"

#include <algorithm>

CXMessageBus::~CXMessageBus() = default;

void CXMessageBus::schedule(const std::shared_ptr<CXDeviceChannel> &channel)
{
    std::lock_guard lock(_lock);
    _channel = channel;
}

void CXMessageBus::cancel(const std::optional<Error> &error)
{
    const Error reason = error.value_or(CXCastError::connectionError(QStringLiteral("Connection closed")));
    // The list is emptied before any waiter wakes, and each error is set before its wakeup, so a
    // woken thread finds the reason in place.
    const auto filters = std::move(_filters);
    _filters.clear();
    for (const std::shared_ptr<CXCastMessageFilter> &filter : filters) {
        filter->setError(reason);
        filter->wakeup();
    }
    std::lock_guard lock(_lock);
    _channel.reset();
}

bool CXMessageBus::message(const std::shared_ptr<CXCastMessage> &message)
{
    bool handled = false;
    // The loop runs over a copy, because erasing a one-shot filter would invalidate iterators into
    // _filters. It goes on after a match, so one message can satisfy several filters.
    const auto snapshot = _filters;
    for (const std::shared_ptr<CXCastMessageFilter> &filter : snapshot) {
        if (!filter->process(*message))
            continue;
        handled = true;
        if (filter->isOneShot())
            _filters.erase(std::remove(_filters.begin(), _filters.end(), filter), _filters.end());
    }
    return handled;
}

void CXMessageBus::addMessageFilter(const std::shared_ptr<CXCastMessageFilter> &filter)
{
    if (const std::shared_ptr<CXDeviceChannel> channel = this->channel())
        dispatch_sync_recursive(*channel->queue(), [&] { _filters.push_back(filter); });
}

void CXMessageBus::removeMessageFilter(const std::shared_ptr<CXCastMessageFilter> &filter)
{
    if (const std::shared_ptr<CXDeviceChannel> channel = this->channel())
        dispatch_sync_recursive(*channel->queue(), [&] {
            _filters.erase(std::remove(_filters.begin(), _filters.end(), filter), _filters.end());
        });
}

bool CXMessageBus::sendMessage(const CXCastMessage &message)
{
    return sendMessage(message, nullptr);
}

bool CXMessageBus::sendMessage(const CXCastMessage &message, const std::shared_ptr<CXCastMessageFilter> &replyFilter)
{
    const std::shared_ptr<CXDeviceChannel> channel = this->channel();
    if (!channel)
        return false;
    bool sent = false;
    dispatch_sync_recursive(*channel->queue(), [&] {
        // Cancelled while this waited for the queue: a filter added now would never be woken.
        if (this->channel() != channel)
            return;
        // Replies are handled on this same queue, so none can be looked at before the filter is in
        // the list.
        if (replyFilter)
            _filters.push_back(replyFilter);
        channel->connection()->writeCastMessage(message);
        sent = true;
    });
    return sent;
}

// On success *error isn't written, so pass in an empty optional to tell a failure from an empty
// result.
QVariant CXMessageBus::sendRequest(const CXCastMessage &message, const std::shared_ptr<CXCastMessageFilter> &filter,
                                   const QString &type, double seconds, std::optional<Error> *error)
{
    if (!sendMessage(message, filter)) {
        if (error)
            *error = CXCastError::connectionError(QStringLiteral("%1 (not connected)").arg(type));
        return {};
    }
    // The heartbeat keeps a channel up whose far end answers PINGs and nothing else: without a
    // bound of its own the requester would wait for as long as the session lasts.
    bool timedOut = false;
    std::optional<Error> failure;
    const QVariant result = filter->wait(&failure, seconds, &timedOut);
    if (timedOut) {
        // Left in the list, the filter would still be offered later messages although nobody waits
        // on it.
        removeMessageFilter(filter);
        if (error)
            *error = CXCastError::connectionError(QStringLiteral("%1 (request timed out)").arg(type));
        return {};
    }
    if (failure) {
        if (error)
            *error = failure;
        return {};
    }
    return result;
}

// Hands out a strong pointer, or null once the bus is cancelled or the channel is gone. The lock
// is released on return, so callers wait for the queue without it; holding it there could deadlock
// with cancel, which takes it on that queue.
std::shared_ptr<CXDeviceChannel> CXMessageBus::channel() const
{
    std::lock_guard lock(_lock);
    return _channel.lock();
}

QString CXMessageBus::sourceID() const
{
    std::lock_guard lock(_lock);
    return _sourceID;
}

void CXMessageBus::setSourceID(const QString &sourceID)
{
    std::lock_guard lock(_lock);
    _sourceID = sourceID;
}

QString CXMessageBus::destinationID() const
{
    std::lock_guard lock(_lock);
    return _destinationID;
}

void CXMessageBus::setDestinationID(const QString &destinationID)
{
    std::lock_guard lock(_lock);
    _destinationID = destinationID;
}

// A copy is returned, so the caller can go through the set without the lock while another thread
// replaces it.
QSet<QString> CXMessageBus::namespaces() const
{
    std::lock_guard lock(_lock);
    return _namespaces;
}

void CXMessageBus::setNamespaces(const QSet<QString> &namespaces)
{
    std::lock_guard lock(_lock);
    _namespaces = namespaces;
}
