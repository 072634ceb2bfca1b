// The receiver's RTSP messages: requests from lines, the same-media test, response bytes, and
// the reader that frames requests and bodies out of a byte stream (strict Content-Length).
#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSRTSPReader.h"
#include "dezovurodarazar/SVSRTSPRequest.h"
#include "dezovurodarazar/SVSRTSPResponse.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSStringAdditions.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Decodes each literal as UTF-8, so a test can write a request's lines in place.
QStringList lines(std::initializer_list<const char *> list)
{
    QStringList out;
    for (const char *line : list)
        out.append(QString::fromUtf8(line));
    return out;
}

} // namespace

TEST(SVSRTSPRequest, ParsingTable)
{
    EXPECT_EQ(SVSRTSPRequest::requestWithLines({}), nullptr);
    // A request line that can't be split gives a null request rather than one with empty fields,
    // so callers must test the pointer.
    EXPECT_EQ(SVSRTSPRequest::requestWithLines(lines({"OPTIONS"})), nullptr) << "one part is no request line";

    const auto request = SVSRTSPRequest::requestWithLines(lines({
        "ANNOUNCE rtsp://127.0.0.1/3413821438 RTSP/1.0",
        "CSeq: 3",
        "Content-Type: application/sdp",
        "content-type: text/parameters",
        "X:Y",
        "no colon here",
        "User-Agent: Tester/1.0 (with: colon)",
        "RTP-Info: seq=1;rtptime=12345",
    }));
    // The checks below dereference the request, so a null result has to end the test here.
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method(), QStringLiteral("ANNOUNCE"));
    EXPECT_EQ(request->URI(), QStringLiteral("rtsp://127.0.0.1/3413821438"));
    EXPECT_EQ(request->CSeq(), 3);
    EXPECT_EQ(request->contentType(), QStringLiteral("text/parameters")) << "a later line of the same name (any case) wins";
    EXPECT_EQ(request->stringForHeader(QStringLiteral("CONTENT-TYPE")), request->contentType());
    EXPECT_FALSE(request->hasHeader(QStringLiteral("X"))) << "\"X:Y\" has no blank after the colon";
    EXPECT_EQ(request->userAgent(), QStringLiteral("Tester/1.0 (with: colon)")) << "split at the first \": \" only";
    // Seven header lines go in and four headers come out: the two Content-Type lines share one
    // entry, and "X:Y" and the line without a colon are dropped, which leaves CSeq, Content-Type,
    // User-Agent and RTP-Info.
    EXPECT_EQ(request->headers().size(), 4);
    // Lines alone carry no body. It stays null until setBody is called, and null is how a request
    // without a body differs from one with an empty body.
    EXPECT_TRUE(request->body().isNull());

    struct RTPInfo { const char *value; uint32_t rtptime; };
    // A missing or negative rtptime reads as 0, and its place among the fields doesn't matter.
    // 4294967295 is the largest 32-bit unsigned value, so parsing through a signed 32-bit integer
    // would lose it.
    for (const RTPInfo &row : {RTPInfo{"seq=1;rtptime=12345", 12345}, RTPInfo{"seq=1", 0}, RTPInfo{"rtptime=-5", 0},
                               RTPInfo{"rtptime=4294967295;seq=2", 4294967295u}, RTPInfo{"", 0}}) {
        const auto r = SVSRTSPRequest::requestWithMethod(QStringLiteral("RECORD"), QStringLiteral("*"),
                                                         {{QStringLiteral("RTP-Info"), QString::fromUtf8(row.value)}});
        EXPECT_EQ(r->rtptime(), row.rtptime) << row.value;
    }
}

TEST(SVSRTSPRequest, DescriptionRedactsSecretsAndCutsLongBodies)
{
    auto request = SVSRTSPRequest::requestWithMethod(QStringLiteral("OPTIONS"), QStringLiteral("*"),
                                                     {{QStringLiteral("Authorization"), QStringLiteral("Digest response=\"SECRET\"")},
                                                      {QStringLiteral("X-DodovevazuRemoteAuthToken"), QStringLiteral("TOKEN")}});
    // The body is dumped as hex, where 'a' is 61. Of the 2500 bytes the description shows 2000,
    // which is 4000 digits, and then "...".
    request->setBody(QByteArray(2500, 'a'));
    const QString text = request->description();
    EXPECT_FALSE(text.contains(QStringLiteral("SECRET")));
    EXPECT_FALSE(text.contains(QStringLiteral("TOKEN")));
    EXPECT_TRUE(text.contains(QStringLiteral("61").repeated(2000) + QStringLiteral("...")));
    // Together with the check above this pins the cut at exactly 2000 bytes: one more "61" in a
    // row would mean that a longer piece got through.
    EXPECT_FALSE(text.contains(QStringLiteral("61").repeated(2001)));
}

