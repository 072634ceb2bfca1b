// The channel's message schema on the wire, the message wrapper's JSON payload and frame, the
// key paths payloads are read with, the error factory, the address texts and the dispatch helpers.

#include "Cast/CXCastError.h"
#include "Cast/CXCastMessage.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXKeyPath.h"
#include "Cast/CXLog.h"
#include "Cast/CXSocketAddress.h"
#include "Cast/CXWorkLoop.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "StderrCapture.h"
#include "virirez/FNDebugCenter.h"

#include <cerrno>

#include <arpa/inet.h>
#include <atomic>

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// A length-delimited field: tag, length, bytes. The length is written as one byte, which is a
// complete varint only up to 127, so longer contents would need another encoding here. The longest
// value passed in this file is the 40-byte namespace.
QByteArray field(char tag, const QByteArray &bytes)
{
    return QByteArray(1, tag) + QByteArray(1, char(bytes.size())) + bytes;
}

// Fields 1 to 5 of a CONNECT on the connection namespace, as any encoder writes them.
QByteArray requiredFields(int payloadType = 0)
{
    // A tag is the field number shifted left by three, plus the wire type: 0x12 is field 2 with
    // type 2 (length-delimited), 0x28 is field 5 with type 0 (varint). The sizes add up to 2 + 10
    // + 12 + 42 + 2 = 68 bytes, the 0x44 that the frame headers below expect.
    return hex("0800") + field(0x12, "sender-0") + field(0x1a, "receiver-0")
           + field(0x22, "urn:x-cast:com.google.cast.tp.connection") + QByteArray(1, 0x28) + QByteArray(1, char(payloadType));
}

} // namespace

TEST(CastMessageSchema, RequiredFieldsEncodeInFieldOrderAndOptionalOnesOnlyWhenSet)
{
    // The protocol version is not set here, yet the expected body starts with 08 00: a new message
    // already carries it.
    CXCastMessage message;
    // Set out of order: the encoding follows the field numbers.
    message.setNamespaceProtocol(QStringLiteral("urn:x-cast:com.google.cast.tp.connection"));
    message.setPayloadType(CXPayloadType::STRING);
    message.setDestinationID(QStringLiteral("receiver-0"));
    message.setSourceID(QStringLiteral("sender-0"));
    const QByteArray body = requiredFields();
    // data() puts a four-byte big-endian body length before the body, and the header does not
    // count itself: 68 bytes give 00000044.
    EXPECT_EQ(message.data().toHex(), (hex("00000044") + body).toHex());
    ASSERT_EQ(body.size(), 0x44);

    message.setPayloadUTF8(QStringLiteral("{\"type\":\"CONNECT\"}"));
    // The text is 18 bytes, and its tag and length add two: 68 + 20 = 88, or 0x58 in the header.
    const QByteArray withPayload = body + field(0x32, "{\"type\":\"CONNECT\"}");
    EXPECT_EQ(message.data().toHex(), (hex("00000058") + withPayload).toHex());

    message.setPayloadBinary(hex("00ff10"));
    // Only the body is compared, from byte 4 on. Field 7 follows field 6 and keeps its zero byte,
    // so binary payloads are not cut at a NUL.
    EXPECT_EQ(message.data().mid(4).toHex(), (withPayload + hex("3a0300ff10")).toHex());
}

TEST(CastMessageSchema, UnknownFieldsAreKeptAndWrittenAfterFieldSeven)
{
    // Field 9 arrives between fields 5 and 7; field 4 once more with a varint wire type (kept as
    // unknown too, after the string field 4 had been read).
    const QByteArray unknown9 = hex("4a03") + "abc";
    // 0x20 is field 4 with wire type 0, whereas the namespace is read from type 2 (0x22). The
    // mismatch must neither fail the parse nor disturb the namespace already read.
    const QByteArray unknown4 = hex("2005");
    const QByteArray input = requiredFields() + unknown9 + field(0x3a, "xy") + unknown4;
    const auto message = CXCastMessage::initWithMessageBytes(input.constData(), input.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payloadBinary(), QByteArray("xy"));
    EXPECT_EQ(message->namespaceProtocol(), QStringLiteral("urn:x-cast:com.google.cast.tp.connection"));
    // The two unknown fields keep their order of arrival and their exact bytes, but move behind
    // the known ones: field 9 came before field 7 and is written after it.
    EXPECT_EQ(message->data().mid(4).toHex(), (requiredFields() + field(0x3a, "xy") + unknown9 + unknown4).toHex());
}

