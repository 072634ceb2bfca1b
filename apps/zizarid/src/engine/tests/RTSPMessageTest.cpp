/*
 * These tests pin down the RTSP message layer: how requests are serialized, how replies are cut
 * from a byte stream, parsed and described, and how failures become errors. An `ErrorOr` converts
 * to true when it holds an error, so `ASSERT_FALSE(response.parse())` asserts success. The tests
 * call `parse()` before they read a reply's status, headers or body, whereas `asData()` and the
 * descriptions are also used on unparsed replies. A reply may carry the request it answers, and
 * that link lets an error built from the reply report both messages. Text meant for people differs
 * from the wire form: credentials are redacted, line ends become `\n` and long replies are cut.
 */
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPReplyReader.h"
#include "engine/CWRTSPRequest.h"
#include "engine/CWRTSPResponse.h"

#include <gtest/gtest.h>

namespace {

// The base request for most tests. It sets no headers, so each test controls their order
// completely. The expected digests further down depend on this method and URI, since Digest
// authentication hashes both; changing either here means recomputing them.
CWRTSPRequest announce()
{
    CWRTSPRequest request = CWRTSPRequest::request();
    request.setMethod("ANNOUNCE");
    request.setRequestURI("rtsp://192.168.1.5/3413821438");
    return request;
}

// Builds a parsed 401 reply whose WWW-Authenticate value is the given text. Parsing happens here
// because the digest code looks the challenge up among the reply's parsed headers.
CWRTSPResponse challenge(const QString &authenticate)
{
    CWRTSPResponse response(QStringLiteral("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: %1\r\n\r\n")
                                .arg(authenticate)
                                .toUtf8(),
                            announce());
    // EXPECT rather than ASSERT: googletest's fatal assertions return without a value, so they
    // don't compile in a function that returns something.
    EXPECT_FALSE(response.parse());
    return response;
}

} // namespace

TEST(CWRTSPRequest, WritesHeadHeadersAndBodyWithLineBreaksStripped)
{
    CWRTSPRequest request = announce();
    request.setHeader("1", "CSeq");
    // Line breaks inside a value would otherwise start a header line of their own. Once `\r\n` and
    // `\n` are removed, the text stays on the User-Agent line as `evilInjected: yes`.
    request.setHeader("evil\r\nInjected: yes\n", "User-Agent");
    request.setHeader("2", "CSeq"); // replaces in place, keeping the first position
    request.setHeader("lower", "cseq"); // a different name: names are case-sensitive
    // Setting the body also adds Content-Type and Content-Length, in that order, after the headers
    // already present. The length is 5: three characters plus the `\r\n`, because line breaks are
    // stripped from header values but not from the body.
    request.setContentBodyString(QStringLiteral("v=0\r\n"), "application/sdp");

    const QByteArray head = "ANNOUNCE rtsp://192.168.1.5/3413821438 RTSP/1.0\r\n"
                            "CSeq: 2\r\n"
                            "User-Agent: evilInjected: yes\r\n"
                            "cseq: lower\r\n"
                            "Content-Type: application/sdp\r\n"
                            "Content-Length: 5\r\n"
                            "\r\n";
    EXPECT_EQ(request._asDataWithBody(false), head);
    EXPECT_EQ(request.asData(), head + "v=0\r\n");
    EXPECT_EQ(request.header("CSeq"), "2");
    // Requests look headers up by exact spelling, so the lower-case `l` misses the stored
    // `Content-Length`. Replies behave differently and ignore case.
    EXPECT_TRUE(request.header("Content-length").isNull());

    // A copy must be independent: changing CSeq on the original to 3 leaves the copy at 2.
    const CWRTSPRequest copy = request;
    request.setHeader("3", "CSeq");
    EXPECT_EQ(copy.header("CSeq"), "2");

    // Without a body no Content-Type or Content-Length is written, and without headers the request
    // line is followed directly by the blank line.
    CWRTSPRequest bare = CWRTSPRequest::request();
    bare.setMethod("OPTIONS");
    bare.setRequestURI("*");
    EXPECT_EQ(bare.asData(), "OPTIONS * RTSP/1.0\r\n\r\n");
}

