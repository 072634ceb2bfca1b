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
    qsizetype end = mReceiveBuf.indexOf("\r\n");
    qsizetype consumed = end + 2;
    if (end < 0) {
        if (mReceiveBuf.size() <= kMaxLineBytes)
            return std::nullopt;
        end = consumed = mReceiveBuf.size();
    }
    const QString line = stringFromBytes(mReceiveBuf.left(end));
    mReceiveBuf.remove(0, consumed);
    return line;
}

bool SVSSocketLineReader::_readOnceError(Error *error)
{
    const int descriptors[] = {mfd, -1};
    int milliseconds = -1;
    if (mDeadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*mDeadline - std::chrono::steady_clock::now()).count();
        milliseconds = int(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    const int readable = mCloseSignaler->waitOnFileDescriptors(descriptors, milliseconds);
    if (readable == SVSSocketCloseSignaler::kTimedOut) {
        if (error)
            *error = SVSPOSIXError(QStringLiteral("read"), ETIMEDOUT);
        return false;
    }
    if (readable < 0) {
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorClosed);
        return false;
    }
    const qsizetype had = mReceiveBuf.size();
    mReceiveBuf.resize(had + kReadBytes);
    for (;;) {
        const ssize_t count = ::read(mfd, mReceiveBuf.data() + had, size_t(kReadBytes));
        const int readErrno = count < 0 ? errno : 0;
        FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %p - Trying to read %li bytes from fd %d, read %ld %s%s (%d)",
                     "_readOnceError", static_cast<void *>(this), long(kReadBytes), mfd, long(count), count < 0 ? "error " : "",
                     count < 0 ? std::strerror(readErrno) : "", readErrno);
        if (count > 0) {
            mReceiveBuf.resize(had + count);
            return true;
        }
        if (count < 0 && readErrno == EINTR)
            continue;
        mReceiveBuf.resize(had);
        if (error)
            *error = count == 0 ? SVSConnectionError(SVSConnectionErrorPeerClosed) : SVSPOSIXError(QStringLiteral("read"), readErrno);
        return false;
    }
}

bool SVSSocketLineReader::waitForBytes(Error *error)
{
    if (!mReceiveBuf.isEmpty())
        return true;
    const Deadline kept = std::exchange(mDeadline, std::nullopt);
    const bool read = _readOnceError(error);
    mDeadline = kept;
    return read;
}

std::optional<QByteArray> SVSSocketLineReader::readDataOfLength(qsizetype length, Error *error)
{
    while (mReceiveBuf.size() < length)
        if (!_readOnceError(error))
            return std::nullopt;
    QByteArray data = mReceiveBuf.left(length);
    mReceiveBuf.remove(0, length);
    return data;
}