TEST(CastMessageSchema, ParseRefusesIncompleteAndMalformedMessages)
{
    const QByteArray required = requiredFields();
    // Field 4 is left out and the other four are valid, so the missing required field is the sole
    // reason for refusal.
    const QByteArray withoutNamespace = hex("0800") + field(0x12, "sender-0") + field(0x1a, "receiver-0") + hex("2800");
    struct Case { const char *name; QByteArray bytes; };
    // An enumeration value outside its range, or a field with the wrong wire type, does not count
    // as that field being set, so the message fails for want of a required field. The cases with a
    // bad length or a cut varint start from a complete message and fail on their last bytes
    // instead. In the varint case, mid(2 + 10) drops the version and the ten bytes of the source
    // ID before 1007 takes their place.
    const Case cases[] = {
        {"payload_type 2 (outside its enumeration)", requiredFields(2)},
        {"no namespace", withoutNamespace},
        {"protocol_version 1", hex("0801") + required.mid(2)},
        {"source id as a varint", hex("0800") + hex("1007") + required.mid(2 + 10)},
        {"length past the end", required + hex("3205") + "ab"},
        {"truncated varint", required + hex("3a")},
        {"empty", QByteArray()},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(CXCastMessage::initWithMessageBytes(c.bytes.constData(), c.bytes.size())) << c.name;
    }
    // An out-of-range value after a valid one: the field keeps the valid value and the message
    // parses; the out-of-range value is kept as unknown.
    const QByteArray binaryThenTwo = requiredFields(1) + hex("2802");
    const auto message = CXCastMessage::initWithMessageBytes(binaryThenTwo.constData(), binaryThenTwo.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payloadType(), CXPayloadType::BINARY);
    // The unmodified bytes do parse, which shows that the refusals above come from what each case
    // changed.
    EXPECT_TRUE(CXCastMessage::initWithMessageBytes(required.constData(), required.size()));
}

TEST(CastMessage, FrameHeaderIsSkippedAndShortDataRefused)
{
    // Three bytes cannot hold the four-byte header.
    EXPECT_FALSE(CXCastMessage::initWithData(hex("000000")));
    // The header is not compared with the data's length.
    const auto message = CXCastMessage::initWithData(hex("ffffffff") + requiredFields());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sourceID(), QStringLiteral("sender-0"));
    // A header alone leaves an empty body, which is refused because the required fields are
    // absent.
    EXPECT_FALSE(CXCastMessage::initWithData(hex("00000000")));
}

TEST(CastMessage, PayloadJSONIsDecodedOnceAndOnlyFromStringObjects)
{
    CXCastMessage fresh;
    EXPECT_TRUE(fresh.hasProtocolVersion());
    EXPECT_FALSE(fresh.hasSourceID());
    EXPECT_EQ(fresh.sourceID(), QString());
    EXPECT_TRUE(fresh.payloadJSON().isEmpty());

    // Valid JSON whose top level is an array gives an empty map, since the payload is read as an
    // object.
    CXCastMessage array;
    array.setPayloadType(CXPayloadType::STRING);
    array.setPayloadUTF8(QStringLiteral("[1,2]"));
    EXPECT_TRUE(array.payloadJSON().isEmpty());

    // The payload type decides, not the presence of text: the same kind of JSON text is ignored
    // when the type is BINARY.
    CXCastMessage binary;
    binary.setPayloadType(CXPayloadType::BINARY);
    binary.setPayloadUTF8(QStringLiteral("{\"type\":\"PING\"}"));
    EXPECT_TRUE(binary.payloadJSON().isEmpty());

    CXCastMessage text;
    text.setPayloadType(CXPayloadType::STRING);
    text.setPayloadUTF8(QStringLiteral("{\"type\":\"PING\",\"n\":3}"));
    // This first read does the decoding and fills the cache, so it has to come before the text is
    // replaced below.
    EXPECT_EQ(text.payloadJSON().value("type").toString(), QStringLiteral("PING"));
    // Cached: a later text does not change what was decoded.
    text.setPayloadUTF8(QStringLiteral("{\"type\":\"PONG\"}"));
    EXPECT_EQ(text.payloadJSON().value("type").toString(), QStringLiteral("PING"));

    CXCastMessage built;
    // Sets the payload type, the text and the decoded map together. The text is compact, with its
    // keys in the map's sorted order rather than the order written here.
    built.setPayloadJSON({{"type", "LAUNCH"}, {"requestId", qint64(7)}, {"appId", "CC1AD845"}});
    EXPECT_EQ(built.payloadType(), CXPayloadType::STRING);
    EXPECT_EQ(built.payloadUTF8(), QStringLiteral("{\"appId\":\"CC1AD845\",\"requestId\":7,\"type\":\"LAUNCH\"}"));
    EXPECT_EQ(built.payloadJSON().value("requestId").toLongLong(), 7);
    // No JSON form (data): nothing changes.
    built.setPayloadJSON({{"bytes", QByteArray("x")}});
    // The rejected map leaves the earlier payload in place instead of clearing it.
    EXPECT_EQ(built.payloadJSON().value("type").toString(), QStringLiteral("LAUNCH"));

    // The enum setters take only the enumeration's values.
    built.setPayloadType(CXPayloadType(2));
    EXPECT_EQ(built.payloadType(), CXPayloadType::STRING);
}

