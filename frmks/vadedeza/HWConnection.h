#pragma once
/// One TCP conversation on the event loop of the thread that opens it: a connection owns the
/// socket's two directions, reports each stream event to one delegate, queues outgoing data and
/// writes it as the socket accepts bytes, and closes each direction in an orderly, deferred way.
/// Three subclasses make the socket from a host and port, from a resolved DNS-SD service, or from
/// a socket a listener accepted. `HWConnectionDelegate` owns one connection at a time, turns
/// stream events into close decisions, and announces closing and errors by notification.

#include "vadedeza/HWError.h"
#include "vadedeza/HWSocketStream.h"

#include "foundation/NotificationCenter.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class HWConnectionDelegate;
class NetService;

inline const QString HWConnectionDidCloseNotification = QStringLiteral("HWConnectionDidCloseNotification");
inline const QString HWConnectionDelegateDidCloseNotification = QStringLiteral("HWConnectionDelegateDidCloseNotification");
inline const QString HWConnectionDelegateErrorNotification = QStringLiteral("HWConnectionDelegateErrorNotification");
inline const QString HWConnectionDelegateErrorUserInfoKey = QStringLiteral("HWConnectionDelegateErrorUserInfoKey");

/// The state of one direction; both directions use the same numbers.
enum HWStreamStatus : qint32 {
    HWStreamStatusNew = 0,
    HWStreamStatusOpening = 1,
    HWStreamStatusOpen = 2,
    /// Read side: bytes were reported; write side: the socket takes bytes and the queue is empty.
    HWStreamStatusReady = 3,
    /// Write side only: a queued item is being written.
    HWStreamStatusWriting = 4,
    HWStreamStatusAtEnd = 5,
    /// A close was decided and runs on the next pass.
    HWStreamStatusClosing = 6,
    HWStreamStatusClosed = 7,
};

using HWConnectionDelegateAction = qint32;
inline constexpr HWConnectionDelegateAction HWConnectionDelegateActionNoChange = 0;
inline constexpr HWConnectionDelegateAction HWConnectionDelegateActionCloseRead = 1;
inline constexpr HWConnectionDelegateAction HWConnectionDelegateActionCloseWrite = 2;
inline constexpr HWConnectionDelegateAction HWConnectionDelegateActionCloseBoth = 3;

/// One queued write: bytes (never empty) and the identifier reported when they are all written.
class HWWriteStreamData
{
public:
    explicit HWWriteStreamData(QByteArray data);
    const QByteArray &data() const { return m_data; }
    void setData(QByteArray data);
    const QString &uuid() const { return m_uuid; }

private:
    QByteArray m_data;
    QString m_uuid;
};

class KS_HWConnection : public std::enable_shared_from_this<KS_HWConnection>
{
public:
    virtual ~KS_HWConnection();
    KS_HWConnection(const KS_HWConnection &) = delete;
    KS_HWConnection &operator=(const KS_HWConnection &) = delete;

    /// Opens both directions with `delegate` (not owned) as receiver of their events. Only once.
    ErrorOr openConnectionWithDelegate(HWConnectionDelegate *delegate);
    HWConnectionDelegate *delegate() const { return m_delegate; }
    /// The delegate is going away: no more events for it.
    void forgetDelegate(const HWConnectionDelegate *delegate);

    /// Queues an item; it goes out now when the socket is known to take bytes, else at the next
    /// can-accept-bytes event. Once the write side is closing nothing more goes out: the item is
    /// let go at once.
    void writeData(std::shared_ptr<HWWriteStreamData> data);
    bool hasDataToWrite() const { return !m_dataToWrite.empty(); }
    /// What the queue holds in memory: the bytes not yet written and what each item costs beyond
    /// them. A peer that does not read makes this grow for as long as it is sent to; whoever
    /// serves many peers bounds it.
    qsizetype queuedByteCount() const { return m_queuedBytes; }
    /// The most the queue has held at once, so far.
    qsizetype mostQueuedByteCount() const { return m_mostQueuedBytes; }
    /// When the item first in the queue was queued: how long the peer has left it unread. None
    /// with an empty queue.
    std::optional<std::chrono::steady_clock::time_point> oldestUnsentTime() const;
    /// What a queued item holds beyond its bytes: the item, its identifier and its place in the
    /// queue, as the allocator sizes them (measured by the remote-control memory benchmark).
    static constexpr qsizetype kQueuedItemOverhead = 384;

    /// Decides which directions close; the close runs on the next pass of the event loop.
    void performConnectionDelegateAction(HWConnectionDelegateAction action);
    void closeConnection();
    void closeReadStream();
    void closeWriteStream();

    HWStreamStatus readStreamStatus() const { return m_readStreamStatus; }
    HWStreamStatus writeStreamStatus() const { return m_writeStreamStatus; }

    /// This end's IP address as text, or empty.
    QString localAddress() const;
    virtual QString remoteHostName() const;
    /// 0 when unknown.
    virtual quint16 remotePort() const;

