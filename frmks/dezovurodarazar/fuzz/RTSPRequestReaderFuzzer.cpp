// What a sender writes on its RTSP connection, framed by the receiver's reader: header lines up
// to an empty line, then exactly Content-Length bytes. Every request read has a method and a
// URI without blanks (either may be empty), its body is exactly as long as it said, and the
// reader ends at the end of the input.
//
// Input: the bytes of the connection, as recorded from real senders.

#include "FuzzSessionSupport.h"
#include "FuzzSupport.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSRTSPReader.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    receiverfuzz::InputConnection connection(input);
    const auto signaler = SVSSocketCloseSignaler::signaler();
    SVSRTSPReader reader(connection.readEnd(), signaler);
    qsizetype bodies = 0;
    for (int requests = 0;; ++requests) {
        Error error;
        const auto request = reader.readRequestError(&error);
        if (request) {
            FUZZ_CHECK(!request->method().contains(QLatin1Char(' ')) && !request->URI().contains(QLatin1Char(' ')));
            if (request->hasHeader(QStringLiteral("Content-Length"))) {
                const qsizetype length = SVSRTSPReader::contentLengthFromHeader(request->stringForHeader(QStringLiteral("Content-Length")));
                FUZZ_CHECK(length == request->body().size());
                bodies += length;
            } else {
                FUZZ_CHECK(request->body().isNull());
            }
            FUZZ_CHECK(bodies <= qsizetype(size));
            continue;
        }
        if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest) && !reader.isBroken())
            continue;
        // The end of the input, or a length that cannot be taken: nothing more to read.
        FUZZ_CHECK(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed) || reader.isBroken());
        break;
    }
    return 0;
}
