// Connections, their queued writer and the base delegate's close decisions.
#include "vadedeza/HWConnection.h"

#include "dnssd/NetService.h"
#include "foundation/Assert.h"
#include "foundation/RunLoop.h"
#include "virirez/FNCategories.h"
#include "virirez/FNLogError.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Moves bytes between a socket and a delegate, and winds the connection down when either side is
// finished. Socket events enter through weak observers, advance separate read and write states and
// reach the delegate, while outgoing items wait in a queue that is emptied from the front as the
// socket accepts bytes. Closing has two steps: a half is marked closing at once, and its stream is
// closed on a later turn of the run loop. When both halves are closed a notification goes out,
// which the delegate passes on with the stored error. A connection is opened once and must be
// owned by a shared_ptr.
const char *actionMethodName(bool read, bool write)
{
    // Tested first, because with both flags set either of the single tests below would match as
    // well.
    if (read && write)
        return "closeConnection";
    if (read)
        return "closeReadStream";
    if (write)
        return "closeWriteStream";
    return "(none)";
}

// Closing means that the close has been scheduled, Closed that it has been carried out. Both count
// here, so that nothing new is started on a half whose close is still pending.
bool isClosingOrClosed(HWStreamStatus status)
{
    return status == HWStreamStatusClosing || status == HWStreamStatusClosed;
}

// Received bytes as text for the debug channel, with credentials masked: a dump is a log, and
// logs never carry passwords.
QString redactedText(const QByteArray &bytes)
{
    // Matches at the start of any line, in any letter case, and captures the field name with its
    // colon. The match stops before the line break, so the lines that follow stay readable.
    static const QRegularExpression credentials(QStringLiteral("^((?:proxy-)?authorization:)[^\\r\\n]*"),
                                                QRegularExpression::CaseInsensitiveOption
                                                    | QRegularExpression::MultilineOption);
    // The captured name is put back as it was sent: "Authorization: Basic abc" becomes
    // "Authorization: <redacted>".
    return QString::fromUtf8(bytes).replace(credentials, QStringLiteral("\\1 <redacted>"));
}

// A direction that is closing hears nothing more; its close is already on its way.
bool acceptsEvents(HWStreamStatus status)
{
    if (status == HWStreamStatusClosing)
        HW_DEBUG("Ignoring event during stream closing.");
    // A half that is already closed is refused too, just without a log line.
    return !isClosingOrClosed(status);
}

} // namespace

// MARK: - HWWriteStreamData

HWWriteStreamData::HWWriteStreamData(QByteArray data)
    : m_data(std::move(data)), m_uuid(uuidString())
{
    // An item holds at least one byte from the start, so HWConnectionDelegate::sendData() must not
    // be given empty data.
    FN_PARAMETER_ASSERT(!m_data.isEmpty());
}

void HWWriteStreamData::setData(QByteArray data)
{
    // Holds for the rest left by a partial write as well: a complete write removes the item from
    // the queue instead of trimming it to nothing.
    FN_PARAMETER_ASSERT(!data.isEmpty());
    m_data = std::move(data);
}

// MARK: - KS_HWConnection

KS_HWConnection::KS_HWConnection(std::shared_ptr<HWSocket> socket)
    : m_socket(std::move(socket))
{
    // The other methods use the socket without testing it for null.
    FN_PARAMETER_ASSERT(m_socket);
}

KS_HWConnection::~KS_HWConnection()
{
    // Nobody is left to hear of it: close quietly.
    m_delegate = nullptr;
    // Set by hand, not through closeConnection(): that calls shared_from_this(), which can't work
    // once the last owner is gone, and it would post the close notification for an object under
    // destruction.
    m_readStreamStatus = HWStreamStatusClosed;
    m_writeStreamStatus = HWStreamStatusClosed;
    m_socket->closeRead();
    m_socket->closeWrite();
}

// Clears the plain pointer before the delegate it points to goes away. The comparison matters when
// another delegate has taken over in the meantime: the old one must not cut off the new one.
void KS_HWConnection::forgetDelegate(const HWConnectionDelegate *delegate)
{
    if (m_delegate == delegate)
        m_delegate = nullptr;
}

