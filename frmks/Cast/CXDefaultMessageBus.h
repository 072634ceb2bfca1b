#pragma once
/// The receiver-control bus: "sender-<UUID>" (a new id every connection) to "receiver-0" on the
/// receiver namespace. Connects virtual connections and asks the device's receiver for its
/// status, application availability, to launch and to stop applications. Every RECEIVER_STATUS,
/// a reply or unsolicited, reaches the status notifier first.

#include "Cast/CXMessageBus.h"

#include "foundation/DispatchQueue.h"

#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class CXDefaultMessageBus : public CXMessageBus
{
public:
    using StatusNotifier = std::function<void(const QVariantMap &status)>;

    /// How long a request waits for its reply.
    static constexpr double requestTimeout = 10.0;

    static std::shared_ptr<CXDefaultMessageBus> init();

    void schedule(const std::shared_ptr<CXDeviceChannel> &channel) override;
    void cancel(const std::optional<Error> &error) override;

    /// Sends CONNECT to the id; no reply is awaited.
    void connect(const QString &destinationID);

    // The requests block the calling thread until the reply, the channel's close or the time-out
    // (a connection error); without a channel they fail at once with a connection error. Never
    // call them on the channel's queue: the reply is processed there.
    std::optional<QVariantMap> getStatus(std::optional<Error> *error);
    /// Each id to whether its application is available.
    std::optional<QVariantMap> getAppAvailability(const QStringList &appIDs, std::optional<Error> *error);
    std::optional<QVariantMap> launch(const QString &appID, std::optional<Error> *error);
    std::optional<QVariantMap> stop(const QString &sessionID, std::optional<Error> *error);

    StatusNotifier statusNotifier() const;
    void setStatusNotifier(StatusNotifier notifier);

private:
    CXDefaultMessageBus();
    std::optional<QVariantMap> request(const QVariantMap &payload, bool statusReply, std::optional<Error> *error);

    std::shared_ptr<DispatchQueue> _queue;
    std::shared_ptr<CXCastMessageFilter> _statusFilter;
    mutable std::mutex _notifierLock;
    StatusNotifier _statusNotifier;
};
