/*
 * Drives one stream pair from address lookup to close and moves whole frames across it. Stream
 * events enter through streamEvent, which updates the open and ready flags and then calls
 * checkOpen, readFrames or writeFrames; failures and the end of the stream go to errorPath.
 * _didNotifyConnected and _didNotifyClosed gate reading, writing and callbacks, so an opened
 * connection reports its close once. After errorPath the stream object remains until
 * closeWithError or a new connectToSocketAddress clears it together with the flags.
 */
#include "Cast/CXDeviceConnection.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvaleService.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXLog.h"


// The frame reader keeps its own copy of this value, and the assertion stops the two from drifting
// apart.
static_assert(CXSocketStream::WouldBlock == -2, "the frame reader takes -2 for a read that found nothing");

std::shared_ptr<CXDeviceConnection> CXDeviceConnection::init()
{
    return std::shared_ptr<CXDeviceConnection>(new CXDeviceConnection);
}

CXDeviceConnection::~CXDeviceConnection()
{
    if (_stream)
        _stream->close();
}

void CXDeviceConnection::connectToService(const std::shared_ptr<CXCastvaleService> &service)
{
    // Only the identity of this token counts; its number is not read. _lookup holds the lasting
    // strong reference and the callback a weak one, so replacing or resetting _lookup makes the
    // callback's token expire.
    auto lookup = std::make_shared<int>(0);
    _lookup = lookup;
    std::weak_ptr<CXDeviceConnection> weak = weak_from_this();
    std::weak_ptr<void> token = lookup;
    const QString name = service->name();
    service->resolveWithTimeout(resolveTimeout, [weak, token, name](const QList<QByteArray> &addresses) {
        const std::shared_ptr<CXDeviceConnection> connection = weak.lock();
        if (!connection || !connection->_queue)
            return;
        // The callback hops to the connection's queue before it touches _lookup or the stream,
        // whichever thread the resolver used. The token is compared there, so a close that ran in
        // between is noticed.
        dispatch_async_recursive(*connection->_queue, [weak, token, name, addresses] {
            const std::shared_ptr<CXDeviceConnection> self = weak.lock();
            // A newer connectToService replaced this resolution, or a close cancelled it.
            if (!self || !self->_lookup || self->_lookup != token.lock())
                return;
            self->_lookup.reset();
            if (addresses.isEmpty()) {
                CXLogf("%p: unable to resolve \u201c%s\u201d\n", static_cast<void *>(self.get()), qUtf8Printable(name));
                return;
            }
            self->connectToSocketAddress(addresses.first());
        });
    });
}

void CXDeviceConnection::connectToSocketAddress(const QByteArray &address)
{
    // Without a stream the flags are already false, because closeWithError clears both together.
    // This replacement does not call the closed block.
    if (_stream) {
        // Replacing streams that are still there would leave their socket open.
        _stream->close();
        _stream.reset();
        _didOpenRead = _didOpenWrite = _didNotifyConnected = _didNotifyClosed = false;
        _canReadBytes = _canWriteBytes = false;
        dropBuffers();
    }
    std::weak_ptr<CXDeviceConnection> weak = weak_from_this();
    _stream = CXSocketStream::create(address, _queue, [weak](CXSocketStream *stream, CXSocketStream::Side side,
                                                             CXSocketStream::Event event) {
        const std::shared_ptr<CXDeviceConnection> self = weak.lock();
        // An event still on its way from a replaced or closed stream no longer matches _stream and
        // is dropped, so it cannot set flags for the new one.
        if (!self || stream != self->_stream.get())
            return;
        // Marks the queue as entered, so dispatch_sync_recursive calls made from the blocks run
        // inline.
        dispatch_enter_recursive(*self->_queue, [&] { self->streamEvent(stream, side, event); });
    });
    _stream->open();
}

void CXDeviceConnection::streamEvent(CXSocketStream *stream, CXSocketStream::Side side, CXSocketStream::Event event)
{
    using Stream = CXSocketStream;
    if (side == Stream::Side::Read) {
        switch (event) {
        case Stream::OpenCompleted:
            _didOpenRead = true;
            checkOpen();
            return;
        case Stream::HasBytesAvailable:
            // Readiness is asked of the stream again, as the event alone may be out of date by the
            // time it is handled.
            _canReadBytes = stream->hasBytesAvailable();
            if (_canReadBytes)
                readFrames();
            return;
        case Stream::ErrorOccurred:
            errorPath(stream->streamError());
            return;
        case Stream::EndEncountered:
            errorPath(std::nullopt);
            return;
        default:
            CXLogf("%p: unknown read stream event %lu\n", static_cast<void *>(this), static_cast<unsigned long>(event));
            return;
        }
    }
    switch (event) {
    case Stream::OpenCompleted:
        _didOpenWrite = true;
        checkOpen();
        return;
    case Stream::CanAcceptBytes:
        _canWriteBytes = stream->canAcceptBytes();
        if (_canWriteBytes)
            writeFrames();
        return;
    case Stream::ErrorOccurred:
        errorPath(stream->streamError());
        return;
    default:
        CXLogf("%p: unknown write stream event %lu\n", static_cast<void *>(this), static_cast<unsigned long>(event));
        return;
    }
}