TEST(CastKeyPath, ComponentsOfValidAndInvalidPaths)
{
    // nullopt marks a path that must be refused as a whole; no partial list of components is
    // returned for it.
    struct Case { const char *path; std::optional<QVariantList> components; };
    // Names come out as strings and bracketed indexes as qint64, which is how a traversal can tell
    // a key from an index. A backslash may escape a dot or another backslash (the C++ literals
    // double each one), but not an ordinary letter or the end of the path. The twenty-digit index
    // is refused because it exceeds what a qint64 holds, about 9.2e18.
    const Case cases[] = {
        {"a.b[2].c", QVariantList{"a", "b", qint64(2), "c"}},
        {"a[0]b", QVariantList{"a", qint64(0), "b"}},
        {"[3]", QVariantList{qint64(3)}},
        {"a\\.b.c", QVariantList{"a.b", "c"}},
        {"a\\\\b", QVariantList{"a\\b"}},
        {"availability.CC1AD845", QVariantList{"availability", "CC1AD845"}},
        {"a..b", std::nullopt},
        {"a[]", std::nullopt},
        {"a[1x]", std::nullopt},
        {"a[12", std::nullopt},
        {".a", std::nullopt},
        {"a\\b", std::nullopt},
        {"a\\", std::nullopt},
        {"a[99999999999999999999]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CXKeyPathCreateComponents(QString::fromUtf8(c.path)), c.components) << c.path;
}

TEST(CastKeyPath, TraversalFindsValuesAndStopsAtTheFirstMiss)
{
    const QVariantMap root{
        {"applications", QVariantList{QVariantMap{{"appId", "CC1AD845"}, {"namespaces", QVariantList{"a", "b"}}}}},
        {"volume", QVariantMap{{"level", 0.5}}},
    };
    EXPECT_EQ(ks_objectForKeyPath(root, "applications[0].appId").toString(), QStringLiteral("CC1AD845"));
    EXPECT_EQ(ks_objectForKeyPath(root, "applications[0].namespaces[1]").toString(), QStringLiteral("b"));
    EXPECT_EQ(ks_objectForKeyPath(root, "volume.level").toDouble(), 0.5);
    EXPECT_FALSE(ks_objectForKeyPath(root, "applications[1].appId").isValid());
    EXPECT_FALSE(ks_objectForKeyPath(root, "applications.appId").isValid()); // an array with a key
    EXPECT_FALSE(ks_objectForKeyPath(root, "volume[0]").isValid());           // a map with an index
    EXPECT_FALSE(ks_objectForKeyPath(root, "volume.level.x").isValid());      // a number is no container
    // The third argument is returned for a miss; without it a miss gives an invalid QVariant, as
    // in the checks above.
    EXPECT_EQ(ks_objectForKeyPath(root, "missing", "fallback").toString(), QStringLiteral("fallback"));
    // %d and %@ are filled in before the path is parsed, so this reads applications[0].appId.
    EXPECT_EQ(ks_objectForKeyPathWithFormat(root, "applications[%d].%@", 0, QStringLiteral("appId")).toString(),
              QStringLiteral("CC1AD845"));
}

TEST(CastKeyPath, DescriptionHasOneLinePerLeafInKeyOrder)
{
    // The keys are chosen so that the map's own order would be wrong: by character code Item2
    // precedes data and item10 follows it. The description ignores case and compares digits as
    // numbers, which puts Item2 before item10 and both after empty.
    const QVariantMap root{
        {"item10", 1}, {"Item2", true}, {"data", QByteArray("\x01\xab", 2)},
        {"list", QVariantList{"x", QVariantList{}}}, {"empty", QVariantMap{}},
        {"when", QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC)},
    };
    EXPECT_EQ(CXKeyPathCopyDescription(root),
              QStringLiteral("data=01AB\nempty=\nItem2=true\nitem10=1\nlist[0]=x\nlist[1]=\nwhen=2024-05-06T07:08:09Z"));
    // Lines for a subtree keep the path from the root as their prefix. An empty container still
    // gets a line, with nothing after the equals sign.
    EXPECT_EQ(ks_descriptionForKeyPath(root, "list"), QStringLiteral("list[0]=x\nlist[1]="));
}

TEST(CastError, CodesAndTitles)
{
    // Each factory has its own code, but the first two share a title, so callers have to tell a
    // user abort from other connection errors by the code.
    struct Case { Error error; qint64 code; const char *title; };
    const Case cases[] = {
        {CXCastError::connectionError("a"), -1000, "CAST Connection Error"},
        {CXCastError::connectionUserAbortError("a"), -1001, "CAST Connection Error"},
        {CXCastError::deviceBusyError("a"), -1002, "CAST Device Busy Error"},
        {CXCastError::invalidRequestError("a"), -1003, "CAST Invalid Request Error"},
        {CXCastError::formatError("a"), -1004, "CAST Format Error"},
        {CXCastError::launchError("a"), -1005, "CAST Launch Error"},
        {CXCastError::protocolError("a %@"), -1006, "CAST Protocol Error"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.error.domain(), QStringLiteral("CXCastErrorDomain"));
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.title(), QString::fromLatin1(c.title));
    }
    // The text is the description as it stands, never a format.
    EXPECT_EQ(cases[6].error.localizedDescription(), QStringLiteral("a %@"));
}

