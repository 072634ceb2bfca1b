// The Digest challenge of a receiver's 401 reply, answered as a session answers it: the answer
// never breaks the request's wire form (no injected header, no lost line end), and no dump of
// the request shows the password or the answer.
//
// Input: a byte of options (Digest case), then the "WWW-Authenticate" value and whatever else the
// reply holds after it.

#include "FuzzSupport.h"

#include "engine/CWRTSPRequest.h"
#include "engine/CWRTSPResponse.h"

namespace {
const QString kPassword = QStringLiteral("fuzz-password-5e1f");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const bool lowercase = input.flag();
    const QByteArray reply = QByteArrayLiteral("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: ") + input.rest()
                           + QByteArrayLiteral("\r\n\r\n");
    CWRTSPResponse response(reply);
    if (response.parse())
        return 0;

    CWRTSPRequest request = CWRTSPRequest::request();
    request.setMethod(QStringLiteral("ANNOUNCE"));
    request.setRequestURI(QStringLiteral("rtsp://127.0.0.1/1"));
    request.setHeader(QStringLiteral("1"), QStringLiteral("CSeq"));
    if (request.setDigestAuthForResponse(response, QStringLiteral("iTunes"), kPassword, lowercase))
        return 0;

    const QString authorization = request.header(QStringLiteral("Authorization"));
    FUZZ_CHECK(authorization.startsWith(QLatin1String("Digest username=\"iTunes\", realm=\"")));
    // Request line, two headers, the blank line: four line ends and nothing else that ends a line.
    const QByteArray wire = request.asData();
    FUZZ_CHECK(wire.count("\r\n") == 4 && wire.count('\n') == 4 && wire.count('\r') == 4);
    FUZZ_CHECK(wire.endsWith("\r\n\r\n"));
    const QString shown = request.description();
    FUZZ_CHECK(!shown.contains(kPassword));
    const qsizetype answer = authorization.lastIndexOf(QLatin1String("response=\""));
    FUZZ_CHECK(answer >= 0);
    FUZZ_CHECK(!shown.contains(authorization.mid(answer)));
    return 0;
}
