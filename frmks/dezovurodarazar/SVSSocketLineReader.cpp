/*
 * Cuts a connection's byte stream into CRLF lines and bodies of known length. Lines are collected
 * in one receive buffer, and what follows a line stays there for the next call, so lines and
 * bodies can be read in turn without losing bytes. Reads of the descriptor all pass through
 * `_readSomeError`, which waits on the close signaler first and turns a time-out, a close, an end
 * of stream or an errno into the caller's error.
 */
#include "dezovurodarazar/SVSSocketLineReader.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "virirez/FNDebugCenter.h"

#include <QStringDecoder>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

SVSSocketLineReader::SVSSocketLineReader(int descriptor, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler)
    : mfd(descriptor), mCloseSignaler(std::move(closeSignaler))
{
}

QString SVSSocketLineReader::stringFromBytes(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of something kept for a later
    // call. The bytes 63 61 66 E9 therefore fail here and come out as "café" through Latin 1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    // Every byte sequence is valid ISO Latin 1, so the last fallback is never reached.
    return QString::fromLatin1(bytes);
}

std::optional<QString> SVSSocketLineReader::readLineError(Error *error)
{
    for (;;) {
        if (auto line = _readLineFromBuffer())
            return line;
        if (!_readOnceError(error))
            return std::nullopt;
    }
}

std::optional<QString> SVSSocketLineReader::_readLineFromBuffer()
{
    // With "A\r\nB" buffered, `end` is 1 and `consumed` 3, which hands out "A" and leaves "B".
    qsizetype end = mReceiveBuf.indexOf("\r\n");
    qsizetype consumed = end + 2;
    if (end < 0) {
        if (mReceiveBuf.size() <= kMaxLineBytes)
            return std::nullopt;
        // Nothing is skipped as a terminator here, so both values are the whole size. This keeps a
        // peer that sends no line end from growing the buffer without limit.
        end = consumed = mReceiveBuf.size();
    }
    const QString line = stringFromBytes(mReceiveBuf.left(end));
    mReceiveBuf.remove(0, consumed);
    return line;
}

bool SVSSocketLineReader::_readOnceError(Error *error)
{
    const qsizetype had = mReceiveBuf.size();
    mReceiveBuf.resize(had + kReadBytes);
    const qsizetype count = _readSomeError(mReceiveBuf.data() + had, kReadBytes, error);
    // Cuts off the room that was not filled; after a failure (-1) the buffer is back at its old
    // size.
    mReceiveBuf.resize(had + std::max<qsizetype>(count, 0));
    return count > 0;
}

qsizetype SVSSocketLineReader::_readSomeError(char *into, qsizetype capacity, Error *error)
{
    const int descriptors[] = {mfd, -1};
    int milliseconds = -1;
    if (mDeadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*mDeadline - std::chrono::steady_clock::now()).count();
        // Held at 0 or above because -1 would mean no limit. A deadline already past still polls
        // once, so bytes that are there are read.
        milliseconds = int(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    const int readable = mCloseSignaler->waitOnFileDescriptors(descriptors, milliseconds);
    if (readable == SVSSocketCloseSignaler::kTimedOut) {
        if (error)
            *error = SVSPOSIXError(QStringLiteral("read"), ETIMEDOUT);
        return -1;
    }
    if (readable < 0) {
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorClosed);
        return -1;
    }
    for (;;) {
        const ssize_t count = ::read(mfd, into, size_t(capacity));
        const int readErrno = count < 0 ? errno : 0;
        FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %p - Trying to read %li bytes from fd %d, read %ld %s%s (%d)",
                     "_readOnceError", static_cast<void *>(this), long(capacity), mfd, long(count), count < 0 ? "error " : "",
                     count < 0 ? std::strerror(readErrno) : "", readErrno);
        if (count > 0)
            return qsizetype(count);
        if (count < 0 && readErrno == EINTR)
            continue;
        // A count of 0 means the peer has ended its side, since `capacity` is above 0 in both
        // callers; it gets an error distinct from our own close.
        if (error)
            *error = count == 0 ? SVSConnectionError(SVSConnectionErrorPeerClosed) : SVSPOSIXError(QStringLiteral("read"), readErrno);
        return -1;
    }
}

bool SVSSocketLineReader::waitForBytes(Error *error)
{
    if (!mReceiveBuf.isEmpty())
        return true;
    // Lifted for this single read and put back whether or not it succeeds, so later reads keep to
    // the deadline.
    const Deadline kept = std::exchange(mDeadline, std::nullopt);
    const bool read = _readOnceError(error);
    mDeadline = kept;
    return read;
}

std::optional<QByteArray> SVSSocketLineReader::readDataOfLength(qsizetype length, Error *error)
{
    if (mReceiveBuf.size() >= length) {
        QByteArray data = mReceiveBuf.left(length);
        mReceiveBuf.remove(0, length);
        return data;
    }
    // A body (artwork takes megabytes) is read straight into a buffer of its own size: read
    // through the line buffer it would be there once and copied out once, and the line buffer
    // would keep its room for the rest of the session.
    QByteArray data(length, Qt::Uninitialized);
    // Fewer than `length` bytes are buffered here, so the copy fits. They now live only in `data`:
    // a failed read below drops them, and the call cannot be repeated.
    qsizetype have = mReceiveBuf.size();
    std::memcpy(data.data(), mReceiveBuf.constData(), size_t(have));
    mReceiveBuf.clear();
    while (have < length) {
        const qsizetype count = _readSomeError(data.data() + have, length - have, error);
        if (count <= 0)
            return std::nullopt;
        have += count;
    }
    return data;
}