TEST(CastSocketAddress, TextsAndSystemForms)
{
    const uint8_t loopback[4] = {127, 0, 0, 1};
    const QByteArray v4 = CXSocketAddressMakeIPv4(loopback, 8009);
    // The stored form is 16 bytes: a length byte (0x10), a one-byte family, the port in network
    // order (8009 is 0x1f49), the four address bytes and eight zeros. It differs from a system
    // sockaddr with a two-byte family, hence the conversion functions used below.
    EXPECT_EQ(v4.toHex(), QByteArray("10") + QByteArray::number(AF_INET, 16).rightJustified(2, '0') + "1f497f000001" + QByteArray(16, '0'));
    EXPECT_EQ(CXAddressString::initWithSocketAddress(v4), QStringLiteral("127.0.0.1:8009"));
    EXPECT_EQ(CXAddressString::initWithSocketAddress(v4, false), QStringLiteral("127.0.0.1"));
    // Port 0 means no port, so the text has no colon even though the port was not asked to be left
    // out.
    EXPECT_EQ(CXAddressString::initWithSocketAddress(CXSocketAddressMakeIPv4(loopback, 0)), QStringLiteral("127.0.0.1"));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    in6.sin6_scope_id = 3;
    const QByteArray v6 = CXSocketAddressFromSockaddr(reinterpret_cast<sockaddr *>(&in6), sizeof in6);
    // The text shows neither brackets around an IPv6 address nor the scope, so it cannot be turned
    // back into the same address.
    EXPECT_EQ(CXAddressString::initWithSocketAddress(v6), QStringLiteral("fe80::1:443"));
    sockaddr_storage back{};
    socklen_t length = 0;
    ASSERT_TRUE(CXSocketAddressToSockaddr(v6, &back, &length));
    EXPECT_EQ(length, sizeof(sockaddr_in6));
    // Comparing the whole structure covers the scope ID and the port as well as the address. It
    // relies on in6 having been zeroed, so that no field holds a stray value.
    EXPECT_EQ(std::memcmp(&back, &in6, sizeof in6), 0);

    // The IPv6 address and the text that is no address are dropped without an error, so the result
    // can be shorter than the input.
    EXPECT_EQ(ks_orderedSocketAddressesWithPort({"fe80::1", "10.0.0.2", "bad", "127.0.0.1"}, 8009),
              (QList<QByteArray>{CXSocketAddressMakeIPv4(std::array<uint8_t, 4>{10, 0, 0, 2}, 8009),
                                 CXSocketAddressMakeIPv4(loopback, 8009)}));
    // Neither an unknown address form nor a single byte, too short for a length and a family, may
    // be read as an address: the first gives an empty text, the second a false return.
    EXPECT_EQ(CXAddressString::initWithSocketAddress(QByteArray("\x05\x07", 2)), QString());
    EXPECT_FALSE(CXSocketAddressToSockaddr(QByteArray("\x05", 1), &back, &length));
}