TEST(CWRTSPRequest, DisplayableDescriptionHidesCredentialsAndBody)
{
    CWRTSPRequest request = announce();
    request.setHeader("1", "CSeq");
    // The value is hidden as a whole, chosen by header name, so the harmless `Digest username`
    // part disappears along with the response hash.
    request.setHeader("Digest username=\"u\", response=\"abc\"", "Authorization");
    request.setHeader("0123456789abcdef", "X-DodovevazuRemoteAuthToken");
    request.setContentBody("secret body", "text/plain");

    const QString text = request.asDisplayableDescription();
    // Ordinary headers such as CSeq stay readable; the request line and headers end in a bare `\n`
    // here.
    EXPECT_TRUE(text.startsWith("ANNOUNCE rtsp://192.168.1.5/3413821438 RTSP/1.0\nCSeq: 1\n"));
    EXPECT_TRUE(text.contains("Authorization: <redacted>\n"));
    EXPECT_TRUE(text.contains("X-DodovevazuRemoteAuthToken: <redacted>\n"));
    EXPECT_FALSE(text.contains("abc"));
    EXPECT_FALSE(text.contains("0123456789abcdef"));
    EXPECT_FALSE(text.contains("secret body"));
    EXPECT_FALSE(text.contains('\r'));
    EXPECT_EQ(request.description(), "<CWRTSPRequest: " + text + ">");
    // The wire form is untouched.
    EXPECT_TRUE(request.asData().contains("response=\"abc\""));
}

TEST(CWRTSPRequest, DigestAnswersKnownRealmAndNonceInBothCases)
{
    struct Case
    {
        bool lowercase;
        const char *digest;
    };
    // Digests computed independently for user "Zizarid", password "secret", realm "raop" and the
    // nonce below; with upper case the inner digests enter the outer one in upper case too.
    const Case cases[] = {{true, "6f1f1186bf8e88cac45b67a50dd72bae"}, {false, "8DC26817AD8C239DFC640852A7E63530"}};
    // One challenge serves both cases, so the letter case of the hex digits is the sole difference
    // between the two runs.
    const CWRTSPResponse response =
        challenge("Digest realm=\"raop\", nonce=\"2f6c5c43bd0a19c10c2b2bb7e3f5a2c1\"");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lowercase);
        CWRTSPRequest request = announce();
        ASSERT_FALSE(request.setDigestAuthForResponse(response, "Zizarid", "secret", c.lowercase));
        // The comparison covers the entire header, so the order of the fields, the quoting and the
        // separators are fixed too. The `uri` field repeats the request's own URI.
        EXPECT_EQ(request.header("Authorization"),
                  QStringLiteral("Digest username=\"Zizarid\", realm=\"raop\", nonce=\"2f6c5c43bd0a19c10c2b2bb7e3f5a2c1\", "
                                 "uri=\"rtsp://192.168.1.5/3413821438\", response=\"%1\"")
                      .arg(c.digest));
    }
}

TEST(CWRTSPRequest, DigestRefusesMissingCredentialsAndOtherChallenges)
{
    struct Case
    {
        const char *name;
        QByteArray reply;
        QString user, password;
        qint64 code;
        QString message;
    };
    // The first two replies hold a usable Digest challenge, so the missing user or password is the
    // one possible reason for refusal, reported as an internal error (-1200). The others have
    // credentials but no Digest challenge and give a protocol error (-1500). A header that is
    // present but empty counts as not found, while another scheme gets its own message.
    const Case cases[] = {
        {"no password", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n", "u", "", -1200,
         "Authentication credentials required"},
        {"no user", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n", "", "p", -1200,
         "Authentication credentials required"},
        {"no challenge", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", "u", "p", -1500,
         "Expected WWW-Authentication header wasn't found."},
        {"empty challenge", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate:\r\n\r\n", "u", "p", -1500,
         "Expected WWW-Authentication header wasn't found."},
        {"basic", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"raop\"\r\n\r\n", "u", "p", -1500,
         "Expected WWW-Authentication Digest wasn't found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CWRTSPResponse response(c.reply, announce());
        // These replies all parse, which shows that the refusal comes from the digest step and not
        // from a broken head.
        ASSERT_FALSE(response.parse());
        CWRTSPRequest request = announce();
        const ErrorOr error = request.setDigestAuthForResponse(response, c.user, c.password, true);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.message);
        EXPECT_TRUE(error->userInfo().contains(CWRTSPResponseKey));
        // A refusal must leave the request as it was, without a partly built Authorization header.
        EXPECT_TRUE(request.header("Authorization").isNull());
    }
}

