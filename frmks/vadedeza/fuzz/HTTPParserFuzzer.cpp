// Bytes from the network through the HTTP parser, cut into reads the way a socket would deliver
// them: parsing never crashes or hangs, leftovers stay within what was given, a complete message
// keeps the length it announced, and what was parsed writes out and parses again to the same.

#include "FuzzSupport.h"

#include "vadedeza/HWHTTPMessage.h"

namespace {

void checkRoundTrip(const HWHTTPMessage &message, bool isRequest)
{
    const QByteArray written = message.serializedMessage();
    FUZZ_CHECK(!written.isEmpty());
    HWHTTPParser again;
    const HWHTTPParserStatus status = again.appendBytes(written.constData(), written.size());
    if (status == HWHTTPParserStatusReadingBody && !isRequest)
        FUZZ_CHECK(again.finishParsingWithClosedConnection() == HWHTTPParserStatusComplete);
    FUZZ_CHECK(again.parserStatus() == HWHTTPParserStatusComplete);
    FUZZ_CHECK(again.isRequest() == isRequest);
    FUZZ_CHECK(again.message()->body() == message.body());
    FUZZ_CHECK(again.message()->requestMethod() == message.requestMethod());
    FUZZ_CHECK(again.message()->responseStatusCode() == message.responseStatusCode());
}

void inspect(const HWHTTPParser &parser)
{
    const HWHTTPMessage &message = *parser.message();
    if (const std::optional<QString> length = message.contentLength(); length && parser.isRequest())
        FUZZ_CHECK(message.body().size() == length->trimmed().toLongLong());
    FUZZ_CHECK(message.body().size() <= HWHTTPParserMaximumBodyLength);
    // The accessors a server uses on what it receives.
    for (const auto &range : message.byteRanges())
        FUZZ_CHECK(range->byteRangeType() != HWByteRangeTypeInvalid);
    message.basicAuthenticationUser();
    message.description();
    checkRoundTrip(message, parser.isRequest());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    // The first byte sets the size of each read (1-256 bytes), the rest is the stream.
    const std::size_t readSize = std::size_t(input.byte()) + 1;
    const QByteArray stream = input.rest();
    auto parser = std::make_unique<HWHTTPParser>();
    qsizetype position = 0;
    int messages = 0;
    while (position < stream.size()) {
        const qsizetype count = std::min<qsizetype>(qsizetype(readSize), stream.size() - position);
        const char *bytes = stream.constData() + position;
        position += count;
        qint64 length = count;
        while (length > 0) {
            const HWHTTPParserStatus status = parser->appendBytes(bytes, length);
            FUZZ_CHECK(status >= HWHTTPParserStatusInitial && status <= HWHTTPParserStatusFailed);
            if (status == HWHTTPParserStatusFailed) {
                FUZZ_CHECK(parser->parserError() && parser->parserError()->domain() == HWErrorDomain);
                return 0;
            }
            if (status != HWHTTPParserStatusComplete)
                break;
            const qint64 leftover = parser->leftoverBytes();
            FUZZ_CHECK(leftover >= 0 && leftover < length + 1);
            inspect(*parser);
            FUZZ_CHECK(++messages <= stream.size());
            parser = std::make_unique<HWHTTPParser>();
            bytes += length - leftover;
            length = leftover;
        }
    }
    const HWHTTPParserStatus status = parser->finishParsingWithClosedConnection();
    if (status == HWHTTPParserStatusComplete) {
        FUZZ_CHECK(!parser->isRequest());
        inspect(*parser);
    }
    return 0;
}
