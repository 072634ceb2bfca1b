#pragma once
/// The TLS stream pair to one device, as the channel's connection sees it: a non-blocking TCP
/// socket watched by the shared work loop's Qt event loop, OpenSSL on top (no chain validation,
/// no host-name check, no client certificate), and the events of a read and a write stream
/// delivered on the owner's serial queue.
///
/// Event rules: both sides report open-completed once the TLS handshake is done. Has-bytes-available
/// comes only when decrypted application data is there (a record holding no data, such as a
/// session ticket, reports nothing), once per read: after a read the stream reports again at once
/// when OpenSSL still holds decrypted bytes or a whole record (two frames in one record), else
/// when the socket becomes readable. Can-accept-bytes comes after the handshake and then once after
/// each write, when the socket can take more. The end of the stream (close_notify or the peer
/// closing) is end-encountered on the read side; failures are error-occurred with the error.
/// Nothing is reported after `close`.

#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSocketNotifier;
typedef struct ssl_st SSL;

class CXSocketStream : public std::enable_shared_from_this<CXSocketStream>
{
public:
    enum class Side { Read, Write };
    enum Event : unsigned long {
        OpenCompleted = 1,
        HasBytesAvailable = 2,
        CanAcceptBytes = 4,
        ErrorOccurred = 8,
        EndEncountered = 16,
    };
    /// What `read` and `write` answer when the socket has nothing for them after all.
    static constexpr qint64 WouldBlock = -2;
    using Client = std::function<void(CXSocketStream *stream, Side side, Event event)>;

    /// A stream to the socket address (the framework's form, CXSocketAddress.h); events go to the
    /// client on `queue`. Nothing happens before `open`.
    static std::shared_ptr<CXSocketStream> create(const QByteArray &address, std::shared_ptr<DispatchQueue> queue,
                                                  Client client);
    ~CXSocketStream();

    /// Starts connecting (on the queue).
    void open();
    /// Closes the socket; no event is delivered afterwards (on the queue).
    void close();

    /// One read of at most `capacity` bytes: the count read, 0 at the end of the stream, -1 on an
    /// error (`streamError`), or WouldBlock.
    qint64 read(char *buffer, qint64 capacity);
    /// One write: the count written (perhaps fewer), -1 on an error, or WouldBlock.
    qint64 write(const char *bytes, qint64 length);
    bool hasBytesAvailable() const;
    bool canAcceptBytes() const;
    std::optional<Error> streamError() const { return m_error; }

    /// The socket's local address (framework form) once connected, else empty. Any thread.
    QByteArray localAddress() const;
    /// The device's end of the connection, once connected.
    QByteArray peerAddress() const;

private:
    enum class State { Idle, Connecting, Handshaking, Open, Closed };
    CXSocketStream(const QByteArray &address, std::shared_ptr<DispatchQueue> queue, Client client);

    void ready(Side side);
    void handshake();
    void checkReadable();
    void arm(Side side);
    void deliver(Side side, Event event);
    void fail(Side side, Error error);
    void failLater(Error error);
    /// Handles an OpenSSL result of 0 or less: arms what it waits for and answers WouldBlock, or
    /// records the end (0) or the error (-1).
    qint64 sslFailure(int result, Side side);
    void removeNotifiers();

    QByteArray m_address;
    std::shared_ptr<DispatchQueue> m_queue;
    Client m_client;
    State m_state = State::Idle;
    int m_socket = -1;
    SSL *m_ssl = nullptr;
    std::optional<Error> m_error;
    // On the work loop's thread only.
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    mutable std::mutex m_localLock;
    QByteArray m_localAddress;
    QByteArray m_peerAddress;
};