// A bare `Digest` scheme is accepted: absent parameters become empty quoted strings instead of an
// error. The hash is left out of the check, which stops at `uri=`.
TEST(CWRTSPRequest, DigestWithoutRealmOrNonceUsesEmptyValues)
{
    CWRTSPRequest request = announce();
    ASSERT_FALSE(request.setDigestAuthForResponse(challenge("Digest"), "u", "p", true));
    EXPECT_TRUE(request.header("Authorization").startsWith("Digest username=\"u\", realm=\"\", nonce=\"\", uri="));
}

TEST(CWRTSPRequest, DigestHelpers)
{
    // Empty input gives a null string, not the MD5 of zero bytes.
    EXPECT_TRUE(CWRTSPRequest::_digestMD5("", true).isNull());
    EXPECT_EQ(CWRTSPRequest::_digestMD5("abc", true), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CWRTSPRequest::_digestMD5("abc", false), "900150983CD24FB0D6963F7D28E17F72");

    EXPECT_EQ(CWRTSPRequest::substringOf("a realm=\"x y\" b", "realm=\"", "\""), "x y");
    EXPECT_EQ(CWRTSPRequest::substringOf("realm=\"\"", "realm=\"", "\""), "");
    // Qt treats a null and an empty QString as equal, so the comparison above can't tell "found,
    // but empty" from "not found". `isNull()` makes that difference visible. A missing opening or
    // closing delimiter gives null.
    EXPECT_FALSE(CWRTSPRequest::substringOf("realm=\"\"", "realm=\"", "\"").isNull());
    EXPECT_TRUE(CWRTSPRequest::substringOf("realm=\"open", "realm=\"", "\"").isNull());
    EXPECT_TRUE(CWRTSPRequest::substringOf("nonce=\"1\"", "realm=\"", "\"").isNull());
}

TEST(CWRTSPResponse, ParsesHeadsAndRefusesBrokenOnes)
{
    struct Case
    {
        const char *name;
        QByteArray bytes;
        bool parses;
        int status;
        QString reason;
        QMap<QString, QString> headers;
        // `nullopt` means that nothing follows the blank line. It differs from an empty byte
        // array, so a parser that returned an empty body would fail the comparison.
        std::optional<QByteArray> body;
    };
    // Header names are stored in lower case, so `CSeq` and `cseq` share one entry and the later
    // value wins. Blanks are dropped only in front of a value: `X-A :\t v ` gives the name `x-a `
    // and the value `v `, both keeping their trailing blank. A line without a colon is skipped
    // without failing the reply. The status line is stricter and needs a major and minor version,
    // a number that fits the status type, and a reason that isn't blank.
    const Case cases[] = {
        {"plain", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nPublic: ANNOUNCE, SETUP, RECORD\r\n\r\n", true, 200, "OK",
         {{"cseq", "3"}, {"public", "ANNOUNCE, SETUP, RECORD"}}, std::nullopt},
        {"body", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "OK", {{"content-length", "5"}},
         QByteArray("hello")},
        {"repeated header, last wins", "RTSP/1.0 200 OK\r\nCSeq: 1\r\ncseq: 2\r\n\r\n", true, 200, "OK",
         {{"cseq", "2"}}, std::nullopt},
        {"blanks, tabs and a line without colon", "RTSP/1.0\t453  Not Enough Bandwidth\r\nX-A :\t v \r\nnoise\r\n\r\n",
         true, 453, "Not Enough Bandwidth", {{"x-a ", "v "}}, std::nullopt},
        {"empty value", "RTSP/1.0 200 OK\r\nSession:\r\n\r\n", true, 200, "OK", {{"session", ""}}, std::nullopt},
        {"no reason", "RTSP/1.0 200\r\nCSeq: 1\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"blank reason", "RTSP/1.0 200 \r\nCSeq: 1\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"truncated head", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false, 0, {}, {}, std::nullopt},
        {"empty", "", false, 0, {}, {}, std::nullopt},
        {"only the blank line", "\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"other protocol", "HTTP/1.1 200 OK\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"no status", "RTSP/1.0 OK\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"no minor version", "RTSP/1 200 OK\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"status beyond 32 bits", "RTSP/1.0 99999999999 OK\r\n\r\n", false, 0, {}, {}, std::nullopt},
        {"head not UTF-8", "RTSP/1.0 200 \xff\xfe\r\n\r\n", false, 0, {}, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CWRTSPResponse response = CWRTSPResponse::responseWithData(c.bytes);
        const ErrorOr error = response.parse();
        if (!c.parses) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), -1500);
            EXPECT_EQ(error->localizedDescription(), "Could not parse response from remote speaker");
            EXPECT_EQ(error->title(), "RTSP Protocol Error");
            EXPECT_EQ(error->userInfo().value(CWHTTPStatusCodeKey).toInt(), -1);
            // A failed parse leaves nothing half filled in. The "no reason" reply contains both
            // 200 and a CSeq line, yet status stays 0 and headers stay empty.
            EXPECT_EQ(response.statusCode(), 0);
            EXPECT_TRUE(response.headers().isEmpty());
            continue;
        }
        ASSERT_FALSE(error) << error->debugDescription().toStdString();
        EXPECT_EQ(response.statusCode(), c.status);
        EXPECT_EQ(response.reasonPhrase(), c.reason);
        EXPECT_EQ(response.headers(), c.headers);
        EXPECT_EQ(response.body(), c.body);
        // The raw bytes survive parsing unchanged, including tabs, skipped lines and the original
        // letter case of names.
        EXPECT_EQ(response.asData(), c.bytes);
    }
}

