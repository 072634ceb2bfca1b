/*
 * Sends requests to the Cast receiver over a channel and returns each reply as a map. Every
 * request goes through one method, which adds a request id, picks the filter that recognises the
 * reply and gives it to sendRequest. Separately, a standing filter, installed by schedule and
 * removed by cancel, passes each received status to the notifier. Requests need a channel: without
 * one they fail at once with a connection error.
 */
#include "Cast/CXDefaultMessageBus.h"

#include "Cast/CXCastError.h"
#include "Cast/CXDeviceChannel.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXKeyPath.h"

#include <QUuid>

std::shared_ptr<CXDefaultMessageBus> CXDefaultMessageBus::init()
{
    // Handed out as a shared pointer because schedule calls shared_from_this, which needs a shared
    // owner.
    return std::shared_ptr<CXDefaultMessageBus>(new CXDefaultMessageBus);
}

CXDefaultMessageBus::CXDefaultMessageBus()
{
    // A first id, "sender-" and an upper-case UUID; schedule replaces it for each connection.
    setSourceID(QStringLiteral("sender-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
    setDestinationID(CXCastReceiverID);
    setNamespaces({CXCastMessage_Namespace_RECEIVER});
}

void CXDefaultMessageBus::schedule(const std::shared_ptr<CXDeviceChannel> &channel)
{
    CXMessageBus::schedule(channel);
    // Every connection speaks with a sender id of its own.
    setSourceID(QStringLiteral("sender-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
    _queue = channel->queue();
    _statusFilter = CXCastMessageFilter::init();
    _statusFilter->setOneShot(false);
    // The bus owns the filter and the filter owns this function, so a strong reference here would
    // keep the bus alive in a cycle.
    std::weak_ptr<CXDefaultMessageBus> weak = std::static_pointer_cast<CXDefaultMessageBus>(shared_from_this());
    _statusFilter->setFilter([weak](CXCastMessageFilter &, const CXCastMessage &message) -> QVariant {
        const QVariantMap payload = message.payloadJSON();
        if (ks_objectForKeyPath(payload, QStringLiteral("type")).toString() != QLatin1String("RECEIVER_STATUS"))
            return {};
        const QVariant status = ks_objectForKeyPath(payload, QStringLiteral("status"));
        if (!status.isValid())
            return {};
        if (const std::shared_ptr<CXDefaultMessageBus> self = weak.lock()) {
            // The notifier is a copy taken under the lock and called after its release, so it may
            // itself call setStatusNotifier without deadlock.
            if (const StatusNotifier notifier = self->statusNotifier())
                notifier(status.toMap());
        }
        return status;
    });
    // First, so every RECEIVER_STATUS reaches the notifier before any request's filter.
    _filters.insert(_filters.begin(), _statusFilter);
}

void CXDefaultMessageBus::cancel(const std::optional<Error> &error)
{
    // Removed because schedule inserts a new filter each time; one left behind would report every
    // status twice after a reconnect.
    std::erase(_filters, _statusFilter);
    _statusFilter.reset();
    CXMessageBus::cancel(error);
}

void CXDefaultMessageBus::connect(const QString &destinationID)
{
    // The destination is the argument, not the bus's own, so an id other than the default
    // receiver's can be connected too. No reply is awaited.
    CXCastMessage message;
    message.setSourceID(sourceID());
    message.setDestinationID(destinationID);
    message.setNamespaceProtocol(CXCastMessage_Namespace_TP_CONNECTION);
    message.setPayloadJSON({{QStringLiteral("type"), QStringLiteral("CONNECT")}});
    sendMessage(message);
}

std::optional<QVariantMap> CXDefaultMessageBus::request(const QVariantMap &payload, bool statusReply, std::optional<Error> *error)
{
    const QString type = payload.value(QStringLiteral("type")).toString();
    // The local shared pointer keeps the channel alive while the request id is taken.
    const std::shared_ptr<CXDeviceChannel> channel = this->channel();
    if (!channel) {
        if (error)
            *error = CXCastError::connectionError(QStringLiteral("%1 (not connected)").arg(type));
        return std::nullopt;
    }
    QVariantMap body = payload;
    // Inserted into a copy of the payload, replacing any requestId the caller put there. The
    // filter and the sent message share this body, so the reply is matched against the id actually
    // sent.
    body.insert(QStringLiteral("requestId"), qint64(channel->getRequestID()));
    auto message = std::make_shared<CXCastMessage>();
    message->setSourceID(sourceID());
    message->setDestinationID(destinationID());
    message->setNamespaceProtocol(CXCastMessage_Namespace_RECEIVER);
    message->setPayloadJSON(body);

    std::shared_ptr<CXCastMessageFilter> filter;
    if (statusReply) {
        filter = CXCastMessageFilter::initWithStatusResponse(message);
    } else {
        filter = CXCastMessageFilter::initWithRequest(message);
        // Reads the request back from the filter, so nothing has to be captured. A reply with
        // another request id is passed over without an error.
        filter->setFilter([](CXCastMessageFilter &self, const CXCastMessage &reply) -> QVariant {
            const QVariantMap answer = reply.payloadJSON();
            const QVariantMap sent = self.request()->payloadJSON();
            if (!CXCastMessageFilter::sameRequestID(ks_objectForKeyPath(answer, QStringLiteral("requestId"), QString()),
                                                    ks_objectForKeyPath(sent, QStringLiteral("requestId"))))
                return {};
            // The id already matched, so this is the answer to our request; a wrong type is
            // therefore recorded as a protocol error instead of being ignored.
            if (ks_objectForKeyPath(answer, QStringLiteral("responseType")).toString() != QLatin1String("GET_APP_AVAILABILITY")) {
                self.setError(CXCastError::protocolError(QStringLiteral("GET_APP_AVAILABILITY (invalid response type)")));
                return {};
            }
            QVariantMap availability;
            // Walks the ids asked for, not those answered, so each gets an entry. Asking for A and
            // B when only A is reported as APP_AVAILABLE gives A true and B false.
            for (const QVariant &appID : sent.value(QStringLiteral("appId")).toList()) {
                const QVariant state = ks_objectForKeyPathWithFormat(answer, QStringLiteral("availability.%@"), appID.toString());
                availability.insert(appID.toString(), state.toString() == QLatin1String("APP_AVAILABLE"));
            }
            return availability;
        });
    }
    const QVariant result = sendRequest(*message, filter, type, requestTimeout, error);
    // An invalid variant means no usable reply. An empty map is valid and is returned as a result,
    // so callers must test the optional, not the map's size.
    if (!result.isValid())
        return std::nullopt;
    return result.toMap();
}

std::optional<QVariantMap> CXDefaultMessageBus::getStatus(std::optional<Error> *error)
{
    return request({{QStringLiteral("type"), QStringLiteral("GET_STATUS")}}, true, error);
}

std::optional<QVariantMap> CXDefaultMessageBus::getAppAvailability(const QStringList &appIDs, std::optional<Error> *error)
{
    // The only request here that passes false for statusReply, since its answer is an availability
    // map and not a receiver status.
    return request({{QStringLiteral("type"), QStringLiteral("GET_APP_AVAILABILITY")},
                    {QStringLiteral("appId"), QVariant(appIDs)}},
                   false, error);
}

std::optional<QVariantMap> CXDefaultMessageBus::launch(const QString &appID, std::optional<Error> *error)
{
    return request({{QStringLiteral("type"), QStringLiteral("LAUNCH")},
                    {QStringLiteral("language"), QStringLiteral("en-US")},
                    {QStringLiteral("appId"), appID}},
                   true, error);
}

std::optional<QVariantMap> CXDefaultMessageBus::stop(const QString &sessionID, std::optional<Error> *error)
{
    return request({{QStringLiteral("type"), QStringLiteral("STOP")}, {QStringLiteral("sessionId"), sessionID}}, true, error);
}

CXDefaultMessageBus::StatusNotifier CXDefaultMessageBus::statusNotifier() const
{
    // Returns a copy, so the caller can use it after the lock is released.
    std::lock_guard lock(_notifierLock);
    return _statusNotifier;
}

void CXDefaultMessageBus::setStatusNotifier(StatusNotifier notifier)
{
    // The lock covers only the swap: a status already being delivered may still call the previous
    // notifier after this returns.
    std::lock_guard lock(_notifierLock);
    _statusNotifier = std::move(notifier);
}