// Starts both halves and returns an error if either can't be started. An empty result means that
// opening has begun; the open-completed events report the rest. No state returns to New
// afterwards, so another attempt needs a new connection object.
ErrorOr KS_HWConnection::openConnectionWithDelegate(HWConnectionDelegate *delegate)
{
    FN_PARAMETER_ASSERT(delegate);
    FN_ASSERT(m_readStreamStatus == HWStreamStatusNew && m_writeStreamStatus == HWStreamStatusNew,
              "Connection already opened.");
    m_delegate = delegate;
    // The callbacks hold the connection only weakly: a connection lives as long as its delegate
    // keeps it, and an event in flight keeps it until the event is handled.
    const std::weak_ptr<KS_HWConnection> weak = weak_from_this();
    m_socket->setReadObserver([weak](HWStreamEventType type) {
        if (const std::shared_ptr<KS_HWConnection> self = weak.lock())
            self->readStreamEventType(type);
    });
    m_socket->setWriteObserver([weak](HWStreamEventType type) {
        if (const std::shared_ptr<KS_HWConnection> self = weak.lock())
            self->writeStreamEventType(type);
    });
    // Both states leave New before either stream is opened. If an event came in during openRead(),
    // the state it set would not be overwritten here.
    m_readStreamStatus = HWStreamStatusOpening;
    m_writeStreamStatus = HWStreamStatusOpening;
    if (!m_socket->openRead()) {
        // Closes both halves, though the write side was never opened, so the object ends up fully
        // closed and the close notification is posted before the error is returned.
        closeConnection();
        return HWError(HWErrorCouldNotOpenReadStream, QStringLiteral("Could not open read stream."));
    }
    if (!m_socket->openWrite()) {
        closeConnection();
        return HWError(HWErrorCouldNotOpenWriteStream, QStringLiteral("Could not open write stream."));
    }
    return std::nullopt;
}

void KS_HWConnection::readStreamEventType(HWStreamEventType type)
{
    HW_DEBUG("%s %lu", __func__, static_cast<unsigned long>(type));
    if (!acceptsEvents(m_readStreamStatus))
        return;
    // The delegate may let go of its connection inside a callback. This reference keeps the
    // members valid until the method returns.
    const std::shared_ptr<KS_HWConnection> keep = shared_from_this();
    switch (type) {
    case HWStreamEventOpenCompleted:
        m_readStreamStatus = HWStreamStatusOpen;
        if (m_delegate)
            m_delegate->connectionReadStreamEventOpenCompleted(this);
        return;
    case HWStreamEventHasBytesAvailable: {
        m_readStreamStatus = HWStreamStatusReady;
        // One buffer for the connection's life: a read per event, handed over and reused.
        if (m_readBuffer.empty())
            m_readBuffer.resize(kReadBufferSize);
        // One read per event. The delegate gets a pointer into the shared buffer, which the next
        // read overwrites, so it has to copy whatever it wants to keep.
        const qint64 count = m_socket->read(m_readBuffer.data(), kReadBufferSize);
        // This result ends the event quietly: the delegate hears neither data, nor end, nor error,
        // and the state stays Ready. Other negative results are treated as errors below.
        if (count == -2)
            return;
        if (count > 0) {
            HW_DEBUG("%s UTF8: %s", __func__, qPrintable(redactedText(QByteArray(m_readBuffer.data(), count))));
            if (m_delegate)
                m_delegate->connectionReadStreamEventHasBytesAvailable(this, m_readBuffer.data(), count);
        } else if (count == 0) {
            // A socket's end of stream is a readable socket with nothing to read; the delegate
            // hears it as the stream's end, or it would never learn that the peer finished.
            HW_DEBUG("kCFStreamEventHasBytesAvailable: 0 bytes, end of stream");
            m_readStreamStatus = HWStreamStatusAtEnd;
            if (m_delegate)
                m_delegate->connectionReadStreamEventEndEncountered(this);
        } else {
            // The socket's own error is preferred; the general one makes sure the delegate gets an
            // error even if the socket recorded none. The state is left alone here, since closing
            // is the delegate's decision.
            const Error error = m_socket->readError().value_or(
                HWError(HWErrorCannotReadFromStream, QStringLiteral("Cannot read bytes from stream.")));
            if (m_delegate)
                m_delegate->connectionReadStreamEventErrorOccurred(this, error);
        }
        return;
    }
    case HWStreamEventErrorOccurred:
        if (m_delegate)
            m_delegate->connectionReadStreamEventErrorOccurred(
                this, m_socket->readError().value_or(Error::posix(EIO)));
        return;
    case HWStreamEventEndEncountered:
        m_readStreamStatus = HWStreamStatusAtEnd;
        if (m_delegate)
            m_delegate->connectionReadStreamEventEndEncountered(this);
        return;
    default:
        FN_ASSERT(false, qPrintable(QStringLiteral("Unknown read stream event type: %1").arg(type)));
    }
}

