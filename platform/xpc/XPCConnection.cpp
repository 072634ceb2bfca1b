// A connection to a peer process: framing, dispatch, replies and the connection's life.

#include "xpc/XPCConnection.h"

#include "foundation/HandOff.h"
#include "xpc/XPCError.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"
#include "xpc/XPCLogging.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// A peer that stops reading must not stall a sender for ever.
constexpr int sendTimeoutMilliseconds = 10000;
/// How often a synchronous caller looks again while another thread may be reading its reply.
constexpr int synchronousPollMilliseconds = 10;

/// Lives on the connection's thread: the read notifier, and the target of work posted there.
/// The socket moves here when the connection goes, so that it closes after the notifier.
class ConnectionContext : public QObject
{
public:
    // Empty while the connection lives; ~XPCConnection moves the socket in. It is declared before
    // the notifier, so the notifier, destroyed first, never watches a closed descriptor number.
    UniqueFd socket;
    std::unique_ptr<QSocketNotifier> notifier;
};

// The meeting point of a synchronous caller and whichever thread reads its reply. Guarded by the
// connection's mutex until the caller has removed its pending entry. Once done is set, either
// error says why the call failed or frame and descriptors hold the reply, not yet decoded.
struct SyncSlot {
    bool done = false;
    std::optional<Error> error;
    XPCFrame frame;
    std::vector<UniqueFd> descriptors;
};

// A call that waits for its reply, filed under its call number. With a slot, reply and
// errorHandler are left empty and only the waiting caller removes the entry; without one, whoever
// ends the call takes the entry out first and then runs a handler.
struct PendingCall {
    QString selector;
    QList<XPCClassSet> replyClasses;
    XPCReplyBlock reply;
    XPCErrorHandler errorHandler;
    std::shared_ptr<SyncSlot> slot; // set for a synchronous call
};

/// One datagram as read, kept in arrival order until the connection's thread handles it.
struct Received {
    enum class What { Frame, BadFrame, End } what = What::Frame;
    XPCFrame frame;
    std::vector<UniqueFd> descriptors;
    Error error;
    // Used for bad frames, which have no usable frame to ask; good ones are matched by
    // frame.callID.
    quint64 callID = 0;
    bool answerable = true;
};

} // namespace

class XPCConnectionPrivate
{
public:
    // resume() leads from Initial or Suspended to Active, and suspend() from Active to Suspended.
    // Interrupted can only go on to Invalidated, which is final.
    enum class State { Initial, Active, Suspended, Interrupted, Invalidated };

    XPCConnection *q = nullptr;
    UniqueFd socket;
    // The descriptor's number, set once in the constructor, so any thread may use it without the
    // mutex. The socket member keeps the ownership.
    int fd = -1;
    std::optional<PeerCredentials> peer;
    uid_t expectedUID = ::geteuid();
    std::chrono::milliseconds synchronousTimeout{30000};

    mutable std::mutex mutex; // everything below
    State state = State::Initial;
    // Once set, send() refuses new calls with this error. invalidate() replaces an interruption
    // with "invalid" but keeps a more particular reason.
    std::optional<Error> endError; // why calls fail once the connection is over
    std::shared_ptr<const XPCInterface> exportedInterface;
    std::shared_ptr<XPCExportedObject> exportedObject;
    std::shared_ptr<const XPCInterface> remoteInterface;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    // Needed beside the state because a connection made without a socket starts out Invalidated,
    // and its handler must still run on the first invalidate().
    bool invalidationHandlerRan = false;
    std::map<quint64, PendingCall> pending;
    // Filled by any thread that reads the socket, emptied only on the connection's thread, or
    // dropped by invalidate().
    std::deque<Received> inbox;
    bool peerGone = false;
    QPointer<ConnectionContext> context;
    // The thread of the first successful resume(). Frames are handled there, so it needs a running
    // event loop.
    QThread *thread = nullptr;