TEST(CWRTSPResponse, HeaderLookupIgnoresCaseAndDescriptionsReadWell)
{
    CWRTSPResponse response("RTSP/1.0 200 OK\r\nCSeq: 3\r\nAudio-Jack-Status: connected\r\n\r\n", announce());
    ASSERT_FALSE(response.parse());
    EXPECT_EQ(response.headerForKey("CSEQ"), "3");
    EXPECT_EQ(response.headerForKey("cseq"), "3");
    EXPECT_EQ(response.headerForKey("audio-jack-STATUS"), "connected");
    EXPECT_TRUE(response.headerForKey("Session").isNull());
    EXPECT_EQ(response.originalRequest()->method(), "ANNOUNCE");
    // The description keeps the spelling `CSeq` as received, although the parsed map holds names
    // in lower case.
    EXPECT_EQ(response.asDisplayableDescription(), "RTSP/1.0 200 OK\nCSeq: 3\nAudio-Jack-Status: connected\n\n");
    EXPECT_EQ(response.description(), "<CWRTSPResponse: " + response.asDisplayableDescription() + ">");

    // The head takes 19 bytes and the body 5, hence 24. The byte 0xff can't occur in UTF-8, so the
    // whole reply is shown as hex in groups of four bytes. The group starting at offset 16 is the
    // last three bytes of the head plus the first of the body: `0a0d0a01`.
    CWRTSPResponse binary(QByteArray("RTSP/1.0 200 OK\r\n\r\n\x01\xff\x02\x03\x04", 24));
    EXPECT_TRUE(binary.asDisplayableDescription().endsWith(" 0a0d0a01 ff020304>"));
}

