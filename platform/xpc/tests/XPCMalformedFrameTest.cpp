// Frames a broken or hostile peer might send, written straight onto the socket: each is refused
// with the error it deserves, and the connection goes on serving the next good call.

#include "XPCTestSupport.h"

#include "TestEnv.h"
#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCError.h"
#include "xpc/XPCFrame.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <poll.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Builds frames byte by byte and exchanges them with a real connection over a socket pair, the
// test holding the raw end through RawPeer. In the first test the peer calls and the connection
// answers; in the second the connection calls and the peer answers badly, once for the
// asynchronous proxy and once for the synchronous one. The call id ties an answer to its call, and
// frames are read in the order they arrive, so an expected answer has to be taken off the socket
// before the next exchange begins.
QByteArray plist(const QVariant &value)
{
    return PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary);
}

// The frame comes out with a consistent header, so it is bad only through the values passed here
// (a call with id 0, say) or through what a test alters in the bytes afterwards.
QByteArray frame(XPCFrame::Kind kind, quint64 id, const QString &selector, const QByteArray &body)
{
    return XPCFrame{kind, id, selector, body}.encoded();
}

// The arguments are not checked against the interface, which is what lets a test send wrong
// classes or too few values.
QByteArray call(quint64 id, const QString &selector, const QVariantList &arguments)
{
    return frame(XPCFrame::Kind::Call, id, selector, plist(arguments));
}

// Wraps the number 1 in one array per level: depth 0 gives 1 itself, depth 2 gives [[1]].
QVariant nestedArrays(int depth)
{
    QVariant value = qint64(1);
    for (int i = 0; i < depth; ++i)
        value = QVariantList{value};
    return value;
}

/// The raw end of the pair, read while the connection's thread goes on.
class RawPeer
{
public:
    // Takes ownership of the descriptor. The oversized frame is maximumSize bytes on top of an
    // ordinary frame and must leave as a single packet, hence a buffer of twice the maximum.
    explicit RawPeer(UniqueFd socket) : m_socket(std::move(socket))
    {
        // Room for the oversized frame.
        UnixPacketSocket::setSendBufferSize(m_socket.get(), 2 * XPCFrame::maximumSize);
    }

    // ASSERT_EQ needs a function returning void, and its failure leaves only this function: the
    // caller carries on.
    void send(const QByteArray &bytes) { ASSERT_EQ(UnixPacketSocket::send(m_socket.get(), bytes), 0); }

    /// The next frame, or none within the deadline.
    std::optional<XPCFrame> next(std::chrono::milliseconds timeout = 10s)
    {
        std::optional<XPCFrame> received;
        testenv::waitUntil([&] {
            UnixPacketSocket::Packet packet;
            // Anything but a packet counts as "not yet", so the wait tries again until the
            // deadline.
            if (UnixPacketSocket::receive(m_socket.get(), XPCFrame::maximumSize, packet) != UnixPacketSocket::ReceiveStatus::Packet)
                return false;
            Error error;
            received = XPCFrame::parse(packet.bytes, packet.fullSize, &error);
            EXPECT_TRUE(received) << error.debugDescription().toStdString();
            // Ends the wait even when the frame did not parse: the failure is already recorded,
            // and the caller gets an empty result at once instead of after the timeout.
            return true;
        }, timeout);
        return received;
    }

    /// The same without the event loop, for a thread of the test's own.
    std::optional<XPCFrame> nextBlocking()
    {
        pollfd readable{m_socket.get(), POLLIN, 0};
        // Zero means ten seconds passed in silence and -1 that poll failed; both give no frame.
        if (::poll(&readable, 1, 10000) != 1)
            return std::nullopt;
        UnixPacketSocket::Packet packet;
        if (UnixPacketSocket::receive(m_socket.get(), XPCFrame::maximumSize, packet) != UnixPacketSocket::ReceiveStatus::Packet)
            return std::nullopt;
        return XPCFrame::parse(packet.bytes, packet.fullSize, nullptr);
    }

private:
    UniqueFd m_socket;
};

} // namespace