    // Held from taking a datagram to filing it, so that the inbox keeps arrival order. Where both
    // are needed, take this one before mutex, never the other way round.
    std::mutex readMutex;  // one reader of the socket at a time
    std::mutex writeMutex; // one datagram at a time, in the order the callers got here
    // Starts at 1; one-way frames carry 0, as no reply will name them.
    std::atomic<quint64> nextCallID{1};

    // A peer without credentials is refused. By default a process of user 1000 accepts only peers
    // of user 1000.
    bool peerAllowed() const { return peer && peer->uid == expectedUID; }
    void readAvailable();
    void postInboxProcessing();
    void processInbox();
    void handle(Received received);
    void handleCall(Received &received, bool oneWay);
    void handleReply(Received &received);
    void interrupt();
    int sendFrame(const XPCFrame &frame, const std::vector<int> &descriptors = {});
    void sendError(quint64 callID, const Error &error);
    void failPending(const Error &error);
    void deliverReply(PendingCall &call, XPCFrame &frame, std::vector<UniqueFd> descriptors);
};

// --- Reading, on whichever thread holds the read mutex -------------------------------------------

void XPCConnectionPrivate::readAvailable()
{
    // Drains the socket until it would block or the stream ends. The caller must hold readMutex
    // but not mutex, which is taken here for each datagram.
    for (;;) {
        UnixPacketSocket::Packet packet;
        int errorNumber = 0;
        const auto status = UnixPacketSocket::receive(fd, std::size_t(XPCFrame::maximumSize), packet, &errorNumber);
        if (status == UnixPacketSocket::ReceiveStatus::WouldBlock)
            return;
        std::lock_guard lock(mutex);
        if (status != UnixPacketSocket::ReceiveStatus::Packet) {
            // The notifier and a synchronous caller can both see the end of the stream; only the
            // first to do so queues an End.
            if (peerGone)
                return;
            peerGone = true;
            if (status == UnixPacketSocket::ReceiveStatus::Failed)
                qCWarning(lcXPC) << "connection read failed:" << strerror(errorNumber);
            const Error interrupted = XPCError(NSXPCConnectionInterrupted, QStringLiteral("Connection interrupted"));
            // Synchronous callers are released at once, since one of them may be blocking the very
            // thread that would handle the End. Asynchronous calls wait for interrupt(), so that
            // replies read earlier still reach them.
            for (auto &[id, call] : pending) {
                if (call.slot && !call.slot->done) {
                    call.slot->done = true;
                    call.slot->error = interrupted;
                }
            }
            // Queued behind the frames already read, so these are handled before the connection
            // counts as interrupted.
            Received end;
            end.what = Received::What::End;
            inbox.push_back(std::move(end));
            return;
        }
        Received received;
        Error error;
        std::optional<XPCFrame> frame = XPCFrame::parse(packet.bytes, packet.fullSize, &error, &received.callID);
        // A frame whose descriptors were cut is refused even if it parses, because all of them
        // have been closed by now.
        if (!frame || packet.descriptorsCut) {
            received.what = Received::What::BadFrame;
            received.error = frame ? XPCError(XPCConnectionBadFrameError, QStringLiteral("Bad frame: too many descriptors"))
                                   : error;
            // A frame that says it is a reply is not answered: the peer is not waiting for one.
            const quint8 kind = packet.bytes.size() > 4 ? quint8(packet.bytes.at(4)) : 0;
            // The kind comes from the raw byte at offset 4, as a failed parse leaves no frame to
            // ask. A datagram of 4 bytes or fewer counts as kind 0.
            received.answerable = kind != quint8(XPCFrame::Kind::Reply) && kind != quint8(XPCFrame::Kind::ErrorReply);
            // Only a broken reply is looked up here. Each side numbers its own calls, so the
            // peer's bad call 7 must not end our call 7.
            const auto call = received.answerable ? pending.end() : pending.find(received.callID);
            if (call != pending.end() && call->second.slot && !call->second.slot->done) {
                call->second.slot->done = true;
                call->second.slot->error = received.error;
                continue;
            }
            inbox.push_back(std::move(received));
            continue;
        }
        received.frame = std::move(*frame);
        received.descriptors = std::move(packet.descriptors);
        const bool isReply = received.frame.kind == XPCFrame::Kind::Reply || received.frame.kind == XPCFrame::Kind::ErrorReply;
        if (isReply) {
            // A reply without a waiting slot goes on to the inbox, whether its call is
            // asynchronous or already gone; handleReply() tells the two apart.
            const auto call = pending.find(received.frame.callID);
            if (call != pending.end() && call->second.slot) {
                // A synchronous caller waits for this one; it decodes on its own thread.
                call->second.slot->done = true;
                call->second.slot->frame = std::move(received.frame);
                call->second.slot->descriptors = std::move(received.descriptors);
                continue;
            }
        }
        inbox.push_back(std::move(received));
    }
}

