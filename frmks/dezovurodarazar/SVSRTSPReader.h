#pragma once
/// Turns the byte stream of a sender's RTSP connection into requests: header lines up to an
/// empty line, then exactly Content-Length bytes of body.
///
/// The body length is taken only when it is plain decimal digits and no larger than
/// kMaxBodyBytes (room for artwork); anything else leaves the stream unframed, so the reader
/// reports a bad request and `isBroken` turns true: the connection can only end.

#include "dezovurodarazar/SVSRTSPRequest.h"
#include "dezovurodarazar/SVSSocketLineReader.h"
#include "foundation/Error.h"

#include <memory>

class SVSRTSPReader
{
public:
    /// The largest body a request may carry.
    static constexpr qsizetype kMaxBodyBytes = 8 * 1024 * 1024;
    /// Header lines stop once they add up to this many characters.
    static constexpr qsizetype kMaxHeaderCharacters = 1048576;

    /// A request must be read whole within this many seconds of its first byte (the first
    /// request: of the reader's making), a body allowed one more second for every
    /// kBodyBytesPerSecond; else the read fails with ETIMEDOUT. A stalled or trickling client
    /// must not hold the receiver.
    static constexpr double kRequestTimeout = 4.0;
    static constexpr qsizetype kBodyBytesPerSecond = 256 * 1024;

    SVSRTSPReader(int descriptor, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler);

    /// The next request, or null with *error set (a read error, or the session error "bad
    /// request" for lines that are no request or a Content-Length that cannot be taken).
    std::shared_ptr<SVSRTSPRequest> readRequestError(Error *error);
    /// True after a Content-Length that could not be taken: the stream is out of step for good.
    bool isBroken() const { return mBroken; }

    /// The strict Content-Length value: digits only, at most kMaxBodyBytes; -1 otherwise.
    static qsizetype contentLengthFromHeader(const QString &value);

private:
    QStringList _readRequestLinesError(Error *error);
    std::shared_ptr<SVSRTSPRequest> _requestFromLines(const QStringList &lines, Error *error);

    SVSSocketLineReader mLineReader;
    bool mBroken = false;
    bool mReadOne = false;
};
