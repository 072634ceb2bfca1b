#pragma once
/// The channel to one Cast device: owns its connection and its serial queue, hands out request
/// ids and routes every incoming message to the message buses it addresses.

#include "Cast/CXDeviceConnection.h"

#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class CXCastvaleService;
class CXDeviceChannel;
class CXMessageBus;

inline const QString CXCastMessage_Namespace_TP_CONNECTION = QStringLiteral("urn:x-cast:com.google.cast.tp.connection");
inline const QString CXCastMessage_Namespace_TP_HEARTBEAT = QStringLiteral("urn:x-cast:com.google.cast.tp.heartbeat");
inline const QString CXCastMessage_Namespace_RECEIVER = QStringLiteral("urn:x-cast:com.google.cast.receiver");
/// Nothing is sent on these.
inline const QString CXCastMessage_Namespace_TP_DEVICEAUTH = QStringLiteral("urn:x-cast:com.google.cast.tp.deviceauth");
inline const QString CXCastMessage_Namespace_WEBRTC = QStringLiteral("urn:x-cast:com.google.cast.webrtc");

/// Well-known ids: the device's receiver, the broadcast, and a destination whose unclaimed
/// messages are dropped without a log line.
inline const QString CXCastReceiverID = QStringLiteral("receiver-0");
inline const QString CXCastBroadcastID = QStringLiteral("*");
inline const QString CXCastSinkID = QStringLiteral("Mo@i$s7yo-9");

/// Told on the channel's queue.
class CXDeviceChannelDelegate
{
public:
    virtual ~CXDeviceChannelDelegate() = default;
    virtual void deviceChannelDidConnect(CXDeviceChannel *channel) {}
    /// The connection closed, with its error or none for a clean end; told before the buses are
    /// cancelled.
    virtual void deviceChannel(CXDeviceChannel *channel, const std::optional<Error> &didClose) {}
};

class CXDeviceChannel : public std::enable_shared_from_this<CXDeviceChannel>
{
public:
    /// A channel on a new serial queue "CXDeviceChannel".
    static std::shared_ptr<CXDeviceChannel> init();
    static std::shared_ptr<CXDeviceChannel> initWithQueue(std::shared_ptr<DispatchQueue> queue);
    ~CXDeviceChannel();

    const std::shared_ptr<DispatchQueue> &queue() const { return _queue; }
    const std::shared_ptr<CXDeviceConnection> &connection() const { return _connection; }
    std::shared_ptr<CXDeviceChannelDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<CXDeviceChannelDelegate> &delegate);

    /// A copy of every bus added, in order.
    QList<std::shared_ptr<CXMessageBus>> messageBuses() const;
    /// Adds the bus once; scheduled at once when connected.
    void addMessageBus(const std::shared_ptr<CXMessageBus> &bus);
    void connectToService(const std::shared_ptr<CXCastvaleService> &service);
    void connectToSocketAddress(const QByteArray &address);
    /// The next request id (counts up, past 0xffff too).
    quint64 getRequestID();

private:
    explicit CXDeviceChannel(std::shared_ptr<DispatchQueue> queue);
    void didConnect();
    void didReceive(const std::shared_ptr<CXCastMessage> &message);
    void didClose(const std::optional<Error> &error);
    void scheduleBus(const std::shared_ptr<CXMessageBus> &bus);

    std::shared_ptr<DispatchQueue> _queue;
    std::vector<std::shared_ptr<CXMessageBus>> _messageBuses;
    std::vector<std::shared_ptr<CXMessageBus>> _scheduledMessageBuses;
    std::shared_ptr<CXDeviceConnection> _connection;
    bool _connected = false;
    quint64 _requestID = 0;
    mutable std::mutex _delegateLock;
    std::weak_ptr<CXDeviceChannelDelegate> _delegate;
};