void XPCConnectionPrivate::postInboxProcessing()
{
    std::shared_ptr<XPCConnection> self;
    QPointer<ConnectionContext> target;
    {
        std::lock_guard lock(mutex);
        // Before the first resume() there is no thread to post to. The frames stay in the inbox,
        // and resume() posts for them.
        if (inbox.empty() || !context)
            return;
        target = context;
    }
    // Posted work must not keep the connection alive; if it is gone by then, nothing happens.
    std::weak_ptr<XPCConnection> weak = q->weak_from_this();
    // Queued even when the caller is on the connection's thread, so that handlers do not run
    // nested inside a synchronous caller's wait.
    QMetaObject::invokeMethod(target, foundation::handOff([weak] {
        if (auto connection = weak.lock())
            connection->d->processInbox();
    }), Qt::QueuedConnection);
}

// --- Handling, on the connection's thread --------------------------------------------------------

void XPCConnectionPrivate::processInbox()
{
    for (;;) {
        Received received;
        {
            std::lock_guard lock(mutex);
            // Looked at again before each item, so a handler that suspends the connection stops
            // the loop at once. What is left waits for resume().
            if (state != State::Active || inbox.empty())
                return;
            received = std::move(inbox.front());
            inbox.pop_front();
        }
        // Runs without the mutex, which is not recursive: handlers may call back into the
        // connection.
        handle(std::move(received));
    }
}

void XPCConnectionPrivate::handle(Received received)
{
    switch (received.what) {
    case Received::What::End:
        interrupt();
        return;
    case Received::What::BadFrame: {
        qCWarning(lcXPC) << "refused a frame:" << received.error.localizedDescription();
        if (received.answerable) {
            sendError(received.callID, received.error);
            return;
        }
        // A broken reply still ends the call it answers.
        PendingCall call;
        {
            std::lock_guard lock(mutex);
            const auto found = pending.find(received.callID);
            // Synchronous calls were already ended in readAvailable(), and their entries belong to
            // the waiting caller. A missing entry means that the call has ended some other way.
            if (found == pending.end() || found->second.slot)
                return;
            call = std::move(found->second);
            pending.erase(found);
        }
        if (call.errorHandler)
            call.errorHandler(received.error);
        return;
    }
    case Received::What::Frame:
        break;
    }
    switch (received.frame.kind) {
    case XPCFrame::Kind::Call:
        handleCall(received, false);
        return;
    case XPCFrame::Kind::OneWay:
        handleCall(received, true);
        return;
    case XPCFrame::Kind::Reply:
    case XPCFrame::Kind::ErrorReply:
        handleReply(received);
        return;
    }
}

