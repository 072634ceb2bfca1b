#pragma once
/// One sender id on a set of namespaces of a device channel: sends messages and matches their
/// replies with filters, on which the requesting thread blocks. Scheduled by the channel when it
/// connects, cancelled when it closes.

#include "Cast/CXCastMessage.h"
#include "Cast/CXCastMessageFilter.h"

#include "foundation/Error.h"

#include <QSet>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CXDeviceChannel;

class CXMessageBus : public std::enable_shared_from_this<CXMessageBus>
{
public:
    virtual ~CXMessageBus();

    /// Remembers the channel (weakly). On the channel's queue.
    virtual void schedule(const std::shared_ptr<CXDeviceChannel> &channel);
    /// Wakes every waiting filter with the error (a close without one counts as the connection
    /// error "Connection closed": a waiter never takes a close for an empty answer), removes them
    /// and forgets the channel. On the channel's queue.
    virtual void cancel(const std::optional<Error> &error);
    /// Offers the message to every waiting filter, in order; one-shot filters that take it are
    /// removed. Answers whether any took it. On the channel's queue.
    virtual bool message(const std::shared_ptr<CXCastMessage> &message);

    void addMessageFilter(const std::shared_ptr<CXCastMessageFilter> &filter);
    void removeMessageFilter(const std::shared_ptr<CXCastMessageFilter> &filter);
    /// Writes the message on the channel's connection; false, with nothing sent, without a channel.
    bool sendMessage(const CXCastMessage &message);
    /// Adds the filter to the waiting ones, then writes the message; false, with neither done,
    /// without a channel.
    bool sendMessage(const CXCastMessage &message, const std::shared_ptr<CXCastMessageFilter> &replyFilter);

    std::shared_ptr<CXDeviceChannel> channel() const;
    QString sourceID() const;
    void setSourceID(const QString &sourceID);
    QString destinationID() const;
    void setDestinationID(const QString &destinationID);
    QSet<QString> namespaces() const;
    void setNamespaces(const QSet<QString> &namespaces);

protected:
    CXMessageBus() = default;
    /// Sends a request of type `type` with its reply filter and waits on the filter for at most
    /// `seconds`: the filter's result, or none with its error, or with a connection error when
    /// there is no channel ("TYPE (not connected)") or no reply came in time ("TYPE (request
    /// timed out)"). Never on the channel's queue: the reply is processed there.
    QVariant sendRequest(const CXCastMessage &message, const std::shared_ptr<CXCastMessageFilter> &filter,
                         const QString &type, double seconds, std::optional<Error> *error);
    /// The waiting filters, in order (on the channel's queue).
    std::vector<std::shared_ptr<CXCastMessageFilter>> _filters;

private:
    mutable std::mutex _lock; // the channel and the ids are read from requesting threads
    std::weak_ptr<CXDeviceChannel> _channel;
    QString _sourceID;
    QString _destinationID;
    QSet<QString> _namespaces;
};
