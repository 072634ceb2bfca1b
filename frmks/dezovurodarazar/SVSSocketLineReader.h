#pragma once
/// Reads the text lines of RTSP requests, and the bodies after them, from a connection's
/// descriptor, waiting on the session's close signaler as well. Used by one thread only.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class SVSSocketCloseSignaler;

class SVSSocketLineReader
{
public:
    /// A line of more than this many bytes without a terminator is handed out whole.
    static constexpr qsizetype kMaxLineBytes = 1048576;
    /// One read takes at most this much.
    static constexpr qsizetype kReadBytes = 4096;

    SVSSocketLineReader(int descriptor, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler);

    /// The next line without its "\r\n", or nothing with *error set when a read failed first.
    std::optional<QString> readLineError(Error *error);
    /// Exactly `length` bytes, or nothing with *error set when a read failed first.
    std::optional<QByteArray> readDataOfLength(qsizetype length, Error *error);
    /// Waits, without the deadline, until at least one byte is buffered; false with *error set
    /// when a read failed first.
    bool waitForBytes(Error *error);

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    /// Reads that find nothing by `deadline` fail with the POSIX error ETIMEDOUT naming "read".
    void setDeadline(Deadline deadline) { mDeadline = deadline; }
    const Deadline &deadline() const { return mDeadline; }

    /// Decodes as UTF-8, else as ISO Latin 1 (which takes any bytes).
    static QString stringFromBytes(const QByteArray &bytes);

private:
    std::optional<QString> _readLineFromBuffer();
    bool _readOnceError(Error *error);
    /// One read of at most `capacity` bytes into `into`, after waiting for the descriptor (until
    /// the deadline) or the close; the bytes read, or -1 with *error set.
    qsizetype _readSomeError(char *into, qsizetype capacity, Error *error);

    int mfd;
    std::shared_ptr<SVSSocketCloseSignaler> mCloseSignaler;
    QByteArray mReceiveBuf;
    Deadline mDeadline;
};