TEST(SVSRTSPRequest, SameMediaTable)
{
    // One pair of requests and the expected verdict; the name is printed when the row fails.
    struct Row
    {
        const char *name;
        const char *uri1;
        const char *uri2;
        QMap<QString, QString> headers1, headers2;
        bool same;
    };
    const QString dacp = QStringLiteral("DACP-ID");
    const QString remote = QStringLiteral("Active-Remote");
    // What is missing is treated in two ways. An absent URI or an identity header on one side only
    // is no difference, but a port on one side only is. The path is not compared once scheme, host
    // and port agree. Two URIs that differ and can't be parsed are not the same media, although
    // two empty ones are.
    const Row rows[] = {
        {"equal URIs", "rtsp://127.0.0.1/1", "rtsp://127.0.0.1/1", {}, {}, true},
        {"no URIs", "", "", {}, {}, true},
        {"one URI missing", "rtsp://127.0.0.1/1", "", {}, {}, true},
        {"other path, same host", "rtsp://127.0.0.1/1", "rtsp://127.0.0.1/2", {}, {}, true},
        {"other host", "rtsp://127.0.0.1/1", "rtsp://127.0.0.2/1", {}, {}, false},
        {"other scheme", "rtsp://127.0.0.1/1", "http://127.0.0.1/1", {}, {}, false},
        {"port in the second only", "rtsp://127.0.0.1/1", "rtsp://127.0.0.1:5000/1", {}, {}, false},
        {"port in the first only", "rtsp://127.0.0.1:5000/1", "rtsp://127.0.0.1/1", {}, {}, false},
        {"equal ports", "rtsp://127.0.0.1:5000/1", "rtsp://127.0.0.1:5000/2", {}, {}, true},
        {"different ports", "rtsp://127.0.0.1:5000/1", "rtsp://127.0.0.1:5001/1", {}, {}, false},
        {"only one parses", "rtsp://127.0.0.1/1", "rtsp://bad host/%zz", {}, {}, false},
        {"neither parses", "%zz", "%yy", {}, {}, false},
        {"different DACP-IDs", "rtsp://h/1", "rtsp://h/1", {{dacp, QStringLiteral("A")}}, {{dacp, QStringLiteral("B")}}, false},
        {"DACP-ID on one side only", "rtsp://h/1", "rtsp://h/1", {{dacp, QStringLiteral("A")}}, {}, true},
        {"different Active-Remotes", "rtsp://h/1", "rtsp://h/1", {{remote, QStringLiteral("1")}}, {{remote, QStringLiteral("2")}}, false},
        {"equal identities", "rtsp://h/1", "rtsp://h/1", {{dacp, QStringLiteral("A")}, {remote, QStringLiteral("1")}},
         {{dacp, QStringLiteral("A")}, {remote, QStringLiteral("1")}}, true},
    };
    for (const Row &row : rows) {
        // The two methods differ in every row, so the rows expected to match also show that the
        // method plays no part in the comparison.
        const auto first = SVSRTSPRequest::requestWithMethod(QStringLiteral("SETUP"), QString::fromUtf8(row.uri1), row.headers1);
        const auto second = SVSRTSPRequest::requestWithMethod(QStringLiteral("ANNOUNCE"), QString::fromUtf8(row.uri2), row.headers2);
        EXPECT_EQ(first->hasSameMediaAsRequest(*second), row.same) << row.name;
    }
}