TEST(CWRTSPResponse, ALargeReplyIsDescribedByItsStartAndItsSize)
{
    const QByteArray head = "RTSP/1.0 200 OK\r\n\r\n"; // 19 bytes: a cut at 4096 falls inside a two-byte character
    // Each body is 4 MiB, making 4194323 bytes with the head. For the two-byte text, 4096 - 19
    // leaves 4077 bytes, which hold 2038 whole characters or 4076 bytes, so 19 + 4076 = 4095 are
    // shown.
    const struct
    {
        const char *name;
        QByteArray body;
        QString start;
        int shown;
    } cases[] = {
        {"bytes", QByteArray(4 << 20, '\xff'), "<52545350 2f312e30 20323030 204f4b0d 0a0d0aff ffffffff", 4096},
        {"text", QByteArray(4 << 20, 'a'), "RTSP/1.0 200 OK\n\naaaa", 4096},
        {"text of two-byte characters", QStringLiteral("\u00e9").repeated(2 << 20).toUtf8(), "RTSP/1.0 200 OK\n\n\u00e9\u00e9",
         4095}, // whole characters only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CWRTSPResponse response(head + c.body);
        const QString description = response.asDisplayableDescription();
        EXPECT_TRUE(description.startsWith(c.start)) << description.left(80).toStdString();
        // Hex is the longest form: 4096 bytes give 8192 digits and 1023 spaces between groups,
        // about 9215 characters before the closing note.
        EXPECT_LT(description.size(), 10000);
        EXPECT_TRUE(description.endsWith(
            QStringLiteral("\n[%1 bytes in all, the first %2 shown]").arg(head.size() + c.body.size()).arg(c.shown)))
            << description.right(80).toStdString();
        // An error about the reply carries the same bounded text.
        EXPECT_LT(CWRTSPError::protocolError("m", response).userInfo().value(CWRTSPResponseKey).toString().size(), 10000);
    }
    EXPECT_FALSE(CWRTSPResponse(head + "short").asDisplayableDescription().contains("bytes in all"));
}