// Checks the selector, then the direction, then the arguments, and only then invokes the exported
// object. A refusal goes back to the peer as an error reply, or just to the log when the message
// is one-way.
void XPCConnectionPrivate::handleCall(Received &received, bool oneWay)
{
    const XPCFrame &frame = received.frame;
    std::shared_ptr<const XPCInterface> interface;
    std::shared_ptr<XPCExportedObject> object;
    {
        // Copies keep both alive through the call, even if a setter replaces them from another
        // thread meanwhile.
        std::lock_guard lock(mutex);
        interface = exportedInterface;
        object = exportedObject;
    }
    auto refuse = [&](const Error &error) {
        if (oneWay)
            qCWarning(lcXPC) << "dropped a one-way message:" << error.localizedDescription();
        else
            sendError(frame.callID, error);
    };
    const XPCMethod *method = interface ? interface->method(frame.selector) : nullptr;
    if (!method || !object || !object->respondsToSelector(frame.selector)) {
        refuse(XPCError(XPCConnectionUnknownSelectorError,
                        QStringLiteral("Unknown selector %1").arg(frame.selector)));
        return;
    }
    // The peer's idea of the method must match ours: a call to a one-way method would never be
    // answered, and a one-way message to a replying method has no call number to answer.
    if (method->isOneWay() != oneWay) {
        refuse(XPCError(XPCConnectionUnknownSelectorError,
                        QStringLiteral("%1 is %2").arg(frame.selector, method->isOneWay() ? QStringLiteral("one-way")
                                                                                          : QStringLiteral("a call"))));
        return;
    }
    Error error;
    // Decoding admits only the classes that the interface allows for each argument, so the object
    // never sees values of another kind.
    const std::optional<QVariantList> arguments =
        XPCKeyedUnarchiver::unarchivedValues(frame.body, method->arguments, std::move(received.descriptors), &error);
    if (!arguments) {
        refuse(error);
        return;
    }
    // Stays empty for a one-way method, so the object must not call it there.
    XPCReplyBlock reply;
    if (!oneWay) {
        std::weak_ptr<XPCConnection> weak = q->weak_from_this();
        // Shared by all copies of the block and atomic, so the first answer wins whichever thread
        // gives it; later ones are ignored.
        auto answered = std::make_shared<std::atomic_bool>(false);
        reply = [weak, answered, id = frame.callID, selector = frame.selector](const QVariantList &values) {
            if (answered->exchange(true))
                return;
            // An object may keep the block for long without keeping the connection alive. An
            // answer after the connection has gone is dropped.
            const auto connection = weak.lock();
            if (!connection)
                return;
            std::vector<int> descriptors;
            Error encodeError;
            XPCFrame answer{XPCFrame::Kind::Reply, id, {}, XPCKeyedArchiver::archivedDataWithValues(values, &descriptors, &encodeError)};
            // An empty body means that the values could not be encoded. The peer gets that error
            // instead, as the block is now used up and its caller would otherwise wait in vain.
            if (answer.body.isEmpty()) {
                qCWarning(lcXPC) << "the reply to" << selector << "cannot be sent:" << encodeError.localizedDescription();
                connection->d->sendError(id, encodeError);
                return;
            }
            connection->d->sendFrame(answer, descriptors);
        };
    }
    object->invoke(frame.selector, *arguments, std::move(reply));
}

void XPCConnectionPrivate::handleReply(Received &received)
{
    PendingCall call;
    {
        std::lock_guard lock(mutex);
        const auto found = pending.find(received.frame.callID);
        // Happens when a call timed out or was failed before its reply came, or when a second
        // reply names the same call.
        if (found == pending.end()) {
            qCDebug(lcXPC) << "dropped a reply to call" << received.frame.callID << "that no one waits for";
            return;
        }
        // Taken out before the block runs, so a call is answered once and the block is free to
        // send new calls.
        call = std::move(found->second);
        pending.erase(found);
    }
    deliverReply(call, received.frame, std::move(received.descriptors));
}

// Used by handleReply() on the connection's thread and by send() on a synchronous caller's own
// thread. One of the call's two blocks runs, if set: reply for values that decode, errorHandler
// for an error reply or values outside replyClasses.
void XPCConnectionPrivate::deliverReply(PendingCall &call, XPCFrame &frame, std::vector<UniqueFd> descriptors)
{
    if (frame.kind == XPCFrame::Kind::ErrorReply) {
        if (call.errorHandler)
            call.errorHandler(XPCFrame::errorFromBody(frame.body));
        return;
    }
    Error error;
    const std::optional<QVariantList> values =
        XPCKeyedUnarchiver::unarchivedValues(frame.body, call.replyClasses, std::move(descriptors), &error);
    if (!values) {
        qCWarning(lcXPC) << "the reply to" << call.selector << "was refused:" << error.localizedDescription();
        if (call.errorHandler)
            call.errorHandler(error);
        return;
    }
    if (call.reply)
        call.reply(*values);
}

