/*
 * Builds one frame over several readOnce calls, first the 4 length bytes, then the body. Whether
 * _readData is null tells the two phases apart, and _readOffset counts the bytes of the current
 * phase. A complete or unparsable body resets the reader for the next header, while after the
 * other failures the caller must call reset.
 */
#include "Cast/CXFrameReader.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr qint64 kWouldBlock = -2;

} // namespace

void CXFrameReader::reset()
{
    // A null array puts the reader back in the header phase. The old header bytes may stay, as
    // four new ones overwrite them before they are used.
    _readData = QByteArray();
    _readLength = 0;
    _readOffset = 0;
}

CXFrameReader::Result CXFrameReader::readOnce(const Read &read, std::shared_ptr<CXCastMessage> *message,
                                              std::optional<Error> *error)
{
    if (_readData.isNull()) {
        // The header may come in pieces: after 3 bytes the next call asks for 1.
        const qint64 count = read(reinterpret_cast<char *>(_readHeader) + _readOffset, 4 - _readOffset);
        if (count == kWouldBlock)
            return Result::Pending;
        if (count <= 0)
            return count == 0 ? Result::End : Result::StreamError;
        _readOffset += uint32_t(count);
        if (_readOffset < 4)
            return Result::Pending;
        // Bytes 00 00 01 2C give 300. The casts come first because a shift by 24 could overflow
        // the int a byte is promoted to.
        const uint32_t length = uint32_t(_readHeader[0]) << 24 | uint32_t(_readHeader[1]) << 16
                                | uint32_t(_readHeader[2]) << 8 | _readHeader[3];
        if (length > CXDeviceMessageSizeMaximum) {
            *error = Error::posix(EMSGSIZE);
            return Result::BadFrame;
        }
        // No message encodes to nothing (five fields are required): a zero length is a bad frame,
        // not something to wait for.
        if (length == 0) {
            *error = Error::posix(EBADMSG);
            return Result::BadFrame;
        }
        // The buffer keeps the header in front of the body, so a length of 300 allocates 304
        // bytes. It may start uninitialized because it is parsed only once the whole body has been
        // read.
        _readData = QByteArray(qsizetype(length) + 4, Qt::Uninitialized);
        std::memcpy(_readData.data(), _readHeader, 4);
        _readLength = length;
        // From here the offset counts body bytes only, without the header.
        _readOffset = 0;
        return Result::Pending;
    }
    const qint64 count = read(_readData.data() + 4 + _readOffset, _readLength - _readOffset);
    if (count == kWouldBlock)
        return Result::Pending;
    if (count <= 0)
        return count == 0 ? Result::End : Result::StreamError;
    _readOffset += uint32_t(count);
    if (_readOffset < _readLength)
        return Result::Pending;
    std::shared_ptr<CXCastMessage> parsed = CXCastMessage::initWithData(_readData);
    reset();
    if (!parsed) {
        *error = Error::posix(EBADMSG);
        return Result::BadFrame;
    }
    *message = std::move(parsed);
    return Result::Message;
}
