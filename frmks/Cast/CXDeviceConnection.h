#pragma once
/// The TLS connection to one Cast device and the frames that cross it: each a 4-byte big-endian
/// length and one CastMessage. Everything of a connection runs on its owner's serial queue (the
/// channel's): connecting, writing, closing, and its three blocks.

#include "Cast/CXCastMessage.h"
#include "Cast/CXFrameReader.h"
#include "Cast/CXSocketStream.h"

#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CXCastvaleService;

class CXDeviceConnection : public std::enable_shared_from_this<CXDeviceConnection>
{
public:
    using ConnectedBlock = std::function<void()>;
    using MessageBlock = std::function<void(const std::shared_ptr<CXCastMessage> &message)>;
    /// The error, or none for a clean end.
    using ClosedBlock = std::function<void(const std::optional<Error> &error)>;

    /// How long a resolution of `connectToService` may take.
    static constexpr double resolveTimeout = 15.0;

    /// An idle connection: no streams, an empty write queue.
    static std::shared_ptr<CXDeviceConnection> init();
    ~CXDeviceConnection();

    // Set by the owner before connecting.
    const std::shared_ptr<DispatchQueue> &queue() const { return _queue; }
    void setQueue(std::shared_ptr<DispatchQueue> queue) { _queue = std::move(queue); }
    const ConnectedBlock &connected() const { return _connected; }
    void setConnected(ConnectedBlock block) { _connected = std::move(block); }
    const MessageBlock &message() const { return _message; }
    void setMessage(MessageBlock block) { _message = std::move(block); }
    const ClosedBlock &closed() const { return _closed; }
    void setClosed(ClosedBlock block) { _closed = std::move(block); }

    /// Resolves the service, then connects to its first address. A later call replaces an earlier
    /// resolution still under way, and closing cancels it. No address: a debug-log line, no callback.
    void connectToService(const std::shared_ptr<CXCastvaleService> &service);
    /// Connects to a socket address (CXSocketAddress.h) with its port. Streams already there are
    /// closed first.
    void connectToSocketAddress(const QByteArray &address);
    /// Queues the message's frame; dropped without a word unless connected and not closed.
    void writeCastMessage(const CXCastMessage &message);
    /// Closes the streams; calls the closed block with `error` when the connected block was called
    /// and the closed block was not. Cancels a resolution under way.
    void closeWithError(const std::optional<Error> &error);
    /// The local socket address of the connection (CXSocketAddress.h) once the socket has
    /// connected, else empty. Any thread: it reads what the queue recorded.
    QByteArray getSockName() const;
    /// The device's socket address, the same way.
    QByteArray getPeerName() const;

private:
    CXDeviceConnection() = default;

    void streamEvent(CXSocketStream *stream, CXSocketStream::Side side, CXSocketStream::Event event);
    void checkOpen();
    void readFrames();
    void writeFrames();
    void errorPath(std::optional<Error> error);
    void dropBuffers();

    std::shared_ptr<void> _lookup;
    std::shared_ptr<CXSocketStream> _stream; // carries both the read and the write stream
    bool _didOpenRead = false;
    bool _didOpenWrite = false;
    bool _didNotifyConnected = false;
    bool _didNotifyClosed = false;
    bool _canReadBytes = false;
    bool _canWriteBytes = false;
    CXFrameReader _reader; // the frame being received: its header, its length, the bytes so far
    std::deque<QByteArray> _writeData;
    qsizetype _writeOffset = 0;
    std::shared_ptr<DispatchQueue> _queue;
    ConnectedBlock _connected;
    MessageBlock _message;
    ClosedBlock _closed;
    mutable std::mutex _sockNameLock;
    QByteArray _sockName;
    QByteArray _peerName;
};