void XPCConnectionPrivate::interrupt()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex);
        if (state == State::Invalidated || state == State::Interrupted)
            return;
        state = State::Interrupted;
        endError = XPCError(NSXPCConnectionInterrupted, QStringLiteral("Connection interrupted"));
        handler = interruptionHandler;
        // A socket whose peer has closed stays readable, so an enabled notifier would fire without
        // end.
        if (context && context->notifier)
            context->notifier->setEnabled(false);
    }
    // The interruption handler runs before the waiting calls get their errors; invalidate() does
    // it the other way round.
    if (handler)
        handler();
    failPending(XPCError(NSXPCConnectionInterrupted, QStringLiteral("Connection interrupted")));
}

void XPCConnectionPrivate::failPending(const Error &error)
{
    std::vector<PendingCall> failed;
    {
        std::lock_guard lock(mutex);
        for (auto it = pending.begin(); it != pending.end();) {
            // Entries with a slot are marked but left in the map, because send() removes its own.
            // A reply that already arrived is kept, not overwritten by the error.
            if (it->second.slot) {
                if (!it->second.slot->done) {
                    it->second.slot->done = true;
                    it->second.slot->error = error;
                }
                ++it;
                continue;
            }
            failed.push_back(std::move(it->second));
            it = pending.erase(it);
        }
    }
    // Handlers run after the lock is released, since they may well send again.
    for (PendingCall &call : failed)
        if (call.errorHandler)
            call.errorHandler(error);
}

// --- Writing, from any thread --------------------------------------------------------------------

int XPCConnectionPrivate::sendFrame(const XPCFrame &frame, const std::vector<int> &descriptors)
{
    const QByteArray bytes = frame.encoded();
    if (bytes.isEmpty())
        return EMSGSIZE;
    // A lock of its own, because a send can block for up to 10 seconds and must not hold up
    // readers and setters, which need mutex.
    std::lock_guard lock(writeMutex);
    return UnixPacketSocket::send(fd, bytes, descriptors);
}

void XPCConnectionPrivate::sendError(quint64 callID, const Error &error)
{
    sendFrame(XPCFrame{XPCFrame::Kind::ErrorReply, callID, {}, XPCFrame::errorBody(error)});
}

// --- XPCConnection -------------------------------------------------------------------------------

XPCConnection::XPCConnection(UniqueFd socket)
    : d(std::make_unique<XPCConnectionPrivate>())
{
    d->q = this;
    // Read before the move, which leaves -1 behind.
    d->fd = socket.get();
    d->socket = std::move(socket);
    if (d->fd >= 0) {
        UnixPacketSocket::setSendTimeout(d->fd, sendTimeoutMilliseconds);
        UnixPacketSocket::setSendBufferSize(d->fd, int(XPCFrame::maximumSize));
        d->peer = UnixPacketSocket::peerCredentials(d->fd);
    } else {
        // Without a socket the object still exists but is over from the start: send() reports
        // endError, so factories need not return null.
        d->state = XPCConnectionPrivate::State::Invalidated;
        d->endError = XPCError(NSXPCConnectionInvalid, QStringLiteral("Couldn't communicate with a helper application."));
    }
}

std::shared_ptr<XPCConnection> XPCConnection::connectionWithSocket(UniqueFd socket)
{
    // A shared_ptr must own the connection, as posted work and proxies rely on weak_from_this()
    // and shared_from_this().
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::move(socket)));
}