void KS_HWConnection::writeStreamEventType(HWStreamEventType type)
{
    HW_DEBUG("%s %lu", __func__, static_cast<unsigned long>(type));
    if (!acceptsEvents(m_writeStreamStatus))
        return;
    const std::shared_ptr<KS_HWConnection> keep = shared_from_this();
    switch (type) {
    case HWStreamEventOpenCompleted:
        m_writeStreamStatus = HWStreamStatusOpen;
        if (m_delegate)
            m_delegate->connectionWriteStreamEventOpenCompleted(this);
        return;
    case HWStreamEventCanAcceptBytes:
        // As long as something is queued, an event goes to writing and the delegate isn't told
        // that there is room. Its can-accept-bytes call therefore means that the queue has run
        // empty.
        if (!m_dataToWrite.empty()) {
            writePendingData();
            return;
        }
        m_writeStreamStatus = HWStreamStatusReady;
        // Nothing to write: stop waking up until something is queued.
        m_socket->setWriteWatching(false);
        if (m_delegate)
            m_delegate->connectionWriteStreamEventCanAcceptBytes(this);
        return;
    case HWStreamEventErrorOccurred:
        // With watching left on, the next can-accept-bytes event would try the failed item again,
        // as it is still at the front of the queue.
        m_socket->setWriteWatching(false);
        if (m_delegate)
            m_delegate->connectionWriteStreamEventErrorOccurred(
                this, m_socket->writeError().value_or(Error::posix(EIO)));
        return;
    case HWStreamEventEndEncountered:
        m_writeStreamStatus = HWStreamStatusAtEnd;
        if (m_delegate)
            m_delegate->connectionWriteStreamEventEndEncountered(this);
        return;
    default:
        FN_ASSERT(false, qPrintable(QStringLiteral("Unknown write stream event type: %1").arg(type)));
    }
}

// Queues the item and, if the socket is known to be idle, writes at once. While a write is under
// way it just asks for the next event, so a delegate that sends from its did-write callback
// doesn't start a nested write. Before the stream is open, the item waits for the first
// can-accept-bytes event.
void KS_HWConnection::writeData(std::shared_ptr<HWWriteStreamData> data)
{
    FN_PARAMETER_ASSERT(data);
    HW_DEBUG("%s %s", __func__, qPrintable(data->uuid()));
    // A write side that is closing hears no more events: queued, the item would only be held.
    if (isClosingOrClosed(m_writeStreamStatus))
        return;
    // The size is read here because the pointer is moved into the queue two lines further down.
    m_queuedBytes += data->data().size() + kQueuedItemOverhead;
    // High-water mark of the queue; neither writing nor discarding lowers it.
    m_mostQueuedBytes = std::max(m_mostQueuedBytes, m_queuedBytes);
    m_dataToWrite.push_back({std::move(data), std::chrono::steady_clock::now()});
    if (m_writeStreamStatus == HWStreamStatusReady)
        writePendingData();
    else if (m_writeStreamStatus == HWStreamStatusOpen || m_writeStreamStatus == HWStreamStatusWriting)
        m_socket->setWriteWatching(true);
}

// An item that is partly written keeps its place and its original time, so the age of the front
// item shows how long the peer has been holding things up. Empty when nothing waits.
std::optional<std::chrono::steady_clock::time_point> KS_HWConnection::oldestUnsentTime() const
{
    if (m_dataToWrite.empty())
        return std::nullopt;
    return m_dataToWrite.front().queuedAt;
}

