// RTSP replies as received: parsing never crashes, a parsed reply's fields agree with its bytes,
// and its dumps for logs and errors are made without fault.

#include "FuzzSupport.h"

#include "engine/CWRTSPError.h"
#include "engine/CWRTSPResponse.h"
#include "engine/CWRTSPSocket.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    CWRTSPResponse response = CWRTSPResponse::responseWithData(bytes);
    (void)_cw_printableData(bytes);
    (void)CWRedactedPrintableData(bytes);
    if (response.parse()) {
        (void)response.description();
        return 0;
    }
    const qsizetype headLength = bytes.indexOf("\r\n\r\n") + 4;
    FUZZ_CHECK(headLength >= 4);
    FUZZ_CHECK(!response.reasonPhrase().isEmpty());
    // The body is exactly what follows the head, and absent when nothing does.
    FUZZ_CHECK(response.body().has_value() == (bytes.size() > headLength));
    if (response.body())
        FUZZ_CHECK(*response.body() == bytes.mid(headLength));
    for (auto it = response.headers().cbegin(); it != response.headers().cend(); ++it) {
        FUZZ_CHECK(it.key() == it.key().toLower());
        // Header names are ASCII tokens, found whatever their case. Outside ASCII, upper and lower
        // case do not map back and forth ("ß" becomes "SS"), so only ASCII names are looked up so.
        const bool ascii = std::all_of(it.key().cbegin(), it.key().cend(), [](QChar c) { return c.unicode() < 0x80; });
        if (ascii)
            FUZZ_CHECK(response.headerForKey(it.key().toUpper()) == it.value());
    }
    (void)response.description();
    (void)CWRTSPError::protocolError(QStringLiteral("fuzz"), response).debugDescription();
    return 0;
}
