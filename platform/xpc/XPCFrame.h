#pragma once
/// One message on a connection: a fixed 16-byte header, the selector, and a binary property list.
///
///   offset  size  field (big-endian)
///   0       4     length of the whole frame in bytes, header included; equals the datagram's size
///   4       1     kind: 1 call, 2 reply, 3 one-way, 4 error reply
///   5       1     flags, 0
///   6       2     selector length in bytes (1-255 for calls and one-way messages, 0 otherwise)
///   8       8     call id: chosen by the caller, non-zero for a call and echoed by its reply or
///                 error reply; 0 for a one-way message, and in an error reply to a frame whose
///                 id could not be read
///   16      n     selector, UTF-8
///   16+n    rest  body: a binary property list ("bplist00"). Calls, one-way messages and replies:
///                 an array of the arguments or reply values (see XPCKeyedArchiver). Error replies:
///                 a dictionary {"domain": string, "code": integer, "description": string}.
///
/// File descriptors travel in the same datagram (SCM_RIGHTS); values refer to them by index.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct XPCFrame {
    enum class Kind : quint8 { Call = 1, Reply = 2, OneWay = 3, ErrorReply = 4 };

    static constexpr int headerSize = 16;
    static constexpr int maximumSelectorLength = 255;
    /// Larger datagrams are refused whole. Bulk data (samples) goes through shared memory, so
    /// frames stay small enough for a socket's send buffer.
    static constexpr qsizetype maximumSize = 256 * 1024;

    Kind kind = Kind::OneWay;
    quint64 callID = 0;
    QString selector;
    QByteArray body;

    /// The frame's bytes; empty when the selector is too long for the header or the frame too
    /// large to send.
    QByteArray encoded() const;

    /// Reads a received datagram of `fullSize` bytes of which `bytes` is the part kept. Refuses
    /// anything that breaks the format above with XPCConnectionBadFrameError; `*callID` is set
    /// whenever the header was long enough to hold one, so that the refusal can answer it.
    static std::optional<XPCFrame> parse(const QByteArray &bytes, std::size_t fullSize, Error *error,
                                         quint64 *callID = nullptr);

    /// The body of an error reply and its reading; a body that is not one gives a decoding error.
    static QByteArray errorBody(const Error &error);
    static Error errorFromBody(const QByteArray &body);
};