    /// Posts "HWConnectionDidCloseNotification" (object this connection).
    virtual void postConnectionDidCloseNotification();

    // The stream callbacks.
    void readStreamEventType(HWStreamEventType type);
    void writeStreamEventType(HWStreamEventType type);

    /// The largest read of one has-bytes-available event.
    static constexpr qint64 kReadBufferSize = 65536;

protected:
    explicit KS_HWConnection(std::shared_ptr<HWSocket> socket);
    HWSocket &socket() const { return *m_socket; }

private:
    struct QueuedData
    {
        std::shared_ptr<HWWriteStreamData> data;
        std::chrono::steady_clock::time_point queuedAt;
    };

    void writePendingData();
    /// Lets go of everything queued: the write side will write nothing more.
    void discardDataToWrite();

    HWConnectionDelegate *m_delegate = nullptr;
    std::deque<QueuedData> m_dataToWrite;
    qsizetype m_queuedBytes = 0;
    qsizetype m_mostQueuedBytes = 0;
    std::shared_ptr<HWSocket> m_socket;
    HWStreamStatus m_readStreamStatus = HWStreamStatusNew;
    HWStreamStatus m_writeStreamStatus = HWStreamStatusNew;
    std::vector<char> m_readBuffer;
};

/// A connection to a host name and port; the name is resolved off the event loop.
class HWClientConnection : public KS_HWConnection
{
public:
    static std::shared_ptr<HWClientConnection> create(const QString &host, quint16 port);
    QString remoteHostName() const override { return m_host; }
    quint16 remotePort() const override { return m_port; }

private:
    HWClientConnection(const QString &host, quint16 port);
    QString m_host;
    quint16 m_port;
};

/// A connection to a resolved DNS-SD service: its addresses in turn.
class HWNetServiceConnection : public KS_HWConnection
{
public:
    /// None when the service has neither addresses nor a host name yet (resolve it first).
    static std::shared_ptr<HWNetServiceConnection> create(std::shared_ptr<NetService> service);
    QString remoteHostName() const override;
    quint16 remotePort() const override;
    const std::shared_ptr<NetService> &service() const { return m_service; }

private:
    HWNetServiceConnection(std::shared_ptr<HWSocket> socket, std::shared_ptr<NetService> service);
    std::shared_ptr<NetService> m_service;
};

/// A connection over a socket a listener accepted; the connection closes the socket.
class HWServerConnection : public KS_HWConnection
{
public:
    /// None for a negative handle.
    static std::shared_ptr<HWServerConnection> create(int socketHandle);
    ~HWServerConnection() override;
    /// Closes the native socket first, so that whoever hears the notification finds it closed.
    void postConnectionDidCloseNotification() override;
    int socketHandle() const { return m_socketHandle; }

private:
    HWServerConnection(int socketHandle);
    int m_socketHandle;
};

/// The receiver of a connection's events; it owns the connection and closes it as its events
/// decide. Subclasses override the events and call the base where they want its close decisions.
class HWConnectionDelegate
{
public:
    HWConnectionDelegate() = default;
    virtual ~HWConnectionDelegate();
    HWConnectionDelegate(const HWConnectionDelegate &) = delete;
    HWConnectionDelegate &operator=(const HWConnectionDelegate &) = delete;

    /// Takes the connection and opens it with this delegate. Error 7000 while the previous
    /// connection is not closed in both directions; the connection's own open error otherwise.
    virtual ErrorOr openConnection(std::shared_ptr<KS_HWConnection> connection);
    /// Closes both directions (when not already closing) and, given an error, posts
    /// "HWConnectionDelegateErrorNotification".
    void closeConnectionWithError(const ErrorOr &error);
    /// Queues bytes on the connection; there must be one.
    virtual void sendData(const QByteArray &data);
    const std::shared_ptr<KS_HWConnection> &connection() const { return m_connection; }
    /// The connection closed: posts "HWConnectionDelegateDidCloseNotification".
    virtual void connectionDidClose(KS_HWConnection *connection);

    virtual void connectionReadStreamEventOpenCompleted(KS_HWConnection *connection);
    virtual void connectionWriteStreamEventOpenCompleted(KS_HWConnection *connection);
    /// The bytes are the connection's until the call returns: copy what you keep.
    virtual void connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes, qint64 length);
    virtual void connectionWriteStreamEventCanAcceptBytes(KS_HWConnection *connection);
    virtual void connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid);
    virtual void connectionReadStreamEventErrorOccurred(KS_HWConnection *connection, const Error &error);
    virtual void connectionWriteStreamEventErrorOccurred(KS_HWConnection *connection, const Error &error);
    virtual void connectionReadStreamEventEndEncountered(KS_HWConnection *connection);
    virtual void connectionWriteStreamEventEndEncountered(KS_HWConnection *connection);

private:
    std::shared_ptr<KS_HWConnection> m_connection;
    NotificationCenter::Token m_closeObservation = 0;
    /// Why the connection is closing, for its close notification.
    std::optional<Error> m_closeError;
};