// Items dropped here get no did-write callback, so a sender waiting for their uuid won't hear of
// them.
void KS_HWConnection::discardDataToWrite()
{
    m_dataToWrite.clear();
    m_queuedBytes = 0;
}

void KS_HWConnection::writePendingData()
{
    m_writeStreamStatus = HWStreamStatusWriting;
    // Holds the item beyond pop_front(): its bytes are referred to below, and its uuid is needed
    // for the callback after the queue has let go of it.
    const std::shared_ptr<HWWriteStreamData> item = m_dataToWrite.front().data;
    const QByteArray &bytes = item->data();
    const qsizetype size = bytes.size();
    const qint64 written = m_socket->write(bytes.constData(), size);
    if (written < 0) {
        const std::optional<Error> error = m_socket->writeError();
        // The bytes are not logged: they may carry credentials.
        if (error)
            FNLogError(QStringLiteral("%1 Error writing data: %2 %3 bytes")
                           .arg(QLatin1String(__func__), error->debugDescription()).arg(size));
        else
            FNLogError(QStringLiteral("%1 Error writing data: %2 bytes").arg(QLatin1String(__func__)).arg(size));
        // The item stays queued; the error event follows as a socket's would.
        m_socket->setWriteWatching(false);
        // Deferred because this may be running inside a caller's writeData(), which should not see
        // its connection being closed halfway through. The event takes the normal entry point, so
        // it is ignored if the write side is closing by then.
        RunLoop::current().performAfterDelay(0, weak_from_this(), std::function<void(KS_HWConnection &)>(
            [](KS_HWConnection &self) { self.writeStreamEventType(HWStreamEventErrorOccurred); }));
        return;
    }
    if (written == size) {
        HW_DEBUG("%s All bytes written.", __func__);
        m_dataToWrite.pop_front();
        // Matches what writeData() added, less what partial writes already took off. For an item
        // of 1000 bytes with 400 written first, 1000 plus the overhead goes on, 400 comes off, and
        // finally the remaining 600 plus the overhead, which leaves 0.
        m_queuedBytes -= size + kQueuedItemOverhead;
        // The next can-accept-bytes event writes the next item or reports the queue empty.
        m_socket->setWriteWatching(true);
        if (m_delegate)
            m_delegate->connectionWriteStreamDidWriteDataWithUUID(this, item->uuid());
        return;
    }
    HW_DEBUG("%s Wrote %lli bytes of %lli", __func__, static_cast<long long>(written), static_cast<long long>(size));
    m_queuedBytes -= written;
    // The rest replaces the data within the same item, so uuid and queue position stay and the
    // next event continues where this write stopped.
    item->setData(bytes.mid(written));
    m_socket->setWriteWatching(true);
}

// Marks the requested halves as closing right away and closes their streams on a later turn. From
// the mark on, events for those halves are ignored and new data is refused. If the connection is
// destroyed first, the scheduled step is dropped and the destructor closes the streams.
void KS_HWConnection::performConnectionDelegateAction(HWConnectionDelegateAction action)
{
    if (action == HWConnectionDelegateActionNoChange) {
        HW_DEBUG("%s HWConnectionDelegateActionNoChange", __func__);
        return;
    }
    bool closeRead = false;
    bool closeWrite = false;
    if ((action == HWConnectionDelegateActionCloseRead || action == HWConnectionDelegateActionCloseBoth)
        && !isClosingOrClosed(m_readStreamStatus)) {
        m_readStreamStatus = HWStreamStatusClosing;
        closeRead = true;
    }
    if ((action == HWConnectionDelegateActionCloseWrite || action == HWConnectionDelegateActionCloseBoth)
        && !isClosingOrClosed(m_writeStreamStatus)) {
        m_writeStreamStatus = HWStreamStatusClosing;
        closeWrite = true;
        // Nothing queued goes out any more: a peer that never read has its replies let go now,
        // not whenever the connection itself goes.
        discardDataToWrite();
    }
    HW_DEBUG("%s %i %s", __func__, action, actionMethodName(closeRead, closeWrite));
    // The flags name just the halves this call has marked. After an earlier CloseRead, a CloseBoth
    // finds the read side closing and schedules the write side alone; a repeated CloseBoth
    // schedules nothing.
    if (!closeRead && !closeWrite)
        return;
    // Never within the current callback: the caller is still using the streams.
    RunLoop::current().performAfterDelay(0, weak_from_this(), std::function<void(KS_HWConnection &)>(
        [closeRead, closeWrite](KS_HWConnection &self) {
            if (closeRead && closeWrite)
                self.closeConnection();
            else if (closeRead)
                self.closeReadStream();
            else
                self.closeWriteStream();
        }));
}