void CXDeviceConnection::checkOpen()
{
    // The two sides may open in either order, and the second one gets through. A failure reported
    // before that sets _didNotifyClosed and keeps a late open from announcing a connection.
    if (_didOpenRead && _didOpenWrite && !_didNotifyConnected && !_didNotifyClosed) {
        // Set before the block runs: writeCastMessage drops messages while this is false, and
        // buses may send as soon as they are scheduled.
        _didNotifyConnected = true;
        {
            // Recorded here, on the queue, for readers on other threads.
            std::lock_guard lock(_sockNameLock);
            _sockName = _stream ? _stream->localAddress() : QByteArray();
            _peerName = _stream ? _stream->peerAddress() : QByteArray();
        }
        if (_connected)
            _connected();
    }
}

void CXDeviceConnection::readFrames()
{
    if (!_didNotifyConnected || _didNotifyClosed || !_canReadBytes || !_stream)
        return;
    std::shared_ptr<CXCastMessage> message;
    std::optional<Error> error;
    CXSocketStream *stream = _stream.get();
    const CXFrameReader::Result result = _reader.readOnce(
        [stream](char *buffer, qint64 capacity) { return stream->read(buffer, capacity); }, &message, &error);
    // One readable event pays for one read, so the next read waits for a new event. A frame
    // therefore takes at least two events, one for the length and one for the body.
    _canReadBytes = false;
    switch (result) {
    case CXFrameReader::Result::Pending:
        return;
    case CXFrameReader::Result::Message:
        // The block may close the connection and free the stream, so nothing after it uses the
        // stream.
        if (_message)
            _message(message);
        return;
    case CXFrameReader::Result::End:
        errorPath(std::nullopt);
        return;
    case CXFrameReader::Result::StreamError:
        errorPath(stream->streamError());
        return;
    case CXFrameReader::Result::BadFrame:
        errorPath(error);
        return;
    }
}

void CXDeviceConnection::writeCastMessage(const CXCastMessage &message)
{
    if (!_didNotifyConnected || _didNotifyClosed)
        return;
    _writeData.push_back(message.data());
    // Sends at once if the stream can take bytes; otherwise the frame stays queued until a
    // CanAcceptBytes event.
    writeFrames();
}

void CXDeviceConnection::writeFrames()
{
    if (!_didNotifyConnected || _didNotifyClosed || !_canWriteBytes || _writeData.empty() || !_stream)
        return;
    const QByteArray &frame = _writeData.front();
    // One write per event, from the front frame only. If 120 bytes of a 300-byte frame are taken,
    // _writeOffset becomes 120 and the next event offers the remaining 180; at 300 the frame is
    // removed and the offset returns to 0.
    const qint64 count = _stream->write(frame.constData() + _writeOffset, frame.size() - _writeOffset);
    _canWriteBytes = false;
    if (count == CXSocketStream::WouldBlock)
        return;
    // A write that takes 0 bytes counts as a failure too; only WouldBlock leaves the frame for a
    // later try.
    if (count <= 0) {
        errorPath(_stream->streamError());
        return;
    }
    _writeOffset += count;
    if (_writeOffset == frame.size()) {
        _writeData.pop_front();
        _writeOffset = 0;
    }
}

void CXDeviceConnection::dropBuffers()
{
    // A half-received frame or half-sent offset must not carry over, or the next connection would
    // start in the middle of a frame.
    _reader.reset();
    _writeData.clear();
    _writeOffset = 0;
}

// Reports a failure or the end of the stream once, even if the connection never opened, so a
// failed connect also reaches the closed block.
void CXDeviceConnection::errorPath(std::optional<Error> error)
{
    if (_didNotifyClosed)
        return;
    if (error && error->is(NSPOSIXErrorDomain, ENOTCONN))
        error = CXCastError::connectionError(error->localizedDescription());
    // Set before the block runs, so a closeWithError called from inside it finds the close already
    // reported and does not call the block again.
    _didNotifyClosed = true;
    dropBuffers();
    // The streams stay until closeWithError.
    if (_closed)
        _closed(error);
}

void CXDeviceConnection::closeWithError(const std::optional<Error> &error)
{
    _lookup.reset();
    if (_stream) {
        _stream->close();
        _stream.reset();
    }
    {
        std::lock_guard lock(_sockNameLock);
        _sockName.clear();
        _peerName.clear();
    }
    // Worked out before the flags are cleared. Open and not yet reported gives true; never opened,
    // or already reported by errorPath, gives false. The block runs last, when the object is idle
    // again, so it may start a new connection.
    const bool due = _didNotifyConnected && !_didNotifyClosed;
    _didOpenRead = _didOpenWrite = _didNotifyConnected = _didNotifyClosed = false;
    _canReadBytes = _canWriteBytes = false;
    dropBuffers();
    if (due && _closed)
        _closed(error);
}

QByteArray CXDeviceConnection::getSockName() const
{
    std::lock_guard lock(_sockNameLock);
    return _sockName;
}

QByteArray CXDeviceConnection::getPeerName() const
{
    std::lock_guard lock(_sockNameLock);
    return _peerName;
}
