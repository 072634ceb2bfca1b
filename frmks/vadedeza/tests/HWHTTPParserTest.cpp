// The HTTP message and parser: how bytes become messages, and the message's accessors.
#include "HTTPTestSupport.h"

#include "vadedeza/HWHTTPMessage.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace vadedeza_test;

namespace {

struct Fed {
    HWHTTPParserStatus status;
    std::shared_ptr<HWHTTPMessage> message;
    std::optional<Error> error;
    qint64 leftover;
};

// Feeds the pieces one append each, as reads would deliver them.
Fed feed(HWHTTPParser &parser, const QList<QByteArray> &pieces)
{
    for (const QByteArray &piece : pieces) {
        parser.appendBytes(piece.constData(), piece.size());
        if (parser.parserStatus() >= HWHTTPParserStatusComplete)
            break;
    }
    return {parser.parserStatus(), parser.message(), parser.parserError(), parser.leftoverBytes()};
}

Fed feed(const QList<QByteArray> &pieces)
{
    HWHTTPParser parser;
    return feed(parser, pieces);
}

TEST(HWHTTPParserTest, TellsRequestsFromResponsesByTheirFirstBytes)
{
    struct Case {
        QByteArray bytes;
        HWHTTPParserStatus status;
        bool isRequest;
    };
    const Case cases[] = {
        {"  \nHTTP/1.1 200 OK\r\n", HWHTTPParserStatusReadingHeader, false},
        {"http/1.1 200 OK\r\n", HWHTTPParserStatusReadingHeader, false},
        {"HTTPX / HTTP/1.1\r\n", HWHTTPParserStatusReadingHeader, true},
        {"HTT", HWHTTPParserStatusInitial, false},
        {"\r\n\r\n", HWHTTPParserStatusInitial, false},
        {"GET / HTTP/1.1\r\n", HWHTTPParserStatusReadingHeader, true},
        {"H TTP", HWHTTPParserStatusReadingHeader, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        HWHTTPParser parser;
        EXPECT_EQ(parser.appendBytes(c.bytes.constData(), c.bytes.size()), c.status);
        if (c.status != HWHTTPParserStatusInitial) {
            EXPECT_EQ(parser.isRequest(), c.isRequest);
        }
    }
}

TEST(HWHTTPParserTest, KeptBytesDecideOnceMoreArrive)
{
    HWHTTPParser parser;
    const Fed fed = feed(parser, {"HTT", "P/1.1 204 No Content\r\n", "\r\n"});
    EXPECT_EQ(fed.status, HWHTTPParserStatusComplete);
    EXPECT_FALSE(parser.isRequest());
    EXPECT_EQ(fed.message->responseStatusCode(), 204);
}

TEST(HWHTTPParserTest, FindsTheEndOfEachMessage)
{
    struct Case {
        const char *name;
        QList<QByteArray> pieces;
        HWHTTPParserStatus status;
        QByteArray body;
        qint64 leftover;
        qint64 errorCode;
    };
    const QByteArray second = "GET /b HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {"request with length", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, HWHTTPParserStatusComplete, "hello", 0, 0},
        {"request body in pieces", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe", "l", "lo"}, HWHTTPParserStatusComplete, "hello", 0, 0},
        {"request waiting for its body", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"}, HWHTTPParserStatusReadingBody, "hel", 0, 0},
        {"two pipelined with length", {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nok" + second}, HWHTTPParserStatusComplete, "ok", second.size(), 0},
        {"request without length has no body", {"GET /a HTTP/1.1\r\n\r\n" + second}, HWHTTPParserStatusComplete, "", second.size(), 0},
        {"request without length alone", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"header split at its empty line", {"GET /a HTTP/1.1\r\n\r", "\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"bare line feeds", {"GET /a HTTP/1.1\nHost: x\n\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"length zero", {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"304 without length", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"101 and the first request in one piece", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\n\r\n" + second}, HWHTTPParserStatusComplete, "", second.size(), 0},
        {"204 announcing a length", {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"}, HWHTTPParserStatusComplete, "", 0, 0},
        {"200 without length runs on", {"HTTP/1.1 200 OK\r\n\r\nsome"}, HWHTTPParserStatusReadingBody, "some", 0, 0},
        {"200 without length or body runs on", {"HTTP/1.1 200 OK\r\n\r\n"}, HWHTTPParserStatusReadingBody, "", 0, 0},
        {"chunked", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserTransferEncoding},
        {"length not a number", {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"length negative", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"length empty", {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"length with trailing text", {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"two different lengths", {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"length past 63 bits", {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserInvalidContentLength},
        {"length past the body bound", {"POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserBodyTooLarge},
        {"malformed request line", {"GET /a\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserCannotAppend},
        {"field without colon", {"GET / HTTP/1.1\r\nHost\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserCannotAppend},
        {"control byte in a field", {QByteArray("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27)}, HWHTTPParserStatusFailed, "", 0, HWErrorParserCannotAppend},
        {"malformed status line", {"HTTP/1.1 2x0 OK\r\n\r\n"}, HWHTTPParserStatusFailed, "", 0, HWErrorParserCannotAppend},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed(c.pieces);
        EXPECT_EQ(fed.status, c.status);
        if (c.errorCode) {
            ASSERT_TRUE(fed.error);
            EXPECT_TRUE(fed.error->is(HWErrorDomain, c.errorCode)) << fed.error->debugDescription().toStdString();
            continue;
        }
        EXPECT_FALSE(fed.error);
        EXPECT_EQ(fed.message->body(), c.body);
        EXPECT_EQ(fed.leftover, c.leftover);
    }
}

TEST(HWHTTPParserTest, ABodyCutAtItsLengthKeepsThatLength)
{
    const Fed fed = feed({"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET / HTTP/1.1\r\n\r\n"});
    ASSERT_EQ(fed.status, HWHTTPParserStatusComplete);
    EXPECT_EQ(fed.message->contentLength(), QStringLiteral("2"));
    EXPECT_EQ(fed.message->requestURL().path(), QStringLiteral("/a"));
}

TEST(HWHTTPParserTest, BoundsTheHeaderBlock)
{
    HWHTTPParser parser;
    const QByteArray start = "GET / HTTP/1.1\r\n";
    parser.appendBytes(start.constData(), start.size());
    const QByteArray field = "X-Filler: " + QByteArray(1000, 'a') + "\r\n";
    int fed = 0;
    while (parser.parserStatus() == HWHTTPParserStatusReadingHeader && fed < 200) {
        parser.appendBytes(field.constData(), field.size());
        ++fed;
    }
    ASSERT_EQ(parser.parserStatus(), HWHTTPParserStatusFailed);
    EXPECT_TRUE(parser.parserError()->is(HWErrorDomain, HWErrorParserHeaderTooLarge));
    EXPECT_LE(fed * field.size(), HWHTTPParserMaximumHeaderLength + field.size());
}

TEST(HWHTTPParserTest, ABodyOfExactlyTheBoundIsTakenAndOneByteMoreIsNot)
{
    const QByteArray body(HWHTTPParserMaximumBodyLength, 'b');
    for (const qint64 extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const QByteArray length = QByteArray::number(HWHTTPParserMaximumBodyLength + extra);
        // Told by Content-Length.
        QList<QByteArray> pieces{"POST /a HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n", body};
        if (extra > 0)
            pieces.append(QByteArray(int(extra), 'b'));
        const Fed told = feed(pieces);
        if (extra == 0) {
            ASSERT_EQ(told.status, HWHTTPParserStatusComplete);
            EXPECT_EQ(told.message->body().size(), HWHTTPParserMaximumBodyLength);
        } else {
            ASSERT_EQ(told.status, HWHTTPParserStatusFailed);
            EXPECT_TRUE(told.error->is(HWErrorDomain, HWErrorParserBodyTooLarge));
        }
        // Running to the close.
        HWHTTPParser parser;
        pieces[0] = "HTTP/1.1 200 OK\r\n\r\n";
        feed(parser, pieces);
        if (extra == 0) {
            ASSERT_EQ(parser.parserStatus(), HWHTTPParserStatusReadingBody);
            EXPECT_EQ(parser.finishParsingWithClosedConnection(), HWHTTPParserStatusComplete);
            EXPECT_EQ(parser.message()->body().size(), HWHTTPParserMaximumBodyLength);
        } else {
            EXPECT_EQ(parser.parserStatus(), HWHTTPParserStatusFailed);
        }
    }
}

TEST(HWHTTPParserTest, ATabInAFieldValueIsPartOfIt)
{
    const Fed fed = feed({"GET / HTTP/1.1\r\nX-Agent: one\ttwo\r\nX-Padded:\t three \t\r\nX-Folded: a\r\n\tb\tc\r\n\r\n"});
    ASSERT_EQ(fed.status, HWHTTPParserStatusComplete);
    EXPECT_EQ(fed.message->headerFieldValueForFieldName(QStringLiteral("X-Agent")), QStringLiteral("one\ttwo"));
    EXPECT_EQ(fed.message->headerFieldValueForFieldName(QStringLiteral("X-Padded")), QStringLiteral("three")) << "blanks around it are not";
    EXPECT_EQ(fed.message->headerFieldValueForFieldName(QStringLiteral("X-Folded")), QStringLiteral("a b\tc"));
}

TEST(HWHTTPParserTest, BoundsABodyThatRunsToTheClose)
{
    HWHTTPParser parser;
    const QByteArray header = "HTTP/1.1 200 OK\r\n\r\n";
    parser.appendBytes(header.constData(), header.size());
    const QByteArray chunk(1024 * 1024, 'b');
    for (int i = 0; i < 9 && parser.parserStatus() == HWHTTPParserStatusReadingBody; ++i)
        parser.appendBytes(chunk.constData(), chunk.size());
    ASSERT_EQ(parser.parserStatus(), HWHTTPParserStatusFailed);
    EXPECT_TRUE(parser.parserError()->is(HWErrorDomain, HWErrorParserBodyTooLarge));
}

TEST(HWHTTPParserTest, FinishingWhenThePeerClosed)
{
    struct Case {
        const char *name;
        QList<QByteArray> pieces;
        HWHTTPParserStatus status;
        qint64 errorCode;
    };
    const Case cases[] = {
        {"nothing begun", {}, HWHTTPParserStatusInitial, 0},
        {"kept bytes", {"HT"}, HWHTTPParserStatusFailed, HWErrorParserClosedInMessage},
        {"in the header", {"GET / HTTP/1.1\r\nHost: a\r\n"}, HWHTTPParserStatusFailed, HWErrorParserClosedInMessage},
        {"in a body with length", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, HWHTTPParserStatusFailed, HWErrorParserClosedInBody},
        {"response running to the close", {"HTTP/1.1 200 OK\r\n\r\nabc"}, HWHTTPParserStatusComplete, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HWHTTPParser parser;
        feed(parser, c.pieces);
        EXPECT_EQ(parser.finishParsingWithClosedConnection(), c.status);
        if (c.errorCode)
            EXPECT_TRUE(parser.parserError()->is(HWErrorDomain, c.errorCode));
        else
            EXPECT_FALSE(parser.parserError());
    }
    HWHTTPParser parser;
    feed(parser, {"HTTP/1.1 200 OK\r\n\r\nabc"});
    parser.finishParsingWithClosedConnection();
    EXPECT_EQ(parser.message()->body(), "abc");
}

TEST(HWHTTPParserTest, MisuseIsAProgrammingError)
{
    HWHTTPParser parser;
    const QByteArray request = "GET / HTTP/1.1\r\n\r\n";
    parser.appendBytes(request.constData(), request.size());
    EXPECT_DEATH(parser.appendBytes("x", 1), "already done parsing");
    EXPECT_DEATH(parser.finishParsingWithClosedConnection(), "already done parsing");
    HWHTTPParser empty;
    EXPECT_DEATH(empty.appendBytes("x", 0), "length > 0");
}

TEST(HWHTTPMessageTest, ReadsByteRanges)
{
    struct Expected {
        HWByteRangeType type;
        quint64 first;
        quint64 last;
    };
    struct Case {
        QString value;
        QList<Expected> ranges;
    };
    const Case cases[] = {
        {QStringLiteral("bytes=0-499,-500,9500-"),
         {{HWByteRangeTypeFull, 0, 499}, {HWByteRangeTypeSuffix, 0, 500}, {HWByteRangeTypePrefix, 9500, 0}}},
        {QStringLiteral("BYTES = 10 - 20 , 30-"), {{HWByteRangeTypeFull, 10, 20}, {HWByteRangeTypePrefix, 30, 0}}},
        {QStringLiteral("bytes=500-100"), {}},
        {QStringLiteral("bytes="), {}},
        {QStringLiteral("bytes"), {}},
        {QStringLiteral("items=0-1"), {}},
        {QStringLiteral("bytes=0-1,-"), {}},
        {QStringLiteral("bytes=x-1"), {}},
        {QStringLiteral(""), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        auto message = HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest, QUrl(QStringLiteral("/f")));
        message->setHeaderFieldName(QStringLiteral("Range"), c.value);
        const auto ranges = message->byteRanges();
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (qsizetype i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i]->byteRangeType(), c.ranges[i].type);
            EXPECT_EQ(ranges[i]->firstByte(), c.ranges[i].first);
            EXPECT_EQ(ranges[i]->lastByte(), c.ranges[i].last);
        }
    }
    EXPECT_TRUE(HWHTTPMessage::initEmptyRequest()->byteRanges().isEmpty());
    EXPECT_DEATH(HWByteRange(HWByteRangeTypeSuffix).setFirstByte(1), "suffix range");
    EXPECT_DEATH(HWByteRange(HWByteRangeTypePrefix).setLastByte(1), "prefix range");
    EXPECT_DEATH(HWByteRange invalid(HWByteRangeTypeInvalid), "HWByteRangeTypeInvalid");
}

TEST(HWHTTPMessageTest, ResponsesCarryOneDateHeaderWithoutWeekday)
{
    auto response = HWHTTPMessage::initResponseWithStatusCode(200);
    const QByteArray bytes = response->serializedMessage();
    EXPECT_EQ(bytes.count("Date: "), 1);
    static const QRegularExpression form(
        QStringLiteral("^[1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000$"));
    EXPECT_TRUE(form.match(*response->headerFieldValueForFieldName(QStringLiteral("date"))).hasMatch())
        << response->headerFieldValueForFieldName(QStringLiteral("Date"))->toStdString();
    EXPECT_TRUE(bytes.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_DEATH(response->addDateHeader(), "Added Date: header twice");
}

TEST(HWHTTPMessageTest, BuildsRequestsAndResponses)
{
    auto request = HWHTTPMessage::initRequestWithMethod(
        HWHTTPMessagePOSTRequest, QUrl(QStringLiteral("http://user:pw@example.test:8080/ctrl-int/1/play?x=1")));
    EXPECT_EQ(request->host(), QStringLiteral("example.test:8080"));
    EXPECT_EQ(request->basicAuthenticationUser(), QStringLiteral("user"));
    EXPECT_EQ(request->basicAuthenticationPassword(), QStringLiteral("pw"));
    request->setBody("abc");
    const QByteArray bytes = request->serializedMessage();
    EXPECT_TRUE(bytes.startsWith("POST /ctrl-int/1/play?x=1 HTTP/1.1\r\n")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("\r\nContent-Length: 3\r\n"));
    EXPECT_TRUE(bytes.endsWith("\r\n\r\nabc"));

    EXPECT_EQ(HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest, QUrl(QStringLiteral("http://h/")))->host(),
              QStringLiteral("h"));
    EXPECT_FALSE(HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest, QUrl(QStringLiteral("/x")))->host());

    auto error = HWHTTPMessage::errorResponseWithUTF8Body(QByteArray("nope"), 404);
    EXPECT_EQ(error->contentType(), QStringLiteral("text/plain; charset=utf-8"));
    EXPECT_EQ(error->contentLength(), QStringLiteral("4"));
    EXPECT_EQ(HWHTTPMessage::errorResponseWithUTF8Body(std::nullopt, 500)->contentLength(), QStringLiteral("0"));
    EXPECT_EQ(HWHTTPMessage::OKResponseWithBody(std::nullopt)->contentLength(), QStringLiteral("0"));
    EXPECT_DEATH(HWHTTPMessage::errorResponseWithUTF8Body(std::nullopt, 399), "statusCode");

    EXPECT_TRUE(HWHTTPMessage::isKnownRequestMethod(QStringLiteral("OPTIONS")));
    EXPECT_FALSE(HWHTTPMessage::isKnownRequestMethod(QStringLiteral("get")));
    EXPECT_FALSE(HWHTTPMessage::isKnownRequestMethod(QStringLiteral("PATCH")));
}

TEST(HWHTTPMessageTest, ReadsBasicCredentials)
{
    struct Case {
        QString header;
        std::optional<QString> userPassword;
        std::optional<QString> user;
        std::optional<QString> password;
    };
    const Case cases[] = {
        {QStringLiteral("Basic dXNlcjpwYXNz"), QStringLiteral("user:pass"), QStringLiteral("user"), QStringLiteral("pass")},
        {QStringLiteral("  Basic   dXNlcjpwYXNz  "), QStringLiteral("user:pass"), QStringLiteral("user"), QStringLiteral("pass")},
        // "a:b:c": a password with a colon is not split.
        {QStringLiteral("Basic YTpiOmM="), QStringLiteral("a:b:c"), std::nullopt, std::nullopt},
        {QStringLiteral("Basic !!!"), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("Digest x"), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral(""), std::nullopt, std::nullopt, std::nullopt},
        // Base64 of bytes that are not UTF-8.
        {QStringLiteral("Basic //79"), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header.toStdString());
        auto message = HWHTTPMessage::initEmptyRequest();
        message->setAuthorization(c.header);
        EXPECT_EQ(message->basicAuthenticationUserPassword(), c.userPassword);
        EXPECT_EQ(message->basicAuthenticationUser(), c.user);
        EXPECT_EQ(message->basicAuthenticationPassword(), c.password);
    }
}

TEST(HWHTTPMessageTest, DumpsNeverCarryCredentials)
{
    auto request = HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest,
                                                        QUrl(QStringLiteral("http://user:s3cret@host/path")));
    const QString description = request->description();
    const QString encoded = request->authorization()->mid(6);
    EXPECT_FALSE(description.contains(QStringLiteral("s3cret"))) << description.toStdString();
    EXPECT_FALSE(description.contains(encoded)) << description.toStdString();
    EXPECT_TRUE(description.contains(QStringLiteral("Authorization:")));
    EXPECT_TRUE(description.contains(QStringLiteral("Host: host")));
    EXPECT_TRUE(HWHTTPMessage().description().endsWith(QStringLiteral("NULL message")));
}

TEST(HWHTTPMessageTest, ACredentialThatCannotBeEncodedIsLoggedWithoutThePassword)
{
    StderrCapture capture;
    auto message = HWHTTPMessage::initEmptyRequest();
    const QString password = QStringLiteral("hunter") + QChar(0xD800) + QStringLiteral("2");
    message->setBasicAuthenticationUser(QStringLiteral("alice"), password);
    const QByteArray logged = capture.text();
    EXPECT_FALSE(message->authorization());
    EXPECT_TRUE(logged.contains("alice")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("hunter")) << logged.toStdString();
}

} // namespace
