/*
 * Runs one TLS client connection over a non-blocking socket as a small state machine: connecting,
 * handshaking, open, closed. Socket notifiers live on the shared work loop and fire once per
 * arming; an activation posts ready() to the owner's queue, which moves the state on or reports an
 * event. Reads and writes go straight to OpenSSL, and their outcome decides which side is armed
 * next, so a path that neither arms nor queues a check leaves that side silent. The client is told
 * of events through deliver(), which stops once close() has run. The two endpoint addresses have a
 * lock of their own so that other threads can read them.
 */
#include "Cast/CXSocketStream.h"

#include "Cast/CXSocketAddress.h"
#include "Cast/CXWorkLoop.h"

#include <QSocketNotifier>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// The description of a TLS failure: errSSLClosedAbort in the system's SSL error codes.
constexpr qint64 kTLSFailureCode = -9806;

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the device has gone; this
// one sends with MSG_NOSIGNAL instead, so the library never depends on the program ignoring it.
int bioWrite(BIO *bio, const char *data, int length)
{
    // The descriptor itself is stored in the BIO's data pointer, not a pointer to it.
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // Flags from an earlier call must go first, or a real failure now would still look like a
    // retry.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a system call
    // failure, so a full socket buffer leads to arming the notifier.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return int(sent);
}