TEST(CWRTSPReplyReader, CutsRepliesOutOfTheStreamHoweverItIsSplit)
{
    using Progress = CWRTSPReplyReader::Progress;
    const QByteArray withBody = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\nvolume: -3";
    const QByteArray bare = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    struct Case
    {
        const char *name;
        QByteArray stream;
        QList<QByteArray> replies; // in order; after them the reader holds `rest`
        QByteArray rest;
        Progress end = Progress::Incomplete;
    };
    // The reader in this test allows 64 bytes of head and 100 of body. The head bound includes the
    // blank line: 17 for the status line, 3 for `X: `, 40 letters and 4 for the line ends make
    // exactly 64, and one more letter is too many. The case announcing 101 bytes sends no body at
    // all, so the refusal must come from the announced length alone.
    const Case cases[] = {
        {"one with a body", withBody, {withBody}, {}},
        {"two back to back", withBody + bare, {withBody, bare}, {}},
        {"a whole one, then the start of the next", bare + withBody.left(30), {bare}, withBody.left(30)},
        {"a body shorter than announced", withBody.chopped(1), {}, withBody.chopped(1)},
        {"no Content-Length: the head alone, what follows is the next reply's", bare + "RTSP", {bare}, "RTSP"},
        {"a head that does not parse is whole at its blank line", "garbage\r\n\r\nmore", {"garbage\r\n\r\n"}, "more"},
        {"a negative length counts as none", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n",
         {"RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n"}, {}},
        {"the largest head (64 bytes)", "RTSP/1.0 200 OK\r\nX: " + QByteArray(40, 'a') + "\r\n\r\n",
         {"RTSP/1.0 200 OK\r\nX: " + QByteArray(40, 'a') + "\r\n\r\n"}, {}},
        {"a head beyond the bound", "RTSP/1.0 200 OK\r\nX: " + QByteArray(41, 'a') + "\r\n\r\n", {}, {},
         Progress::TooLarge},
        {"no end of head within the bound", QByteArray(69, 'a'), {}, {}, Progress::TooLarge},
        {"the largest body", "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'b'),
         {"RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(100, 'b')}, {}},
        {"a body beyond the bound", "RTSP/1.0 200 OK\r\nContent-Length: 101\r\n\r\n", {}, {}, Progress::TooLarge},
    };
    // Whole, then in pieces of every size down to one byte: the blank line and the body split
    // anywhere.
    for (const Case &c : cases) {
        for (const qsizetype piece : {c.stream.size(), qsizetype(7), qsizetype(3), qsizetype(1)}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            CWRTSPReplyReader reader(64, 100);
            QList<QByteArray> replies;
            for (qsizetype at = 0; at < c.stream.size(); at += piece) {
                reader.append(c.stream.mid(at, piece));
                // One piece can complete several replies, so they are drained in a loop;
                // `takeReply()` removes one and `progress()` then judges what remains.
                while (reader.progress() == Progress::Complete)
                    replies.append(reader.takeReply());
                if (reader.progress() == Progress::TooLarge)
                    break;
            }
            EXPECT_EQ(replies, c.replies);
            EXPECT_EQ(reader.progress(), c.end);
            if (c.end != Progress::TooLarge) {
                EXPECT_EQ(reader.isEmpty(), c.rest.isEmpty());
                // What stays is the start of the next reply: finishing it gives it whole.
                reader.append(QByteArray("\r\n\r\n"));
                // For the body that is one byte short, the first `\r` of the added blank line
                // serves as the missing byte. In the cases with nothing left over, the added bytes
                // stand alone and there is nothing to compare.
                if (!c.rest.isEmpty() && reader.progress() == Progress::Complete)
                    EXPECT_TRUE(reader.takeReply().startsWith(c.rest));
            }
        }
    }
    // `reset()` must clear both the held bytes and the too-large state, so that the same reader
    // can take a normal reply afterwards.
    CWRTSPReplyReader reader(64, 100);
    reader.append(QByteArray(69, 'a'));
    reader.reset();
    EXPECT_TRUE(reader.isEmpty());
    reader.append(bare);
    EXPECT_EQ(reader.progress(), Progress::Complete);
}

TEST(CWRTSPError, KindsCarryCodesTitlesAndTheMessagesAbout)
{
    struct Case
    {
        Error error;
        qint64 code;
        const char *title;
    };
    // The checks after the loop pick entries 2 and 3 by index, so new kinds belong at the end of
    // this table.
    const Case cases[] = {
        {CWRTSPError::internalError("m"), -1200, "RTSP Internal Error"},
        {CWRTSPError::connectionError("m"), -1300, "RTSP Connection Error"},
        {CWRTSPError::protocolError("m"), -1500, "RTSP Protocol Error"},
        {CWRTSPError::protocolError("m", nullptr, 403), -1500, "RTSP Protocol Error"},
        {CWRTSPError::authorizationError("m"), -1401, "RTSP Authorization Error"},
        {CWRTSPError::alreadyInUseError("m"), -1453, "Remote Speaker Already In Use"},
        {CWRTSPError::forbiddenError("m"), -2500, "RTSP Forbidden Error"},
        {CWRTSPError::badDeviceOSError("m"), -2900, "Incompatible Device OS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.error.domain(), "CWZizaridErrorDomain");
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.title(), c.title);
        EXPECT_EQ(c.error.localizedDescription(), "m");
        EXPECT_FALSE(c.error.userInfo().contains(CWRTSPRequestKey));
        // The status entry appears for protocol errors alone. It is -1 unless the caller passes a
        // status, as the 403 case does.
        EXPECT_EQ(c.error.userInfo().contains(CWHTTPStatusCodeKey), c.code == -1500);
    }
    EXPECT_EQ(cases[2].error.userInfo().value(CWHTTPStatusCodeKey), QVariant(-1));
    EXPECT_EQ(cases[3].error.userInfo().value(CWHTTPStatusCodeKey), QVariant(403));

    CWRTSPRequest request = announce();
    request.setHeader("Digest secret", "Authorization");
    // A request passed by itself yields just the request entry, in its redacted form, so a
    // password can't reach the error's details.
    const QVariantMap aboutRequest = CWRTSPError::_errorUserInfoForRequestOrResponse(request);
    EXPECT_EQ(aboutRequest.keys(), QStringList{CWRTSPRequestKey});
    EXPECT_FALSE(aboutRequest.value(CWRTSPRequestKey).toString().contains("secret"));

    CWRTSPResponse answered("RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n", request);
    // The reply carries its request, so both texts end up in the error although only the reply is
    // passed in.
    const Error inUse = CWRTSPError::alreadyInUseError("busy", answered);
    EXPECT_EQ(inUse.userInfo().value(CWRTSPRequestKey), request.asDisplayableDescription());
    EXPECT_EQ(inUse.userInfo().value(CWRTSPResponseKey), "RTSP/1.0 453 Not Enough Bandwidth\n\n");

    // With no request attached, the request key is left out entirely instead of being present with
    // an empty value.
    CWRTSPResponse alone("RTSP/1.0 200 OK\r\n\r\n");
    const QVariantMap aboutResponse = CWRTSPError::_errorUserInfoForRequestOrResponse(alone);
    EXPECT_EQ(aboutResponse.keys(), QStringList{CWRTSPResponseKey});
}