void KS_HWConnection::closeConnection()
{
    // Observers of the close notification may release the connection while closeWriteStream() is
    // still running.
    const std::shared_ptr<KS_HWConnection> keep = shared_from_this();
    closeReadStream();
    closeWriteStream();
}

void KS_HWConnection::closeReadStream()
{
    if (m_readStreamStatus == HWStreamStatusClosed)
        return;
    HW_DEBUG("%s", __func__);
    m_readStreamStatus = HWStreamStatusClosed;
    m_socket->closeRead();
    // Whichever half closes second posts the notification, so it goes out once. In
    // closeConnection() with both halves open, the read side finds the write side still open and
    // stays silent, and the write side then posts.
    if (m_writeStreamStatus == HWStreamStatusClosed)
        postConnectionDidCloseNotification();
}

void KS_HWConnection::closeWriteStream()
{
    if (m_writeStreamStatus == HWStreamStatusClosed)
        return;
    HW_DEBUG("%s", __func__);
    m_writeStreamStatus = HWStreamStatusClosed;
    // Needed here too, because closeConnection() can be reached without
    // performConnectionDelegateAction(), which otherwise empties the queue.
    discardDataToWrite();
    m_socket->closeWrite();
    if (m_readStreamStatus == HWStreamStatusClosed)
        postConnectionDidCloseNotification();
}

void KS_HWConnection::postConnectionDidCloseNotification()
{
    NotificationCenter::defaultCenter().postNotification(HWConnectionDidCloseNotification, this);
}

// Asks the system for the address the socket is bound to and returns it as text without the port.
// The result is empty if there is no handle, if the query fails, or if the family is neither IPv4
// nor IPv6.
QString KS_HWConnection::localAddress() const
{
    const int handle = m_socket->nativeHandle();
    if (handle < 0) {
        FNLogError(QStringLiteral("%1 couldn't get native socket handle").arg(QLatin1String(__func__)));
        return {};
    }
    // Large enough for either family; ss_family tells afterwards which structure it really holds.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(handle, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        FNLogError(QStringLiteral("getsockname: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr, text, sizeof text);
    else if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address)->sin_addr, text, sizeof text);
    else
        return {};
    return QString::fromLatin1(text);
}

QString KS_HWConnection::remoteHostName() const
{
    return m_socket->remoteHostName();
}

quint16 KS_HWConnection::remotePort() const
{
    return m_socket->remotePort();
}

// MARK: - Subclasses

HWClientConnection::HWClientConnection(const QString &host, quint16 port)
    : KS_HWConnection(HWSocket::socketToHost(host, port)), m_host(host), m_port(port)
{
}

// Hands out a shared_ptr because opening relies on weak_from_this() and event handling on
// shared_from_this().
std::shared_ptr<HWClientConnection> HWClientConnection::create(const QString &host, quint16 port)
{
    FN_PARAMETER_ASSERT(!host.isEmpty());
    return std::shared_ptr<HWClientConnection>(new HWClientConnection(host, port));
}

HWNetServiceConnection::HWNetServiceConnection(std::shared_ptr<HWSocket> socket, std::shared_ptr<NetService> service)
    : KS_HWConnection(std::move(socket)), m_service(std::move(service))
{
}