int bioRead(BIO *bio, char *data, int length)
{
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t received = ::recv(fd, data, size_t(length), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(received);
}

long bioControl(BIO *, int command, long, void *)
{
    // OpenSSL flushes the BIO after writing handshake messages and takes 0 as a failure, so flush
    // must answer 1 although nothing is buffered here. Other commands answer 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO *bio)
{
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *socketMethod()
{
    // Built once, on first use, and shared by the streams for the life of the process.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "Cast socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

SSL_CTX *clientContext()
{
    static SSL_CTX *context = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        // A device presents a certificate of its own making: neither its chain nor its name is
        // checked.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // A peer that closes without close_notify has ended the stream, not failed it.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Partial writes let SSL_write return after some records are sent: 40000 bytes may come
        // back as 16384. A moving buffer lets a blocked write be repeated with the same bytes at
        // another address, as happens when the caller's buffer is reallocated.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return context;
}

Error tlsError()
{
    char text[256] = "TLS failure";
    // Takes the oldest queued error, usually the root cause; with an empty queue the default text
    // stays.
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    // The error queue belongs to the thread, not to this connection, so leftovers could be blamed
    // on the next TLS call made there.
    ERR_clear_error();
    return Error(NSOSStatusErrorDomain, kTLSFailureCode, {{NSLocalizedDescriptionKey, QString::fromUtf8(text)}});
}

} // namespace

std::shared_ptr<CXSocketStream> CXSocketStream::create(const QByteArray &address, std::shared_ptr<DispatchQueue> queue,
                                                       Client client)
{
    // The constructor is private, which rules out make_shared. Shared ownership is required
    // because the callbacks are built on weak_from_this().
    return std::shared_ptr<CXSocketStream>(new CXSocketStream(address, std::move(queue), std::move(client)));
}

CXSocketStream::CXSocketStream(const QByteArray &address, std::shared_ptr<DispatchQueue> queue, Client client)
    : m_address(address), m_queue(std::move(queue)), m_client(std::move(client))
{
}

CXSocketStream::~CXSocketStream()
{
    close();
}

void CXSocketStream::open()
{
    // A stream opens once; a second call, or one after close(), does nothing.
    if (m_state != State::Idle)
        return;
    sockaddr_storage storage;
    socklen_t length = 0;
    m_state = State::Connecting;
    if (!CXSocketAddressToSockaddr(m_address, &storage, &length)) {
        failLater(Error::posix(EAFNOSUPPORT));
        return;
    }
    m_socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_socket < 0) {
        failLater(Error::posix(errno));
        return;
    }
    const int on = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // EINPROGRESS is the normal answer of a non-blocking connect. Success at once takes the same
    // path, since the socket is then writable and the write notifier fires.
    if (::connect(m_socket, reinterpret_cast<sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS) {
        failLater(Error::posix(errno));
        return;
    }
    std::weak_ptr<CXSocketStream> weak = weak_from_this();
    const int fd = m_socket;
    // Notifiers must be created on the thread whose event loop serves them. The call waits for the
    // block, so capturing `this` is sound here, while the later activations hold a weak pointer.
    CXWorkLoop::sharedWorkLoop().dispatchSync([this, weak, fd] {
        auto make = [weak, fd](QSocketNotifier::Type type, Side side) {
            auto *notifier = new QSocketNotifier(qintptr(fd), type);
            notifier->setEnabled(false);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak, side, notifier] {
                // Level-triggered: quiet until the stream asks again.
                notifier->setEnabled(false);
                if (const std::shared_ptr<CXSocketStream> stream = weak.lock()) {
                    stream->m_queue->async([weak, side] {
                        if (const std::shared_ptr<CXSocketStream> s = weak.lock())
                            s->ready(side);
                    });
                }
            });
            return notifier;
        };
        m_readNotifier = make(QSocketNotifier::Read, Side::Read);
        m_writeNotifier = make(QSocketNotifier::Write, Side::Write);
        // The connection's completion shows as writability.
        m_writeNotifier->setEnabled(true);
    });
}

void CXSocketStream::removeNotifiers()
{
    if (!m_readNotifier && !m_writeNotifier)
        return;
    CXWorkLoop::sharedWorkLoop().dispatchSync([this] {
        // Disabled at once, so the socket may close now; deleted from the event loop, since this may
        // run inside one of their own activations.
        for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        m_readNotifier = m_writeNotifier = nullptr;
    });
}

void CXSocketStream::close()
{
    if (m_state == State::Closed)
        return;
    // Set before anything is torn down, so that work already queued finds the stream closed and
    // does nothing.
    m_state = State::Closed;
    m_client = nullptr;
    removeNotifiers();
    if (m_ssl) {
        ERR_clear_error();
        // Sends through the BIO and therefore has to come before the socket is closed. The result
        // is ignored, and no answer from the peer is awaited.
        SSL_shutdown(m_ssl); // one polite close_notify, if the socket takes it
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    // The BIO does not own the descriptor, so it is closed here. The notifiers are already off by
    // now; otherwise they could watch a reused descriptor number.
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    std::lock_guard lock(m_localLock);
    m_localAddress.clear();
    m_peerAddress.clear();
}

QByteArray CXSocketStream::localAddress() const
{
    std::lock_guard lock(m_localLock);
    return m_localAddress;
}

QByteArray CXSocketStream::peerAddress() const
{
    std::lock_guard lock(m_localLock);
    return m_peerAddress;
}

void CXSocketStream::arm(Side side)
{
    if (m_state == State::Closed)
        return;
    std::weak_ptr<CXSocketStream> weak = weak_from_this();
    // Queued because notifiers may be touched on the work loop's thread alone. By the time it
    // runs, close() may have removed them, hence the null check.
    CXWorkLoop::sharedWorkLoop().dispatchAsync([weak, side] {
        const std::shared_ptr<CXSocketStream> stream = weak.lock();
        if (!stream)
            return;
        if (QSocketNotifier *notifier = side == Side::Read ? stream->m_readNotifier : stream->m_writeNotifier)
            notifier->setEnabled(true);
    });
}

void CXSocketStream::deliver(Side side, Event event)
{
    if (m_state == State::Closed || !m_client)
        return;
    // The client may close (and drop) the stream from its handler.
    const std::shared_ptr<CXSocketStream> self = shared_from_this();
    // Calls a copy, because close() clears m_client and would otherwise destroy the function while
    // it is running.
    const Client client = m_client;
    client(this, side, event);
}

void CXSocketStream::fail(Side side, Error error)
{
    // Stored before the event goes out, so the handler can already ask streamError(). The state
    // does not change; releasing the socket is left to close().
    m_error = std::move(error);
    deliver(side, ErrorOccurred);
}

void CXSocketStream::failLater(Error error)
{
    // Reported from the queue, as every event is, never from inside the caller's `open`.
    std::weak_ptr<CXSocketStream> weak = weak_from_this();
    m_queue->async([weak, error] {
        if (const std::shared_ptr<CXSocketStream> stream = weak.lock())
            stream->fail(Side::Read, error);
    });
}

void CXSocketStream::ready(Side side)
{
    switch (m_state) {
    case State::Connecting: {
        int error = 0;
        socklen_t length = sizeof error;
        // Writability says just that the connection attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            fail(Side::Read, Error::posix(error));
            return;
        }
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        // A failure here is not fatal: the address stays empty and the connection goes on.
        if (::getsockname(m_socket, reinterpret_cast<sockaddr *>(&local), &localLength) == 0) {
            std::lock_guard lock(m_localLock);
            m_localAddress = CXSocketAddressFromSockaddr(reinterpret_cast<sockaddr *>(&local), localLength);
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(m_socket, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0) {
            std::lock_guard lock(m_localLock);
            m_peerAddress = CXSocketAddressFromSockaddr(reinterpret_cast<sockaddr *>(&peer), peerLength);
        }
        m_ssl = SSL_new(clientContext());
        BIO *bio = BIO_new(socketMethod());
        BIO_set_data(bio, reinterpret_cast<void *>(intptr_t(m_socket)));
        // Using one BIO for both directions hands over its single reference, so SSL_free()
        // releases it too.
        SSL_set_bio(m_ssl, bio, bio);
        SSL_set_connect_state(m_ssl);
        m_state = State::Handshaking;
        // Started directly, since a TLS client speaks first and the write notifier has just
        // switched itself off; waiting for the peer would stall.
        handshake();
        return;
    }
    case State::Handshaking:
        handshake();
        return;
    case State::Open:
        if (side == Side::Read)
            checkReadable();
        else
            deliver(Side::Write, CanAcceptBytes);
        return;
    case State::Idle:
    case State::Closed:
        return;
    }
}

void CXSocketStream::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_state = State::Open;
        deliver(Side::Read, OpenCompleted);
        deliver(Side::Write, OpenCompleted);
        // Either handler above may have closed the stream, which frees m_ssl.
        if (m_state != State::Open)
            return;
        // Application data may have arrived along with the end of the handshake and already sit
        // inside OpenSSL. If there is none, the peek ends in WANT_READ and so arms the read side
        // for the first time.
        checkReadable();
        arm(Side::Write);
        return;
    }
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
        arm(Side::Read);
        return;
    case SSL_ERROR_WANT_WRITE:
        arm(Side::Write);
        return;
    case SSL_ERROR_SYSCALL:
        if (errno != 0) {
            fail(Side::Read, Error::posix(errno));
            return;
        }
        [[fallthrough]];
    default:
        fail(Side::Read, tlsError());
        return;
    }
}