std::shared_ptr<XPCConnection> XPCConnection::connectionWithListenerEndpoint(const XPCListenerEndpoint &endpoint)
{
    UniqueFd mine, theirs;
    if (!endpoint.isValid() || !UnixPacketSocket::makePair(mine, theirs))
        return connectionWithSocket(UniqueFd());
    const XPCFrame request{XPCFrame::Kind::OneWay, 0, QStringLiteral("$connect"),
                           XPCKeyedArchiver::archivedDataWithValues({}, nullptr)};
    // The kernel duplicates the far end for the listener, and ours closes on return. If it stayed
    // open here, the peer's exit would not show as the end of the stream.
    if (const int failure = UnixPacketSocket::send(endpoint.fileDescriptor(), request.encoded(), {theirs.get()})) {
        qCWarning(lcXPC) << "the listener cannot be reached:" << strerror(failure);
        return connectionWithSocket(UniqueFd());
    }
    // This process made the pair, so the kernel names it as the peer: processIdentifier() gives
    // our own pid on this side.
    return connectionWithSocket(std::move(mine));
}

XPCConnection::~XPCConnection()
{
    std::lock_guard lock(d->mutex);
    if (d->context) {
        // Closing the socket here could let its number be reused while the notifier still watches
        // it, so the context takes it along.
        d->context->socket = std::move(d->socket);
        // A notifier must be destroyed on the thread it lives on: directly when we are there,
        // otherwise through that thread's event loop.
        if (QThread::currentThread() == d->thread)
            delete d->context.data();
        else
            QMetaObject::invokeMethod(d->context, foundation::handOff([context = d->context.data()] { delete context; }),
                                      Qt::QueuedConnection);
    }
}

void XPCConnection::setExportedInterface(std::shared_ptr<const XPCInterface> interface)
{
    std::lock_guard lock(d->mutex);
    d->exportedInterface = std::move(interface);
}

void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object)
{
    std::lock_guard lock(d->mutex);
    d->exportedObject = std::move(object);
}

void XPCConnection::setRemoteObjectInterface(std::shared_ptr<const XPCInterface> interface)
{
    std::lock_guard lock(d->mutex);
    d->remoteInterface = std::move(interface);
}

std::shared_ptr<const XPCInterface> XPCConnection::remoteObjectInterface() const
{
    std::lock_guard lock(d->mutex);
    return d->remoteInterface;
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(d->mutex);
    d->interruptionHandler = std::move(handler);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(d->mutex);
    d->invalidationHandler = std::move(handler);
}

void XPCConnection::setExpectedPeerUID(uid_t uid)
{
    std::lock_guard lock(d->mutex);
    // Checked by resume() and by each later send().
    d->expectedUID = uid;
}

void XPCConnection::setSynchronousTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(d->mutex);
    d->synchronousTimeout = timeout;
}

pid_t XPCConnection::processIdentifier() const
{
    return d->peer ? d->peer->pid : 0;
}

uid_t XPCConnection::effectiveUserIdentifier() const
{
    return d->peer ? d->peer->uid : 0;
}

void XPCConnection::resume()
{
    bool refused = false;
    {
        std::lock_guard lock(d->mutex);
        using State = XPCConnectionPrivate::State;
        if (d->state == State::Invalidated || d->state == State::Interrupted || d->state == State::Active)
            return;
        if (!d->peerAllowed()) {
            refused = true;
        } else {
            // Only the first resume() makes the context; after a suspend() the same notifier is
            // switched on again.
            if (!d->context) {
                d->thread = QThread::currentThread();
                d->context = new ConnectionContext;
                d->context->notifier = std::make_unique<QSocketNotifier>(d->fd, QSocketNotifier::Read);
                std::weak_ptr<XPCConnection> weak = weak_from_this();
                QObject::connect(d->context->notifier.get(), &QSocketNotifier::activated, d->context, [weak] {
                    const auto connection = weak.lock();
                    if (!connection)
                        return;
                    {
                        std::lock_guard readLock(connection->d->readMutex);
                        connection->d->readAvailable();
                    }
                    // readMutex is free again by now, so a handler may make a synchronous call,
                    // which needs it for reading.
                    connection->d->processInbox();
                });
            }
            // Stays off when a synchronous caller has already read the end of the stream; the
            // queued End then brings the interruption.
            d->context->notifier->setEnabled(!d->peerGone);
            d->state = State::Active;
        }
    }
    if (refused) {
        qCWarning(lcXPC) << "refused a peer of user" << (d->peer ? qint64(d->peer->uid) : -1)
                         << "process" << processIdentifier();
        {
            std::lock_guard lock(d->mutex);
            // Set first, so that invalidate() hands this reason to waiting calls and not the
            // general one.
            d->endError = XPCError(XPCConnectionPeerNotAllowedError, QStringLiteral("The peer's user is not allowed."));
        }
        invalidate();
        return;
    }
    // What synchronous callers read before the resume waits here.
    d->postInboxProcessing();
}