TEST(CastDispatch, RecursiveSyncRunsInlineInsideItsQueue)
{
    DispatchQueue queue(QStringLiteral("test.cast.dispatch"));
    std::vector<int> order;
    // Sync from outside waits for the block, which is why order can be captured by reference and
    // read afterwards without a lock. Inside the queue, waiting for it would never end, so the
    // nested calls have to run in place: 2 and 3 are recorded before 4.
    dispatch_sync_recursive(queue, [&] {
        order.push_back(1);
        EXPECT_TRUE(queue.isCurrent());
        dispatch_sync_recursive(queue, [&] {
            order.push_back(2);
            dispatch_sync_recursive(queue, [&] { order.push_back(3); });
        });
        order.push_back(4);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

    // Atomic because the blocks count on the queue's side while this thread polls.
    std::atomic<int> ran{0};
    // A block started asynchronously must also count as being inside its queue, or the sync call
    // within it would block for good.
    dispatch_async_recursive(queue, [&] { dispatch_sync_recursive(queue, [&] { ++ran; }); });
    dispatch_after_recursive(0.01, queue, [&] { ++ran; });
    std::mutex mutex;
    // Waits for at most 200 rounds of 5 ms, about a second, and stops as soon as both blocks have
    // run.
    for (int i = 0; i < 200 && ran < 2; ++i)
        QThread::msleep(5);
    EXPECT_EQ(ran.load(), 2);
    int locked = 0;
    dispatch_locked(mutex, [&] { locked = mutex.try_lock() ? 1 : 2; });
    EXPECT_EQ(locked, 2);
}

TEST(CastWorkLoop, BlocksRunInOrderOnItsThread)
{
    CXWorkLoop loop(QStringLiteral("test.loop"));
    std::vector<int> order;
    QThread *thread = nullptr;
    // The index is captured by value, since a block may run after the loop has moved on.
    for (int i = 0; i < 5; ++i)
        loop.dispatchAsync([&order, i] { order.push_back(i); });
    // Queued behind the five blocks above, so its return also means that they have finished; order
    // and thread can then be read without a lock.
    loop.dispatchSync([&] {
        thread = QThread::currentThread();
        // Sync from the loop's own thread runs at once.
        loop.dispatchSync([&] { order.push_back(99); });
    });
    EXPECT_EQ(thread, loop.cfRunLoop());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_EQ(loop.nsRunLoop().thread(), loop.cfRunLoop());
    // With true the call returns only once the thread has ended, as the next line checks without
    // waiting.
    loop.exit(true);
    EXPECT_TRUE(loop.cfRunLoop()->isFinished());
}

// ---- The debug log ----

TEST(CastLog, NothingIsBuiltWhileTheChannelIsOffAndErrnoStays)
{
    CXDebugSetEnabled(0);
    FNDebugCenter::sharedCenter().setDebuggerActive(CXDebugChannelName, false);
    StderrCapture capture;
    // Log calls sit next to system calls whose errno the caller has yet to read, so they must
    // leave it as it was.
    errno = EAGAIN;
    CXLogf("hidden %d\n", 1);
    // While the channel is off there is no entry: the caller gets a null pointer.
    EXPECT_EQ(CXLogEntryCreate(), nullptr);
    CXLogMem(QByteArray("abc"));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(capture.text().isEmpty());
}

TEST(CastLog, LinesAndBlocksCarryAHeaderEach)
{
    CXDebugLogger::sharedLogger()->setActive(true);
    StderrCapture capture;
    errno = EINTR;
    // Without a newline the text is held back, and the next call completes the line, so both
    // pieces share one header.
    CXLogf("first %s", "half");
    CXLogf(" and the rest\nsecond\n");
    // An entry is created, filled, and then either committed or cancelled. Cancelling writes
    // nothing, which the search for "never" confirms.
    CXLogEntry *block = CXLogEntryCreate();
    ASSERT_NE(block, nullptr);
    CXLogEntryf(block, "block one\n");
    CXLogEntryf(block, "block two\n");
    CXLogEntryCommit(block);
    CXLogEntry *cancelled = CXLogEntryCreate();
    CXLogEntryf(cancelled, "never\n");
    CXLogEntryCancel(cancelled);
    EXPECT_EQ(errno, EINTR);
    const QStringList lines = QString::fromUtf8(capture.text()).split('\n', Qt::SkipEmptyParts);
    // Switched off before the ASSERT below, which would otherwise leave the test with the channel
    // still on for those that follow.
    CXDebugLogger::sharedLogger()->setActive(false);
    ASSERT_EQ(lines.size(), 4) << capture.text().toStdString();
    // Date, time with milliseconds, a name and a number in brackets, then a colon and a space.
    const QRegularExpression header(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [^\\[]+\\[\\d+\\]: "));
    EXPECT_TRUE(header.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("first half and the rest"));
    EXPECT_TRUE(lines[1].endsWith(": second"));
    // A block is written at once, under one header, its last newline dropped.
    EXPECT_TRUE(header.match(lines[2]).hasMatch() && lines[2].endsWith("block one"));
    // Equality rather than endsWith: the second line of a block must have no header of its own.
    EXPECT_EQ(lines[3], "block two");
    EXPECT_FALSE(capture.text().contains("never"));
    EXPECT_TRUE(CXDebugLogger::sharedLogger()->debuggerOptions() & 1);
}

TEST(CastLog, HexDumpLinesCollapsedZerosAndOffsets)
{
    // 16 letters, 32 zeros and three more bytes make 51, in rows of 16: one of text, two of zeros
    // at 0x10 and 0x20, and a partial one at 0x30.
    QByteArray bytes("ABCDEFGHIJKLMNOP");
    bytes += QByteArray(32, '\0');
    bytes += QByteArray::fromHex("00ff41");
    const QString dump = CXHexDump(bytes, 2 | 4);
    EXPECT_TRUE(dump.startsWith("Displaying 51 bytes from ")) << dump.toStdString();
    const QStringList lines = dump.split('\n', Qt::SkipEmptyParts);
    // The introductory line, the text row, one star standing for both zero rows, and the partial
    // row. The offset on the last row still counts the skipped bytes.
    ASSERT_EQ(lines.size(), 4) << dump.toStdString();
    EXPECT_EQ(lines[1], "00000000:  4142 4344 4546 4748  494A 4B4C 4D4E 4F50  'ABCDEFGHIJKLMNOP'");
    EXPECT_EQ(lines[2], "*");
    // The last partial line is padded to a full line's width.
    EXPECT_EQ(lines[3], "00000030:  00FF 41" + QString(42 - 7, ' ') + "'..A'");
    // Without collapsing the zero lines show; without bit 0 no first line; short dumps are not padded.
    EXPECT_EQ(CXHexDump(bytes, 4 | 1).split('\n', Qt::SkipEmptyParts).size(), 4);
    EXPECT_EQ(CXHexDump(QByteArray("hi"), 1 | 4), "00000000:  6869 'hi'\n");
}

TEST(CastLog, PathsInsideTheFrameworkLoseTheirSharedFolders)
{
    // Made absolute first, because a relative path is returned unchanged and would pass the next
    // check without any folder being removed.
    const QString own = QFileInfo(QStringLiteral(__FILE__)).absoluteFilePath();
    EXPECT_FALSE(CXLogPath(own).startsWith('/')) << CXLogPath(own).toStdString();
    EXPECT_TRUE(CXLogPath(own).endsWith("tests/CXCastMessageTest.cpp")) << CXLogPath(own).toStdString();
    EXPECT_EQ(CXLogPath("relative/path.cpp"), "relative/path.cpp");
}