// Uses the service's addresses if it has any, otherwise its host name. With neither there is
// nothing to connect to and the result is null, which the caller must test, as openConnection()
// requires a connection.
std::shared_ptr<HWNetServiceConnection> HWNetServiceConnection::create(std::shared_ptr<NetService> service)
{
    FN_PARAMETER_ASSERT(service);
    // A port that isn't positive becomes 0; a plain cast would turn -1 into 65535.
    const quint16 port = service->port() > 0 ? quint16(service->port()) : 0;
    std::shared_ptr<HWSocket> socket;
    if (!service->addresses().isEmpty())
        socket = HWSocket::socketToAddresses(service->hostName(), port, service->addresses());
    else if (!service->hostName().isEmpty())
        socket = HWSocket::socketToHost(service->hostName(), port);
    else
        return nullptr;
    return std::shared_ptr<HWNetServiceConnection>(new HWNetServiceConnection(std::move(socket), std::move(service)));
}

// Answers from the service and not from the socket, so the name is the one the service holds at
// the time of the call.
QString HWNetServiceConnection::remoteHostName() const
{
    return m_service->hostName();
}

quint16 HWNetServiceConnection::remotePort() const
{
    return m_service->port() > 0 ? quint16(m_service->port()) : 0;
}

HWServerConnection::HWServerConnection(int socketHandle)
    : KS_HWConnection(HWSocket::socketWithNativeHandle(socketHandle)), m_socketHandle(socketHandle)
{
}

// Wraps a descriptor that is already connected. A positive one is closed by the connection itself,
// once both halves are closed or in the destructor, so the caller must not close it as well. A
// negative one gives null.
std::shared_ptr<HWServerConnection> HWServerConnection::create(int socketHandle)
{
    if (socketHandle < 0)
        return nullptr;
    return std::shared_ptr<HWServerConnection>(new HWServerConnection(socketHandle));
}

HWServerConnection::~HWServerConnection()
{
    // Shut down before the handle goes: its number may be reused at once.
    socket().closeRead();
    socket().closeWrite();
    if (m_socketHandle > 0)
        ::close(m_socketHandle);
}

// Runs when the second half has closed. The descriptor is released before the base class tells the
// observers, so they find it already given back.
void HWServerConnection::postConnectionDidCloseNotification()
{
    if (m_socketHandle > 0) {
        ::close(m_socketHandle);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another file or socket.
        m_socketHandle = 0;
    }
    KS_HWConnection::postConnectionDidCloseNotification();
}

// MARK: - HWConnectionDelegate

HWConnectionDelegate::~HWConnectionDelegate()
{
    // The observer captured a plain pointer to this delegate and must not outlive it. The
    // connection is shared and may live on, so it is told to forget the delegate as well.
    if (m_closeObservation)
        NotificationCenter::defaultCenter().removeObserver(m_closeObservation);
    if (m_connection)
        m_connection->forgetDelegate(this);
}

// Takes over a new connection, provided the previous one is closed on both halves. Closing is not
// enough: straight after closeConnectionWithError() the old streams are still waiting for their
// deferred close, and a new connection is refused.
ErrorOr HWConnectionDelegate::openConnection(std::shared_ptr<KS_HWConnection> connection)
{
    FN_PARAMETER_ASSERT(connection);
    if (m_connection && (m_connection->readStreamStatus() != HWStreamStatusClosed
                         || m_connection->writeStreamStatus() != HWStreamStatusClosed))
        return HWError(HWErrorConnectionAlreadyOpen, QStringLiteral("Trying to open an already open connection."));
    if (m_connection)
        m_connection->forgetDelegate(this);
    if (m_closeObservation) {
        NotificationCenter::defaultCenter().removeObserver(m_closeObservation);
        m_closeObservation = 0;
    }
    m_connection = std::move(connection);
    // A failed open closes the connection before the observer below exists, so
    // connectionDidClose() isn't called for it and the caller learns of the failure from the
    // return value. The closed connection stays stored and doesn't block the next attempt.
    if (ErrorOr error = m_connection->openConnectionWithDelegate(this))
        return error;
    m_closeObservation = NotificationCenter::defaultCenter().addObserver(
        this, HWConnectionDidCloseNotification, m_connection.get(),
        [this](const Notification &notification) { connectionDidClose(notification.objectAs<KS_HWConnection>()); });
    return std::nullopt;
}