void XPCConnection::suspend()
{
    std::lock_guard lock(d->mutex);
    if (d->state != XPCConnectionPrivate::State::Active)
        return;
    d->state = XPCConnectionPrivate::State::Suspended;
    // A notifier may be switched only on its own thread. After a suspend from elsewhere it keeps
    // filling the inbox, but processInbox() leaves the frames there until resume().
    if (d->context && d->context->notifier && QThread::currentThread() == d->thread)
        d->context->notifier->setEnabled(false);
}

void XPCConnection::invalidate()
{
    std::function<void()> handler;
    Error error;
    {
        std::lock_guard lock(d->mutex);
        if (d->state == XPCConnectionPrivate::State::Invalidated && d->invalidationHandlerRan)
            return;
        d->state = XPCConnectionPrivate::State::Invalidated;
        if (!d->endError || d->endError->code() == NSXPCConnectionInterrupted)
            d->endError = XPCError(NSXPCConnectionInvalid, QStringLiteral("Connection invalid"));
        error = *d->endError;
        d->invalidationHandlerRan = true;
        handler = std::move(d->invalidationHandler);
        d->interruptionHandler = nullptr;
        d->inbox.clear();
        // Shut down, not closed: threads polling or sending are woken, while the number stays ours
        // until the destructor, so none of them can hit a reused descriptor.
        if (d->fd >= 0)
            ::shutdown(d->fd, SHUT_RDWR);
        if (d->context) {
            QPointer<ConnectionContext> context = d->context;
            QMetaObject::invokeMethod(context, foundation::handOff([context] {
                if (context && context->notifier)
                    context->notifier->setEnabled(false);
            }), Qt::AutoConnection);
        }
    }
    d->failPending(error);
    if (handler)
        handler();
}

XPCRemoteObjectProxy XPCConnection::remoteObjectProxy()
{
    return XPCRemoteObjectProxy(shared_from_this(), false, {});
}

XPCRemoteObjectProxy XPCConnection::remoteObjectProxyWithErrorHandler(XPCErrorHandler handler)
{
    return XPCRemoteObjectProxy(shared_from_this(), false, std::move(handler));
}

XPCRemoteObjectProxy XPCConnection::synchronousRemoteObjectProxyWithErrorHandler(XPCErrorHandler handler)
{
    return XPCRemoteObjectProxy(shared_from_this(), true, std::move(handler));
}

