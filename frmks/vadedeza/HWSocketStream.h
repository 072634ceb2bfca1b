#pragma once
/// The two streams of one TCP socket, non-blocking and watched on the opening thread's event loop.
/// A stream reports its events to one observer: open-completed once the socket is connected,
/// has-bytes-available while the read side is readable, can-accept-bytes while the write side is
/// watched and writable, error-occurred when connecting failed. The write side is watched only on
/// request (while its owner has something to write), so an idle socket wakes nobody. Each side
/// closes on its own with `shutdown`; a socket the streams made is closed when both are.

#include "foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QSocketNotifier;

/// Stream events, one at a time.
enum HWStreamEventType : unsigned long {
    HWStreamEventNone = 0,
    HWStreamEventOpenCompleted = 1,
    HWStreamEventHasBytesAvailable = 2,
    HWStreamEventCanAcceptBytes = 4,
    HWStreamEventErrorOccurred = 8,
    HWStreamEventEndEncountered = 16,
};

/// The descriptor both streams share: how it is connected and who closes it.
class HWSocket : public std::enable_shared_from_this<HWSocket>
{
public:
    using Observer = std::function<void(HWStreamEventType)>;

    /// Resolves the name on a thread of its own, then connects to its addresses in turn.
    static std::shared_ptr<HWSocket> socketToHost(const QString &host, quint16 port);
    /// Connects to socket-address bytes (sockaddr_in or sockaddr_in6) in turn; `host` and `port`
    /// are what the remote end is called.
    static std::shared_ptr<HWSocket> socketToAddresses(const QString &host, quint16 port,
                                                       const QList<QByteArray> &addresses);
    /// A connected socket that stays its owner's to close.
    static std::shared_ptr<HWSocket> socketWithNativeHandle(int handle);

    ~HWSocket();
    HWSocket(const HWSocket &) = delete;
    HWSocket &operator=(const HWSocket &) = delete;

    /// -1 until connected (and after the socket was closed).
    int nativeHandle() const { return m_fd; }
    /// The name and port the remote end was asked by, else its numeric address and port once
    /// connected; empty and 0 when unknown.
    QString remoteHostName() const;
    quint16 remotePort() const;

    // Per direction: the observer, opening, watching, transfer and closing.
    void setReadObserver(Observer observer) { m_readObserver = std::move(observer); }
    void setWriteObserver(Observer observer) { m_writeObserver = std::move(observer); }
    /// Opens one direction; connecting (or reporting an accepted socket open) starts once both
    /// are open. Events come from the event loop, never from within this call.
    bool openRead();
    bool openWrite();
    /// Whether writability is reported (can-accept-bytes) until switched off.
    void setWriteWatching(bool watching);

    /// Reads at most `capacity` bytes: the count, 0 at the end of the stream, -1 on failure (see
    /// `readError`). A spurious wake-up with nothing to read answers -2.
    qint64 read(char *buffer, qint64 capacity);
    /// Writes what the socket takes now: the count (0 when it takes nothing), -1 on failure.
    qint64 write(const char *bytes, qint64 length);
    std::optional<Error> readError() const { return m_readError; }
    std::optional<Error> writeError() const { return m_writeError; }

    void closeRead();
    void closeWrite();

private:
    enum class Origin { Host, Addresses, Accepted };
    HWSocket(Origin origin, QString host, quint16 port);

    void start();
    void connectToNextAddress();
    void connectFinished();
    void connectFailed(const Error &error);
    void becameConnected();
    /// Runs a member on the next pass, or never once the socket is gone.
    void post(void (HWSocket::*member)());
    /// A slot body that keeps the socket alive while it runs and does nothing once it is gone.
    template <class F>
    auto guarded(F body)
    {
        return [weak = weak_from_this(), body] {
            if (const std::shared_ptr<HWSocket> self = weak.lock())
                body(*self);
        };
    }
    void deliverRead(HWStreamEventType event);
    void deliverWrite(HWStreamEventType event);
    void closeDirection(bool &closed, QSocketNotifier *&notifier, int how);
    void releaseIfClosed();

    Origin m_origin;
    QString m_host;
    quint16 m_port = 0;
    QList<QByteArray> m_addresses;
    int m_nextAddress = 0;
    int m_fd = -1;
    bool m_ownsDescriptor = true;
    bool m_readOpen = false;
    bool m_writeOpen = false;
    bool m_readClosed = false;
    bool m_writeClosed = false;
    bool m_connected = false;
    bool m_writeWatching = false;
    std::optional<Error> m_readError;
    std::optional<Error> m_writeError;
    Observer m_readObserver;
    Observer m_writeObserver;
    // Deleted later rather than now: an event of theirs may be on the stack when the socket goes.
    QObject *m_context = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
};