qint64 CXSocketStream::sslFailure(int result, Side side)
{
    // Saved first, because the calls below may change errno. Callers set it to 0 before the TLS
    // call, so a non-zero value comes from that call.
    const int savedErrno = errno;
    switch (SSL_get_error(m_ssl, result)) {
    // The side armed follows what OpenSSL waits for, not the caller's operation: a write may need
    // incoming bytes first.
    case SSL_ERROR_WANT_READ:
        arm(Side::Read);
        return WouldBlock;
    case SSL_ERROR_WANT_WRITE:
        arm(Side::Write);
        return WouldBlock;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return 0;
    case SSL_ERROR_SYSCALL:
        // No errno and no queued error means the peer closed the connection without a
        // close_notify, which counts as the end.
        if (savedErrno == 0 && ERR_peek_error() == 0)
            return 0;
        if (savedErrno != 0) {
            ERR_clear_error();
            m_error = Error::posix(savedErrno);
            return -1;
        }
        [[fallthrough]];
    default:
        m_error = tlsError();
        return -1;
    }
}

void CXSocketStream::checkReadable()
{
    if (m_state != State::Open)
        return;
    char byte;
    ERR_clear_error();
    errno = 0;
    // Peeking makes OpenSSL decrypt a record but leaves the byte in place, so the client's read
    // still gets all the data.
    const int result = SSL_peek(m_ssl, &byte, 1);
    if (result > 0) {
        deliver(Side::Read, HasBytesAvailable);
        return;
    }
    // WouldBlock needs no event: sslFailure() has already armed the notifier that leads back here.
    const qint64 outcome = sslFailure(result, Side::Read);
    if (outcome == 0)
        deliver(Side::Read, EndEncountered);
    else if (outcome == -1)
        deliver(Side::Read, ErrorOccurred);
}

qint64 CXSocketStream::read(char *buffer, qint64 capacity)
{
    if (m_state != State::Open)
        return -1;
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int. Without the clamp a capacity of 4294967296 would turn into 0.
    const int result = SSL_read(m_ssl, buffer, int(std::min<qint64>(capacity, INT_MAX)));
    // End and failure reach the caller through the return value; no event is delivered from here.
    if (result <= 0)
        return sslFailure(result, Side::Read);
    // Bytes OpenSSL already holds never make the socket readable again: report them now.
    if (SSL_pending(m_ssl) > 0 || SSL_has_pending(m_ssl)) {
        std::weak_ptr<CXSocketStream> weak = weak_from_this();
        // Queued rather than called, so a handler that reads is not entered again from inside its
        // own read. With 150 bytes decrypted and 100 read, the remaining 50 are announced this
        // way.
        m_queue->async([weak] {
            if (const std::shared_ptr<CXSocketStream> stream = weak.lock())
                stream->checkReadable();
        });
    } else {
        arm(Side::Read);
    }
    return result;
}

qint64 CXSocketStream::write(const char *bytes, qint64 length)
{
    if (m_state != State::Open)
        return -1;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(m_ssl, bytes, int(std::min<qint64>(length, INT_MAX)));
    if (result <= 0)
        return sslFailure(result, Side::Write);
    // Armed after a partial write as well, so the caller can send the rest on the next
    // can-accept-bytes event.
    arm(Side::Write);
    return result;
}

bool CXSocketStream::hasBytesAvailable() const
{
    // Looks at what OpenSSL holds, not at the socket. The held bytes may be an incomplete record,
    // so a read can still answer WouldBlock.
    return m_state == State::Open && (SSL_pending(m_ssl) > 0 || SSL_has_pending(m_ssl));
}

bool CXSocketStream::canAcceptBytes() const
{
    // Tells that the stream is open, not that the socket has room; write() may still answer
    // WouldBlock.
    return m_state == State::Open;
}