TEST(XPCMalformedFrameTest, RefusedWithAnErrorAndTheConnectionGoesOn)
{
    UniqueFd ours, theirs;
    ASSERT_TRUE(UnixPacketSocket::makePair(ours, theirs));
    const auto object = std::make_shared<RecordingObject>();
    const auto connection = makeTestConnection(std::move(ours), object);
    connection->resume();
    RawPeer peer(std::move(theirs));

    // Asks for 2 + 3 under id 7. The spoiled copies below detach from it when written to, so this
    // one stays intact.
    const QByteArray good = call(7, QStringLiteral("add:to:"), {qint64(2), qint64(3)});
    QByteArray wrongLength = good;
    // The first four bytes hold the length of the whole frame, big-endian. Four too many here,
    // while the id behind it stays readable, so the refusal is still expected to name call 7.
    qToBigEndian<quint32>(quint32(good.size() + 4), wrongLength.data());
    QByteArray unknownKind = good;
    // The kind is the single byte after the four of the length.
    unknownKind[4] = char(9);
    QByteArray oversized = frame(XPCFrame::Kind::Call, 8, QStringLiteral("echo:"), plist(QVariantList{QByteArray(1000, 'x')}));
    oversized.append(QByteArray(XPCFrame::maximumSize, 'y'));
    // The length is rewritten to match the appended bytes, so that size alone is wrong and the
    // case does not turn into another length mismatch.
    qToBigEndian<quint32>(quint32(oversized.size()), oversized.data());
    const QByteArray body = plist(QVariantList{qint64(2), qint64(3)});
    // The class is registered with the fields x, name and next, so "secret" is one it does not
    // know; the map below uses a known field, x, with a string where a number belongs.
    QVariantMap unknownField{{QStringLiteral("$class"), XPCTestPoint::className}, {QStringLiteral("secret"), qint64(1)}};
    QVariantMap wrongFieldClass{{QStringLiteral("$class"), XPCTestPoint::className}, {QStringLiteral("x"), QStringLiteral("one")}};

    const struct {
        const char *name;
        QByteArray bytes;
        qint64 expectedCode; // 0: dropped without an answer
        // The id the refusal must carry: the call's own where the header gives one, 0 where the
        // frame is cut before it or the call came without one.
        quint64 expectedID;
    } cases[] = {
        {"short header", good.left(10), XPCConnectionBadFrameError, 0},
        {"length mismatch", wrongLength, XPCConnectionBadFrameError, 7},
        {"oversized", oversized, XPCConnectionBadFrameError, 8},
        {"unknown kind", unknownKind, XPCConnectionBadFrameError, 7},
        {"call without an id", frame(XPCFrame::Kind::Call, 0, QStringLiteral("add:to:"), body), XPCConnectionBadFrameError, 0},
        {"unknown selector", call(9, QStringLiteral("format:disk:"), {}), XPCConnectionUnknownSelectorError, 9},
        {"one-way selector called", call(10, QStringLiteral("note:"), {qint64(1)}), XPCConnectionUnknownSelectorError, 10},
        {"disallowed class", call(11, QStringLiteral("add:to:"), {QStringLiteral("2"), qint64(3)}), NSCoderReadCorruptError, 11},
        {"object where numbers belong", call(12, QStringLiteral("add:to:"), {QVariantMap{{QStringLiteral("$class"), XPCTestPoint::className}}, qint64(1)}), NSCoderReadCorruptError, 12},
        {"unregistered class", call(13, QStringLiteral("point:"), {QVariantMap{{QStringLiteral("$class"), QStringLiteral("NSTask")}}}), NSCoderReadCorruptError, 13},
        {"field not registered", call(14, QStringLiteral("point:"), {unknownField}), NSCoderReadCorruptError, 14},
        {"field of the wrong class", call(15, QStringLiteral("point:"), {wrongFieldClass}), NSCoderReadCorruptError, 15},
        {"truncated plist", frame(XPCFrame::Kind::Call, 16, QStringLiteral("add:to:"), body.left(body.size() - 5)), NSCoderReadCorruptError, 16},
        {"XML plist", frame(XPCFrame::Kind::Call, 17, QStringLiteral("add:to:"), PropertyListSerialization::dataWithPropertyList(QVariantList{qint64(1), qint64(2)}, PropertyListFormat::XML)), NSCoderReadCorruptError, 17},
        {"too few arguments", call(18, QStringLiteral("add:to:"), {qint64(1)}), NSCoderReadCorruptError, 18},
        {"excessive depth", call(19, QStringLiteral("echo:"), {nestedArrays(XPCKeyedUnarchiver::maximumDepth + 5)}), NSCoderReadCorruptError, 19},
        {"endpoint without a descriptor", call(20, QStringLiteral("echo:"), {QVariantMap{{QStringLiteral("$class"), XPCClassListenerEndpoint}, {QStringLiteral("fd"), qint64(0)}}}), NSCoderReadCorruptError, 20},
        {"one-way of an unknown selector", frame(XPCFrame::Kind::OneWay, 0, QStringLiteral("format:disk:"), plist(QVariantList{})), 0, 0},
        {"one-way with a disallowed class", frame(XPCFrame::Kind::OneWay, 0, QStringLiteral("note:"), plist(QVariantList{QByteArray("x")})), 0, 0},
        {"reply nobody waits for", frame(XPCFrame::Kind::Reply, 99, {}, plist(QVariantList{})), 0, 0},
    };
    // Starts far above the ids in the table, the highest of which is 99, so an answer to a bad
    // frame cannot pass for the reply to a good call.
    quint64 nextGoodID = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer.send(c.bytes);
        if (c.expectedCode) {
            // Taken before the good call is sent; left unread, it would be mistaken for that
            // call's reply.
            const auto answer = peer.next();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->kind, XPCFrame::Kind::ErrorReply);
            EXPECT_EQ(answer->callID, c.expectedID);
            const Error error = XPCFrame::errorFromBody(answer->body);
            EXPECT_TRUE(error.is(NSCocoaErrorDomain, c.expectedCode)) << error.debugDescription().toStdString();
        }
        // Still serving: the next good call gets its sum, and it is the very next frame back (a
        // dropped message gave no answer).
        const quint64 id = nextGoodID++;
        peer.send(call(id, QStringLiteral("add:to:"), {qint64(id), qint64(1)}));
        const auto reply = peer.next();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->kind, XPCFrame::Kind::Reply);
        EXPECT_EQ(reply->callID, id);
        // Compares encoded bytes, so the number's type counts as well as its value: the first
        // round sends 1000 and 1 and expects the encoding of [1001].
        EXPECT_EQ(reply->body, plist(QVariantList{qint64(id + 1)}));
    }
    // Two cases named "note:", one as a call and one with data as its argument; neither may have
    // reached the object.
    EXPECT_TRUE(object->notes().empty());
}