// Checks the call against the remote interface, encodes it, files it in pending and sends it. An
// asynchronous call returns then; a synchronous one reads the socket itself until its slot is done
// or time runs out, and runs its blocks on the calling thread. One-way methods never wait.
void XPCConnection::send(bool synchronous, const QString &selector, const QVariantList &arguments,
                         XPCReplyBlock reply, const XPCErrorHandler &errorHandler)
{
    auto fail = [&](const Error &error) {
        if (errorHandler)
            errorHandler(error);
    };
    std::shared_ptr<const XPCInterface> interface;
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(d->mutex);
        if (d->endError) {
            fail(*d->endError);
            return;
        }
        if (!d->peerAllowed()) {
            fail(XPCError(XPCConnectionPeerNotAllowedError, QStringLiteral("The peer's user is not allowed.")));
            return;
        }
        interface = d->remoteInterface;
        timeout = d->synchronousTimeout;
    }
    const XPCMethod *method = interface ? interface->method(selector) : nullptr;
    if (!method || method->arguments.size() != arguments.size()) {
        fail(XPCError(XPCConnectionUnknownSelectorError,
                      QStringLiteral("%1 with %2 arguments is not in the remote interface").arg(selector).arg(arguments.size())));
        return;
    }
    std::vector<int> descriptors;
    Error error;
    XPCFrame frame{method->isOneWay() ? XPCFrame::Kind::OneWay : XPCFrame::Kind::Call, 0, selector,
                   XPCKeyedArchiver::archivedDataWithValues(arguments, &descriptors, &error)};
    if (frame.body.isEmpty()) {
        fail(error);
        return;
    }
    if (method->isOneWay()) {
        // Success means only that the kernel took the datagram, not that the peer read or accepted
        // it.
        if (const int failure = d->sendFrame(frame, descriptors))
            fail(XPCError(NSXPCConnectionInterrupted, QStringLiteral("The message could not be sent: %1").arg(strerror(failure))));
        return;
    }
    frame.callID = d->nextCallID.fetch_add(1);
    auto slot = synchronous ? std::make_shared<SyncSlot>() : nullptr;
    {
        // Filed before sending, because another thread may read the reply before sendFrame()
        // returns.
        std::lock_guard lock(d->mutex);
        d->pending[frame.callID] = PendingCall{selector, *method->reply, synchronous ? XPCReplyBlock() : std::move(reply),
                                               synchronous ? XPCErrorHandler() : errorHandler, slot};
    }
    if (const int failure = d->sendFrame(frame, descriptors)) {
        PendingCall call;
        {
            std::lock_guard lock(d->mutex);
            const auto found = d->pending.find(frame.callID);
            if (found == d->pending.end())
                return; // failed meanwhile through invalidation
            call = std::move(found->second);
            d->pending.erase(found);
        }
        fail(XPCError(NSXPCConnectionInterrupted, QStringLiteral("The message could not be sent: %1").arg(strerror(failure))));
        return;
    }
    if (!synchronous)
        return;

    // Counted from the end of the send. With the default 30000 ms, a send that blocks for nearly
    // 10 s makes about 40 s in all.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(d->mutex);
            if (slot->done)
                break;
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            break;
        // Another thread may take our reply, and then poll would not wake for it, so the slot is
        // checked at least every 10 ms. With 4 ms left, the wait is 4.
        pollfd readable{d->fd, POLLIN, 0};
        ::poll(&readable, 1, int(std::min<qint64>(remaining.count(), synchronousPollMilliseconds)));
        // A hang-up or error counts too, so that readAvailable() finds the end of the stream. If
        // another thread was faster, it simply finds nothing to read.
        if (readable.revents) {
            std::lock_guard readLock(d->readMutex);
            d->readAvailable();
        }
        // Frames read here for others go to the connection's thread. If that is this thread, they
        // wait until it is back in its event loop.
        d->postInboxProcessing();
    }
    PendingCall call;
    {
        std::lock_guard lock(d->mutex);
        const auto found = d->pending.find(frame.callID);
        // With the entry gone, no reader can reach the slot any more, so the code below uses it
        // without the lock.
        if (found != d->pending.end()) {
            call = std::move(found->second);
            d->pending.erase(found);
        }
        if (!slot->done) {
            // Its reply, should it come, finds no one waiting and is dropped.
            slot->done = true;
            slot->error = XPCError(XPCConnectionTimedOutError,
                                   QStringLiteral("%1 got no reply within %2 ms").arg(selector).arg(timeout.count()));
        }
    }
    if (slot->error) {
        fail(*slot->error);
        return;
    }
    // The blocks were kept out of the pending entry so that no other thread could run them; they
    // join it only now, for decoding on this thread.
    call.reply = std::move(reply);
    call.errorHandler = errorHandler;
    d->deliverReply(call, slot->frame, std::move(slot->descriptors));
}

void XPCRemoteObjectProxy::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) const
{
    if (!m_connection) {
        if (m_errorHandler)
            m_errorHandler(XPCError(NSXPCConnectionInvalid, QStringLiteral("Connection invalid")));
        return;
    }
    m_connection->send(m_synchronous, selector, arguments, std::move(reply), m_errorHandler);
}