// Closes both halves and drops what is queued. An error is reported twice: at once in the error
// notification, and again with the close notification when the streams are really closed. Without
// a connection, or with both halves already closing, the call does nothing and the error isn't
// reported.
void HWConnectionDelegate::closeConnectionWithError(const ErrorOr &error)
{
    if (!m_connection)
        return;
    if (isClosingOrClosed(m_connection->readStreamStatus()) && isClosingOrClosed(m_connection->writeStreamStatus()))
        return;
    if (error)
        m_closeError = *error;
    m_connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
    if (error)
        NotificationCenter::defaultCenter().postNotification(
            HWConnectionDelegateErrorNotification, this,
            {{HWConnectionDelegateErrorUserInfoKey, QVariant::fromValue(*error)}});
}

// Makes one queue item with its own uuid from the data. If the write side is already closing, the
// item is dropped without an error.
void HWConnectionDelegate::sendData(const QByteArray &data)
{
    FN_ASSERT(m_connection, "Trying to send data with no connection.");
    m_connection->writeData(std::make_shared<HWWriteStreamData>(data));
}

void HWConnectionDelegate::connectionDidClose(KS_HWConnection *)
{
    if (m_closeObservation) {
        NotificationCenter::defaultCenter().removeObserver(m_closeObservation);
        m_closeObservation = 0;
    }
    // Who only follows the close (a refused connection closes at once) learns why from it too.
    QVariantMap userInfo;
    // The exchange also empties the stored error, so that a later connection of the same delegate
    // doesn't report it again.
    if (m_closeError)
        userInfo.insert(HWConnectionDelegateErrorUserInfoKey, QVariant::fromValue(*std::exchange(m_closeError, std::nullopt)));
    NotificationCenter::defaultCenter().postNotification(HWConnectionDelegateDidCloseNotification, this, userInfo);
}

void HWConnectionDelegate::connectionReadStreamEventOpenCompleted(KS_HWConnection *)
{
    HW_DEBUG("%s", __func__);
}

void HWConnectionDelegate::connectionWriteStreamEventOpenCompleted(KS_HWConnection *)
{
    HW_DEBUG("%s", __func__);
}

// The base class drops the bytes; a subclass that wants them overrides this and must use them
// before returning.
void HWConnectionDelegate::connectionReadStreamEventHasBytesAvailable(KS_HWConnection *, const char *, qint64)
{
    HW_DEBUG("%s", __func__);
}

// Completes a close that connectionReadStreamEventEndEncountered() began. When the peer finishes
// while a reply is queued, just the read side closes; once the queue is empty this call finds it
// closing or closed, and CloseBoth then affects the write side alone.
void HWConnectionDelegate::connectionWriteStreamEventCanAcceptBytes(KS_HWConnection *connection)
{
    HW_DEBUG("%s", __func__);
    // The peer finished and everything queued went out: nothing more will be said.
    const HWStreamStatus read = connection->readStreamStatus();
    if (read == HWStreamStatusAtEnd || isClosingOrClosed(read))
        connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}

void HWConnectionDelegate::connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *, const QString &)
{
    HW_DEBUG("%s", __func__);
}

void HWConnectionDelegate::connectionReadStreamEventErrorOccurred(KS_HWConnection *connection, const Error &error)
{
    HW_DEBUG("%s", __func__);
    // Kept for the close notification; it replaces an error stored earlier, so the last one before
    // the close is reported.
    m_closeError = error;
    connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}

void HWConnectionDelegate::connectionWriteStreamEventErrorOccurred(KS_HWConnection *connection, const Error &error)
{
    HW_DEBUG("%s", __func__);
    m_closeError = error;
    connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}

// Chooses between half and full close when the peer has finished. Queued data counts as well as
// the Writing state, because items can wait in the queue before the write side has opened.
void HWConnectionDelegate::connectionReadStreamEventEndEncountered(KS_HWConnection *connection)
{
    HW_DEBUG("%s", __func__);
    // A reply still on its way keeps the write side open until it is out.
    if (connection->writeStreamStatus() == HWStreamStatusWriting || connection->hasDataToWrite())
        connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseRead);
    else
        connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}

// With the write side at its end no reply can go out, so reading on has no purpose and both halves
// close. No error is stored: the close notification carries one only if it was set before.
void HWConnectionDelegate::connectionWriteStreamEventEndEncountered(KS_HWConnection *connection)
{
    HW_DEBUG("%s", __func__);
    connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}
