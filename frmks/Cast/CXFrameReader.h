#pragma once
/// The receiving half of the channel's framing: collects a 4-byte big-endian length, then that
/// many bytes, with exactly one read call per step (a readable event allows one), and turns the
/// whole frame into a message. A length above CXDeviceMessageSizeMaximum is refused from the
/// header alone (EMSGSIZE), before anything is buffered for it; a length of 0 or a body that is
/// not a complete CastMessage is a bad message (EBADMSG).

#include "Cast/CXCastMessage.h"

#include "foundation/Error.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CXFrameReader
{
public:
    /// One read of at most the given count into the buffer: the count read, 0 at the end of the
    /// stream, -1 on the stream's error, CXSocketStream::WouldBlock (-2) when nothing was there.
    using Read = std::function<qint64(char *buffer, qint64 capacity)>;

    enum class Result {
        Pending,     // more bytes are needed (or none were there)
        Message,     // a whole frame became `*message`
        End,         // the stream ended
        StreamError, // the read failed: the stream has the error
        BadFrame,    // the frame was refused: `*error`
    };

    Result readOnce(const Read &read, std::shared_ptr<CXCastMessage> *message, std::optional<Error> *error);
    /// Drops a frame in progress.
    void reset();

private:
    QByteArray _readData; // null while the header is collected
    uint8_t _readHeader[4] = {};
    uint32_t _readLength = 0;
    uint32_t _readOffset = 0;
};