TEST(SVSRTSPResponse, BytesOnTheWire)
{
    // An empty body still gets a Content-Length of 0, so the peer knows that the response ends at
    // the blank line.
    const auto empty = SVSRTSPResponse::okResponseWithHeaders({}, {}, 7);
    EXPECT_EQ(empty->data(), QByteArray("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n"));

    // "volume: " is 8 bytes, "-11.5" is 5 and the line end is 2, which makes 15. The body's own
    // line end is counted and nothing is added after it.
    const auto body = SVSRTSPResponse::okResponseWithHeaders({}, QStringLiteral("volume: -11.5\r\n"), 2);
    EXPECT_EQ(body->data(), QByteArray("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 15\r\n\r\nvolume: -11.5\r\n"));

    // CSeq comes first and Content-Length last, with the other headers sorted by name between
    // them: Apple-Response is added after WWW-Authenticate but is written before it. The body is
    // one character that takes two bytes in UTF-8, hence a length of 2 and not 1.
    const auto withHeader = SVSRTSPResponse::responseWithStatusCode(401, QStringLiteral("Unauthorized"),
                                                                    {{QStringLiteral("WWW-Authenticate"), QStringLiteral("Digest x")}},
                                                                    QStringLiteral("\u00e9"), 4)
                                ->responseByAddingHeader(QStringLiteral("Apple-Response"), QStringLiteral("abc"));
    EXPECT_EQ(withHeader->data(), QByteArray("RTSP/1.0 401 Unauthorized\r\nCSeq: 4\r\nApple-Response: abc\r\n"
                                             "WWW-Authenticate: Digest x\r\nContent-Length: 2\r\n\r\n\xc3\xa9"))
        << "the length counts UTF-8 bytes";
    EXPECT_EQ(SVSRTSPResponse::internalServerErrorResponseWithCSeq(9)->data(),
              QByteArray("RTSP/1.0 500 Internal Server Error\r\nCSeq: 9\r\nContent-Length: 0\r\n\r\n"));
}

TEST(StringAdditions, PrefixAndSuffixAtTheFirstDelimiter)
{
    QString prefix, suffix;
    // The value itself ends in "==", so a split at the last delimiter, or at each one, would
    // damage the key text.
    ks_getPrefix(QStringLiteral("a=rsaaeskey:abc=="), &prefix, &suffix, QStringLiteral("="));
    EXPECT_EQ(prefix, QStringLiteral("a"));
    EXPECT_EQ(suffix, QStringLiteral("rsaaeskey:abc=="));
    // Both strings still hold the results of the call above, so finding them null proves that the
    // function clears its outputs when there is no delimiter.
    ks_getPrefix(QStringLiteral("no delimiter"), &prefix, &suffix, QStringLiteral("="));
    EXPECT_TRUE(prefix.isNull());
    EXPECT_TRUE(suffix.isNull());
    // Both output pointers are required: a null one ends the process with a message naming the
    // source file. The death test runs the call in a child process, so the test program itself
    // goes on.
    EXPECT_DEATH(ks_getPrefix(QStringLiteral("a=b"), nullptr, &suffix, QStringLiteral("=")), "SVSStringAdditions");
}

namespace {

/// A reader on one end of a socket pair; the test writes the other end.
struct ReaderPair
{
    ReaderPair()
    {
        // The reader gets fds[0] and the test writes to fds[1]. A stream socket keeps no message
        // borders, so the reader has to find the requests by their content, as on a TCP
        // connection.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        signaler = SVSSocketCloseSignaler::signaler();
        reader = std::make_unique<SVSRTSPReader>(fds[0], signaler);
    }
    ~ReaderPair()
    {
        // The reader goes before its descriptor is closed, so it never holds a number that the
        // system may already have given to another file.
        reader.reset();
        close(fds[0]);
        // After hangUp the descriptor is -1 and must not be closed a second time.
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // The whole write must be accepted at once with nobody reading yet, so this suits only short
    // messages that fit the socket's buffer. A failed assertion returns from this function, not
    // from the calling test.
    void send(const QByteArray &bytes) { ASSERT_EQ(write(fds[1], bytes.constData(), size_t(bytes.size())), bytes.size()); }
    void hangUp()
    {
        // The reader still gets the bytes already sent and meets the end of the stream after them.
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
    std::shared_ptr<SVSSocketCloseSignaler> signaler;
    std::unique_ptr<SVSRTSPReader> reader;
};

} // namespace

TEST(SVSRTSPReader, FramesRequestsAndBodies)
{
    ReaderPair pair;
    // Three requests and one bad block arrive in a single write, so the reader must keep what it
    // has read beyond one request for the next call. The first body, "volume: -3" with its line
    // feed, is 11 bytes, and the OPTIONS line follows directly.
    pair.send("SET_PARAMETER rtsp://h/1 RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 11\r\n\r\nvolume: -3\n"
              "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\nGARBAGE\r\n\r\n"
              "FLUSH rtsp://h/1 RTSP/1.0\r\nContent-Length: 0\r\n\r\n");
    Error error;
    auto first = pair.reader->readRequestError(&error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->body(), QByteArray("volume: -3\n"));
    auto second = pair.reader->readRequestError(&error);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->CSeq(), 6);
    EXPECT_TRUE(second->body().isNull()) << "no Content-Length, no body";
    // The bytes after a request without Content-Length are the next request's lines.
    EXPECT_EQ(pair.reader->readRequestError(&error), nullptr);
    // "GARBAGE" is a request line of one part, the case for which requestWithLines returns null.
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest));
    EXPECT_FALSE(pair.reader->isBroken()) << "a bad request line leaves the stream in step";
    auto third = pair.reader->readRequestError(&error);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->method(), QStringLiteral("FLUSH"));
    // This holds for a null body as well as an empty one, so the test doesn't settle which of them
    // a Content-Length of 0 gives.
    EXPECT_TRUE(third->body().isEmpty());

    pair.send("\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    auto afterBlankLines = pair.reader->readRequestError(&error);
    ASSERT_NE(afterBlankLines, nullptr) << "blank lines before a request are skipped";
    EXPECT_EQ(afterBlankLines->CSeq(), 8);

    // Ten bytes are announced and five arrive before the end of the stream. The reader must report
    // the closed peer and not hand out a request with a cut body.
    pair.send("SET_PARAMETER rtsp://h/1 RTSP/1.0\r\nContent-Length: 10\r\n\r\nshort");
    pair.hangUp();
    EXPECT_EQ(pair.reader->readRequestError(&error), nullptr);
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed)) << error.debugDescription().toStdString();
}