TEST(XPCMalformedFrameTest, BrokenRepliesFailTheirCalls)
{
    UniqueFd ours, theirs;
    ASSERT_TRUE(UnixPacketSocket::makePair(ours, theirs));
    const auto connection = makeTestConnection(std::move(ours), std::make_shared<RecordingObject>());
    connection->resume();
    RawPeer peer(std::move(theirs));

    const struct {
        const char *name;
        // Built only once the request has been read, because the connection chooses the id that
        // the reply has to repeat.
        std::function<QByteArray(quint64 id)> reply;
        // Only the code is compared, not the domain. The 12 is the peer's own code, which must
        // arrive unchanged.
        qint64 expectedCode;
    } cases[] = {
        {"reply of a disallowed class", [](quint64 id) { return frame(XPCFrame::Kind::Reply, id, {}, plist(QVariantList{QStringLiteral("five")})); }, NSCoderReadCorruptError},
        {"reply cut short", [](quint64 id) { return frame(XPCFrame::Kind::Reply, id, {}, plist(QVariantList{qint64(5)}).left(12)); }, NSCoderReadCorruptError},
        {"reply with a wrong length", [](quint64 id) {
             QByteArray bytes = frame(XPCFrame::Kind::Reply, id, {}, plist(QVariantList{qint64(5)}));
             // One byte less than the real size. The id is untouched, so the failure can still be
             // matched to the waiting call.
             qToBigEndian<quint32>(quint32(bytes.size() - 1), bytes.data());
             return bytes; }, XPCConnectionBadFrameError},
        {"error reply", [](quint64 id) { return frame(XPCFrame::Kind::ErrorReply, id, {}, XPCFrame::errorBody(Error(QStringLiteral("PeerDomain"), 12))); }, 12},
        // An error of no domain would read as no error at all to whoever checks the domain.
        {"error reply without a domain", [](quint64 id) { return frame(XPCFrame::Kind::ErrorReply, id, {}, XPCFrame::errorBody(Error(QString(), 12))); }, NSCoderReadCorruptError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> error;
        bool replied = false;
        connection->remoteObjectProxyWithErrorHandler([&](const Error &e) { error = e; })
            .invoke(QStringLiteral("add:to:"), {qint64(2), qint64(3)}, [&](const QVariantList &) { replied = true; });
        // Reading the request first yields the id and shows that the call really left before the
        // bad reply is sent.
        const auto request = peer.next();
        ASSERT_TRUE(request);
        ASSERT_EQ(request->kind, XPCFrame::Kind::Call);
        peer.send(c.reply(request->callID));
        ASSERT_TRUE(testenv::waitUntil([&] { return error.has_value(); }, 10s));
        EXPECT_EQ(error->code(), c.expectedCode) << error->debugDescription().toStdString();
        // A call ends once, in the error handler or in the reply block; a broken reply must not
        // reach the latter.
        EXPECT_FALSE(replied);

        // The same through the synchronous proxy, the peer answering from a thread of its own
        // while this one waits.
        error.reset();
        // Has to be running before the synchronous call below, which holds this thread until an
        // answer comes. The peer is used by one thread at a time, since this one does not touch it
        // again before the join.
        std::thread answering([&] {
            const auto syncRequest = peer.nextBlocking();
            if (syncRequest)
                peer.send(c.reply(syncRequest->callID));
        });
        connection->synchronousRemoteObjectProxyWithErrorHandler([&](const Error &e) { error = e; })
            .invoke(QStringLiteral("add:to:"), {qint64(2), qint64(3)}, [&](const QVariantList &) { replied = true; });
        // Joined before the assertions: an ASSERT that returned with the thread still joinable
        // would end the whole program. The lambda also refers to variables of this loop round.
        answering.join();
        // No wait is needed here, as the synchronous call has to report its error before it
        // returns.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.expectedCode) << error->debugDescription().toStdString();
        EXPECT_FALSE(replied);
    }
}