TEST(SVSRTSPReader, ContentLengthIsDigitsOnlyAndCappedBeforeAnyRead)
{
    struct Row { const char *value; qsizetype length; };
    // A length of -1 means refused. The limit of 8388608 (8 MiB) is itself allowed and one byte
    // more is not. The row of twenty nines overflows 64 bits. The last value is an Arabic-Indic
    // five, a digit to Unicode, so only ASCII digits may pass.
    const Row rows[] = {
        {"0", 0}, {"11", 11}, {"8388608", SVSRTSPReader::kMaxBodyBytes}, {"8388609", -1}, {"", -1}, {"-1", -1},
        {"+5", -1}, {" 5", -1}, {"5 ", -1}, {"0x10", -1}, {"1e3", -1}, {"99999999999999999999", -1}, {"\u0665", -1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(SVSRTSPReader::contentLengthFromHeader(QString::fromUtf8(row.value)), row.length) << '"' << row.value << '"';

    // A refused length ends the stream at once: the reader does not wait for the body, and
    // reports it before anything else (authorisation included) sees the request.
    ReaderPair pair;
    // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits. No body follows and
    // the socket stays open, so a reader that waited for one would hang here.
    pair.send("ANNOUNCE rtsp://h/1 RTSP/1.0\r\nContent-Length: 4294967296\r\n\r\n");
    Error error;
    EXPECT_EQ(pair.reader->readRequestError(&error), nullptr);
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest));
    // Unlike after a bad request line, the stream can't be used further: without a valid length
    // nobody knows where the next request starts.
    EXPECT_TRUE(pair.reader->isBroken());
}

TEST(SVSRTSPReader, HeaderBlockStopsAtOneMebibyte)
{
    ReaderPair pair;
    // The writer needs its own thread, because a send of this size can block until the other end
    // is read.
    std::thread writer([&] {
        QByteArray block = "OPTIONS * RTSP/1.0\r\n";
        const QByteArray header = "X-Filler: " + QByteArray(1000, 'x') + "\r\n";
        // Each filler line is 1012 bytes (10 for the name, 1000 for the value, 2 for the line
        // end), so 1100 of them make 1113200 bytes, more than the 1048576 of one mebibyte.
        for (int i = 0; i < 1100; ++i)
            block += header;
        block += "\r\n";
        // The reader stops taking bytes at the limit; the rest fails once its end is shut.
        for (qsizetype sent = 0; sent < block.size();) {
            // Without MSG_NOSIGNAL, sending after the shutdown below would raise SIGPIPE and kill
            // the test program; with it, the call just fails and the loop ends.
            const ssize_t n = ::send(pair.fds[1], block.constData() + sent, size_t(block.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            // A send may take only part of the bytes, so the loop goes on from the first unsent
            // one.
            sent += n;
        }
    });
    Error error;
    const auto request = pair.reader->readRequestError(&error);
    // The writer may be blocked in send because the reader has stopped. The shutdown makes that
    // call fail; without it the join would wait forever.
    shutdown(pair.fds[0], SHUT_RDWR);
    writer.join();
    // This assertion stands after the join because it can leave the test, and destroying a thread
    // that is still joinable terminates the program.
    ASSERT_NE(request, nullptr) << "the lines read up to the limit make one request";
    EXPECT_EQ(request->method(), QStringLiteral("OPTIONS"));
}
