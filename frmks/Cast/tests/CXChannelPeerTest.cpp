// The Cast channel against the npm castv2 Server playing a device (tests/peers/cast_device.js):
// TLS, framing and CastMessage both ways, the connection's edges, the request and reply buses,
// the heartbeat and the channel's life.

#include "CastDeviceFixture.h"

#include "Cast/CXCastError.h"
#include "Cast/CXDefaultMessageBus.h"
#include "Cast/CXDeviceChannel.h"
#include "Cast/CXHeartBeatMessageBus.h"
#include "Cast/CXKeyPath.h"
#include "Cast/CXLog.h"
#include "Cast/CXSocketAddress.h"

#include "StderrCapture.h"
#include "TestEnv.h"

#include "virirez/FNDebugCenter.h"

#include <QJsonArray>
#include <QtEndian>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

const QString kReceiverNS = CXCastMessage_Namespace_RECEIVER;

// Builds a text message in the form the device's commands take. The payload is itself JSON, so it
// goes in as a compact string inside the outer object; payloadType 0 marks text, 1 marks binary.
QJsonObject message(const QString &source, const QString &destination, const QString &ns, const QJsonObject &payload)
{
    return {{"protocolVersion", 0}, {"sourceId", source}, {"destinationId", destination}, {"namespace", ns},
            {"payloadType", 0}, {"payloadUtf8", QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))}};
}

// Commands to the device are JSON objects, which cannot hold raw bytes, so frames travel as hex
// text.
QString hexOf(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

// Starts each test with one live TLS connection: connected() is 1, and the device's first
// "connect" event has already been taken.
class ConnectedProbe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Connect, write and close calls on a probe's connection go through onQueue throughout
        // these tests; only getSockName() is called directly.
        probe.onQueue([&] { probe.connection->connectToSocketAddress(device.address()); });
        ASSERT_TRUE(probe.waitFor([&] { return probe.connected() == 1; })) << "no TLS connection to castv2";
        ASSERT_FALSE(device.takeEvent("connect").isEmpty());
    }
    // A copy taken under the lock. It is empty both before any close and after a clean end, so
    // check closed() first to tell the two apart.
    std::optional<Error> closedError()
    {
        std::lock_guard lock(probe.mutex);
        return probe.closedError;
    }

    // The device is declared first and so destroyed last: the connection goes away while its peer
    // still exists.
    CastDevice device;
    ConnectionProbe probe;
};

} // namespace

TEST_F(ConnectedProbe, FramesFromCastv2ArriveWhateverTheirPieces)
{
    // castv2 encodes; a header in 1 + 3 bytes, the body in three pieces, each its own TLS record.
    device.command({{"cmd", "encode"}, {"message", message("receiver-0", "sender-0", kReceiverNS, {{"type", "RECEIVER_STATUS"}})}});
    // The encoder gives the bare message body; the 4-byte big-endian length that goes before it on
    // the wire is added below.
    const QByteArray body = QByteArray::fromHex(device.takeEvent("encoded").value("hex").toString().toLatin1());
    // The body is cut at bytes 5 and 15, so it must be longer than 15 for the third piece to hold
    // anything.
    ASSERT_GT(body.size(), 20);
    QByteArray header(4, '\0');
    qToBigEndian(quint32(body.size()), header.data());
    // The reader has to keep a lone first header byte until the other three come, then gather
    // bytes 0 to 4, 5 to 14 and the rest into one body.
    device.command({{"cmd", "rawParts"}, {"delay", 80},
                    {"parts", QJsonArray{hexOf(header.left(1)), hexOf(header.mid(1)), hexOf(body.left(5)),
                                         hexOf(body.mid(5, 10)), hexOf(body.mid(15))}}});
    ASSERT_TRUE(probe.waitFor([&] { return probe.messageCount() == 1; }));

    // Two frames in one write: one TLS record holds both.
    device.command({{"cmd", "frames"}, {"messages", QJsonArray{
        message("receiver-0", "sender-0", kReceiverNS, {{"n", 1}}),
        message("receiver-0", "*", kReceiverNS, {{"n", 2}})}}});
    // One message from the split frame and two from the joint write. A reader that stopped after
    // the first frame of a record would stay at 2.
    ASSERT_TRUE(probe.waitFor([&] { return probe.messageCount() == 3; }));
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.messages[0]->payloadJSON().value("type").toString(), QStringLiteral("RECEIVER_STATUS"));
    EXPECT_EQ(probe.messages[1]->payloadJSON().value("n").toInt(), 1);
    EXPECT_EQ(probe.messages[2]->destinationID(), QStringLiteral("*"));
    EXPECT_EQ(probe.messages[2]->payloadJSON().value("n").toInt(), 2);
    EXPECT_EQ(probe.closedCount, 0);
}

TEST_F(ConnectedProbe, TheLargestFrameIsTaken)
{
    CXCastMessage big;
    big.setSourceID("receiver-0");
    big.setDestinationID("sender-0");
    big.setNamespaceProtocol(kReceiverNS);
    big.setPayloadType(CXPayloadType::BINARY);
    // The first payload only serves to measure the other fields. If they take 70 bytes, the body
    // is 130 short of the maximum, and 130 bytes are then appended. The 200 must exceed what those
    // fields need, and the payload's own length prefix takes three bytes at both sizes, so the sum
    // comes out exact.
    QByteArray payload(CXDeviceMessageSizeMaximum - 200, 'z');
    big.setPayloadBinary(payload);
    payload.append(QByteArray(CXDeviceMessageSizeMaximum - (big.data().size() - 4), 'y'));
    big.setPayloadBinary(payload);
    // data() starts with the 4-byte length header, which does not count towards the maximum.
    ASSERT_EQ(big.data().size() - 4, qsizetype(CXDeviceMessageSizeMaximum));
    device.command({{"cmd", "raw"}, {"hex", hexOf(big.data())}});
    // Also stops on a close, so a refused frame fails at once instead of waiting out the time
    // limit.
    ASSERT_TRUE(probe.waitFor([&] { return probe.messageCount() == 1 || probe.closed() > 0; }));
    std::lock_guard lock(probe.mutex);
    ASSERT_EQ(probe.messages.size(), 1u);
    EXPECT_EQ(probe.messages[0]->payloadBinary(), payload);
    EXPECT_EQ(probe.closedCount, 0);
}

TEST(CastConnection, BadFrameHeadersAndBodiesCloseWithTheirError)
{
    CastDevice device;
    // The bytes go out exactly as given, header included; code is the errno value the close must
    // carry.
    struct Case { const char *name; QByteArray bytes; int code; };
    // Version 0, source "s", destination "d" and payload type 0, with the namespace field left
    // out: 2 + 3 + 3 + 2 = 10 bytes. The zero bytes come from fromHex because a C string would end
    // at them, and "d" is a literal of its own because \x01d would be read as a single escape.
    const QByteArray noNamespace = QByteArray::fromHex("0800") + "\x12\x01s" + "\x1a\x01" "d" + QByteArray::fromHex("2800");
    QByteArray noNamespaceFrame(4, '\0');
    // The length is right for the body (00 00 00 0a), so the frame is refused for its content and
    // not for its size.
    qToBigEndian(quint32(noNamespace.size()), noNamespaceFrame.data());
    // The maximum is 131072 bytes, hex 00020000, so a header of 00020001 is the smallest length
    // that is too large.
    const Case cases[] = {
        // Refused from the header alone, before anything is buffered for it.
        {"one byte above the largest", QByteArray::fromHex("00020001"), EMSGSIZE},
        {"length 0", QByteArray::fromHex("00000000"), EBADMSG},
        {"a body without a namespace", noNamespaceFrame + noNamespace, EBADMSG},
    };
    // A new connection for each case, as every one of them ends in a close; the device is shared
    // and has to survive them all.
    for (const Case &c : cases) {
        ConnectionProbe probe;
        probe.onQueue([&] { probe.connection->connectToSocketAddress(device.address()); });
        ASSERT_TRUE(probe.waitFor([&] { return probe.connected() == 1; })) << c.name;
        // Takes this case's event, so that the next case waits for its own connection.
        ASSERT_FALSE(device.takeEvent("connect").isEmpty());
        device.command({{"cmd", "raw"}, {"hex", hexOf(c.bytes)}});
        ASSERT_TRUE(probe.waitFor([&] { return probe.closed() == 1; })) << c.name;
        std::lock_guard lock(probe.mutex);
        ASSERT_TRUE(probe.closedError) << c.name;
        // The error must be in the POSIX domain as well as have the right number, since codes from
        // different domains can coincide.
        EXPECT_TRUE(probe.closedError->is(NSPOSIXErrorDomain, c.code)) << c.name << ": " << probe.closedError->debugDescription().toStdString();
        EXPECT_TRUE(probe.messages.empty()) << c.name;
    }
}

TEST_F(ConnectedProbe, TheClosedBlockRunsOnce)
{
    // The device ends the stream: a clean end, no error.
    device.command({{"cmd", "end"}});
    ASSERT_TRUE(probe.waitFor([&] { return probe.closed() == 1; }));
    // A clean end is reported with no error at all, not with an error that says "closed".
    EXPECT_FALSE(closedError());
    probe.onQueue([&] { probe.connection->closeWithError(CXCastError::connectionError("late")); });
    // The count is read without waiting, which relies on onQueue returning only after its block
    // has run.
    EXPECT_EQ(probe.closed(), 1);

    // A connected connection closed by its owner: once, with the given error.
    probe.onQueue([&] { probe.connection->connectToSocketAddress(device.address()); });
    // The same connection object can be used again after a close, and the probe's counts carry on
    // from the first round: connected goes from 1 to 2.
    ASSERT_TRUE(probe.waitFor([&] { return probe.connected() == 2; }));
    // Both closes run in one block, so the second meets a connection that the first has just
    // closed. The count goes up by one, and the first error is the one reported.
    probe.onQueue([&] {
        probe.connection->closeWithError(CXCastError::connectionUserAbortError("mine"));
        probe.connection->closeWithError(CXCastError::connectionError("again"));
    });
    EXPECT_EQ(probe.closed(), 2);
    ASSERT_TRUE(closedError());
    EXPECT_EQ(closedError()->code(), CXCastError::ConnectionUserAbort);
}

TEST_F(ConnectedProbe, MessagesCrossToCastv2AndItsLocalAddressIsKnown)
{
    // What castv2 decodes is what we encoded: text (not ASCII), binary, and the ids.
    CXCastMessage text;
    // An id outside ASCII shows that the ids, and not only the payload, are carried as UTF-8.
    text.setSourceID(QStringLiteral("sender-\u00e9"));
    text.setDestinationID("receiver-0");
    text.setNamespaceProtocol("urn:x-cast:com.example.test");
    text.setPayloadJSON({{"type", "HELLO"}, {"name", QStringLiteral("K\u00fcche \u266b")}});
    CXCastMessage binary;
    binary.setSourceID("sender-1");
    binary.setDestinationID("receiver-0");
    binary.setNamespaceProtocol("urn:x-cast:com.example.test");
    binary.setPayloadType(CXPayloadType::BINARY);
    // Holds a zero byte and bytes that are not valid UTF-8, so any handling as text would change
    // it.
    binary.setPayloadBinary(QByteArray::fromHex("00ff7f80"));
    // Both are written in one block, and the device's messages are taken below in that same order,
    // text first.
    probe.onQueue([&] {
        probe.connection->writeCastMessage(text);
        probe.connection->writeCastMessage(binary);
    });
    const QJsonObject first = device.takeMessage("urn:x-cast:com.example.test");
    EXPECT_EQ(first.value("source").toString(), QStringLiteral("sender-\u00e9"));
    EXPECT_EQ(first.value("destination").toString(), QStringLiteral("receiver-0"));
    EXPECT_EQ(first.value("payloadType").toInt(), 0);
    EXPECT_EQ(first.value("payload").toObject().value("name").toString(), QStringLiteral("K\u00fcche \u266b"));
    const QJsonObject second = device.takeMessage("urn:x-cast:com.example.test");
    EXPECT_EQ(second.value("payloadType").toInt(), 1);
    EXPECT_EQ(second.value("data").toString(), QStringLiteral("00ff7f80"));

    // castv2's client id is our socket's address and port.
    const QByteArray local = probe.connection->getSockName();
    EXPECT_EQ(CXAddressString::initWithSocketAddress(local), first.value("client").toString());
    probe.onQueue([&] { probe.connection->closeWithError(std::nullopt); });
    EXPECT_TRUE(probe.connection->getSockName().isEmpty());
    // Written after the close: dropped.
    probe.onQueue([&] { probe.connection->writeCastMessage(text); });
    // Nothing is expected, so this waits the full half second before it passes.
    EXPECT_TRUE(device.takeMessage("urn:x-cast:com.example.test", 500ms).isEmpty());
}

TEST(CastSchemaCrossCheck, Castv2AndWeDecodeEachOthersBytes)
{
    CastDevice device;
    // castv2 -> us.
    device.command({{"cmd", "encode"}, {"message", QJsonObject{
        {"protocolVersion", 0}, {"sourceId", "receiver-0"}, {"destinationId", "*"}, {"namespace", kReceiverNS},
        {"payloadType", 1}, {"payloadBinary", "0001fe"}}}});
    // A bare body again: castv2's encoder adds no length header, which is why our own data() is
    // compared from byte 4 on.
    const QByteArray theirs = QByteArray::fromHex(device.takeEvent("encoded").value("hex").toString().toLatin1());
    // Takes the body alone, whereas initWithData further down is given a frame with its header.
    const auto decoded = CXCastMessage::initWithMessageBytes(theirs.constData(), theirs.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->destinationID(), QStringLiteral("*"));
    EXPECT_EQ(decoded->payloadType(), CXPayloadType::BINARY);
    EXPECT_EQ(decoded->payloadBinary(), QByteArray::fromHex("0001fe"));
    // Encoding again must give identical bytes, so the field order has to match castv2's and the
    // protocol version has to be written even though it is 0.
    EXPECT_EQ(decoded->data().mid(4), theirs);

    // us -> castv2, including an empty text.
    CXCastMessage ours;
    ours.setSourceID("sender-0");
    ours.setDestinationID("receiver-0");
    ours.setNamespaceProtocol(CXCastMessage_Namespace_TP_HEARTBEAT);
    ours.setPayloadJSON({{"type", "PING"}});
    device.command({{"cmd", "decode"}, {"hex", hexOf(ours.data().mid(4))}});
    const QJsonObject back = device.takeEvent("decoded");
    // The default of -1 makes an absent field fail; a plain toInt() would give 0 and look like the
    // right version.
    EXPECT_EQ(back.value("protocolVersion").toInt(-1), 0);
    EXPECT_EQ(back.value("sourceId").toString(), QStringLiteral("sender-0"));
    EXPECT_EQ(back.value("namespace").toString(), CXCastMessage_Namespace_TP_HEARTBEAT);
    EXPECT_EQ(back.value("payloadType").toInt(-1), 0);
    EXPECT_EQ(back.value("payloadUtf8").toString(), QStringLiteral("{\"type\":\"PING\"}"));

    // Bytes castv2 refuses, we refuse: no namespace.
    CXCastMessage incomplete;
    incomplete.setSourceID("a");
    incomplete.setDestinationID("b");
    incomplete.setPayloadType(CXPayloadType::STRING);
    // The encoder does write a message with a required field unset; it is the decoding that
    // refuses it, on both sides.
    device.command({{"cmd", "decode"}, {"hex", hexOf(incomplete.data().mid(4))}});
    EXPECT_TRUE(device.takeEvent("decoded").contains("error"));
    EXPECT_FALSE(CXCastMessage::initWithData(incomplete.data()));
}

TEST(CastConnection, TheLatestResolutionWinsAndACloseCancelsIt)
{
    CastDevice device;
    ConnectionProbe probe;
    // The slow service is asked first and the fast one second, so the outdated answer arrives
    // after the connection is already up, when it could do the most harm.
    auto slow = std::make_shared<DelayedService>(QList<QByteArray>{device.address()}, 600);
    auto fast = std::make_shared<DelayedService>(QList<QByteArray>{device.address()}, 50);
    probe.onQueue([&] {
        probe.connection->connectToService(slow);
        probe.connection->connectToService(fast);
    });
    ASSERT_TRUE(probe.waitFor([&] { return probe.connected() == 1; }));
    // Counts over 1200 ms so that the slow answer, if it still connected, would show up as a
    // second connection.
    EXPECT_EQ(device.count("connect", 1200ms), 1);
    EXPECT_EQ(probe.connected(), 1);

    // Closed while resolving: the resolution's end connects nothing.
    probe.onQueue([&] {
        // This first close ends the live connection, the one close that the last check of this
        // test counts. The second close meets a resolution still under way.
        probe.connection->closeWithError(std::nullopt);
        probe.connection->connectToService(slow);
        probe.connection->closeWithError(std::nullopt);
    });
    // The device's count includes the earlier connection, so staying at 1 means that nothing new
    // arrived.
    EXPECT_EQ(device.count("connect", 1200ms), 1);
    EXPECT_EQ(probe.connected(), 1);

    // No address: nothing at all.
    probe.onQueue([&] { probe.connection->connectToService(std::make_shared<DelayedService>(QList<QByteArray>{}, 10)); });
    EXPECT_EQ(device.count("connect", 500ms), 1);
    // Still 1: giving up a resolution is not reported as a close, because no connection had been
    // made, and neither is a service without addresses.
    EXPECT_EQ(probe.closed(), 1);
}

namespace {

/// A channel with the heartbeat and the receiver-control buses, and what its delegate heard.
class ChannelFixture : public ::testing::Test, public CXDeviceChannelDelegate
{
protected:
    // Buses, notifier and delegate are all in place before the connect, so the first report cannot
    // be missed.
    void SetUp() override
    {
        channel = CXDeviceChannel::init();
        heartbeat = CXHeartBeatMessageBus::init();
        receiver = CXDefaultMessageBus::init();
        channel->addMessageBus(heartbeat);
        channel->addMessageBus(receiver);
        receiver->setStatusNotifier([this](const QVariantMap &status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
        });
        // The fixture belongs to the test framework, so this shared pointer has a deleter that
        // does nothing; an ordinary one would delete the fixture a second time.
        delegateHandle = std::shared_ptr<CXDeviceChannelDelegate>(this, [](CXDeviceChannelDelegate *) {});
        channel->setDelegate(delegateHandle);
        connect();
    }
    // Members are destroyed in reverse order, so the mutex and the recorded lists would go before
    // the channel. Dropping the fixture's reference here does it while they still exist for the
    // callbacks.
    void TearDown() override { channel.reset(); }

    // Used for the first connection and for a reconnect, hence the wait for one more than before
    // instead of a fixed count. The count is read before connecting, so a fast report is not
    // mistaken for an old one.
    void connect()
    {
        const int before = connects();
        channel->connectToSocketAddress(device.address());
        ASSERT_TRUE(testenv::waitUntil([&] { return connects() == before + 1; }, 20s));
        // Takes the device's event for this connection, so the channel is known to be up on both
        // sides when a test goes on.
        ASSERT_FALSE(device.takeEvent("connect").isEmpty());
    }

    void deviceChannelDidConnect(CXDeviceChannel *) override
    {
        std::lock_guard lock(mutex);
        ++connectCount;
    }
    // The close report. An empty error stands for a clean end, and it is stored as it is so that
    // tests can tell the two apart.
    void deviceChannel(CXDeviceChannel *, const std::optional<Error> &error) override
    {
        std::lock_guard lock(mutex);
        closes.push_back(error);
        // Told before the buses are cancelled: they still have their channel.
        busesScheduledAtClose = receiver->channel() != nullptr && heartbeat->channel() != nullptr;
    }
    // These three take the mutex, which is not recursive, so a test must not call them while it
    // holds the lock itself.
    int connects() { std::lock_guard lock(mutex); return connectCount; }
    size_t closeCount() { std::lock_guard lock(mutex); return closes.size(); }
    size_t statusCount() { std::lock_guard lock(mutex); return statuses.size(); }

    /// Runs a blocking request off the test's thread, keeping the test's event loop (and so the
    /// fixture's reports) going.
    template <class F>
    auto request(F &&f)
    {
        // The launch policy matters: a deferred call would not start until get(), so the wait
        // below could not see it become ready.
        auto future = std::async(std::launch::async, std::forward<F>(f));
        testenv::waitUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 30s);
        // If the 30 seconds run out, get() still blocks until the call ends. That is needed
        // because the callables refer to the caller's local variables.
        return future.get();
    }

    // Declared first, so the device outlasts the channel and the buses.
    CastDevice device;
    std::shared_ptr<CXDeviceChannel> channel;
    std::shared_ptr<CXHeartBeatMessageBus> heartbeat;
    std::shared_ptr<CXDefaultMessageBus> receiver;
    std::shared_ptr<CXDeviceChannelDelegate> delegateHandle;
    std::mutex mutex;
    int connectCount = 0;
    std::vector<std::optional<Error>> closes;
    // Recorded inside the close report, since by the time a test can look the buses may have lost
    // their channel.
    bool busesScheduledAtClose = false;
    std::vector<QVariantMap> statuses;
};

} // namespace

TEST_F(ChannelFixture, RequestsGetTheirRepliesWithCountingRequestIDs)
{
    // Opens the virtual connection to the receiver: a CONNECT message on the connection namespace,
    // sent from the bus's own sender id.
    receiver->connect("receiver-0");
    const QJsonObject connectMessage = device.takeMessage(CXCastMessage_Namespace_TP_CONNECTION);
    EXPECT_EQ(connectMessage.value("payload").toObject().value("type").toString(), QStringLiteral("CONNECT"));
    EXPECT_EQ(connectMessage.value("source").toString(), receiver->sourceID());
    EXPECT_TRUE(receiver->sourceID().startsWith("sender-"));

    std::optional<Error> error;
    // The getters block until the reply is in, so they run through request() and leave the test's
    // event loop free.
    const auto status = request([&] { return receiver->getStatus(&error); });
    ASSERT_TRUE(status) << (error ? error->debugDescription().toStdString() : "");
    EXPECT_TRUE(status->value("volume").toMap().value("level").isValid());
    const auto launched = request([&] { return receiver->launch("CC1AD845", &error); });
    ASSERT_TRUE(launched);
    EXPECT_EQ(ks_objectForKeyPath(*launched, "applications[0].sessionId").toString(), QStringLiteral("session-1"));
    const auto stopped = request([&] { return receiver->stop("session-1", &error); });
    ASSERT_TRUE(stopped);
    const auto availability = request([&] { return receiver->getAppAvailability({"CC1AD845", "00000000"}, &error); });
    ASSERT_TRUE(availability);
    // The reply is reduced to one boolean for each app id asked about, and an unavailable app is
    // listed as false rather than left out.
    EXPECT_EQ(*availability, (QVariantMap{{"CC1AD845", true}, {"00000000", false}}));

    // What the device saw: the payloads as the table has them, request ids counting up by one
    // from below 65535.
    std::vector<QJsonObject> sent;
    // Taken in the order sent: status, launch, stop, availability.
    for (int i = 0; i < 4; ++i)
        sent.push_back(device.takeMessage(kReceiverNS).value("payload").toObject());
    EXPECT_EQ(sent[0].value("type").toString(), QStringLiteral("GET_STATUS"));
    EXPECT_LT(sent[0].value("requestId").toInteger(), 65535);
    // If the first id were 812, the others would have to be 813, 814 and 815: one counter serves
    // all request types.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(sent[i].value("requestId").toInteger(), sent[0].value("requestId").toInteger() + i);
    EXPECT_EQ(sent[1].value("language").toString(), QStringLiteral("en-US"));
    EXPECT_EQ(sent[1].value("appId").toString(), QStringLiteral("CC1AD845"));
    EXPECT_EQ(sent[2].value("sessionId").toString(), QStringLiteral("session-1"));
    EXPECT_EQ(sent[3].value("appId").toArray(), (QJsonArray{"CC1AD845", "00000000"}));

    // Every RECEIVER_STATUS reached the notifier, a broadcast one too.
    EXPECT_EQ(statusCount(), 3u);
    // A request id of 0 answers none of the requests above, so this status can reach the notifier
    // only as a broadcast.
    device.command({{"cmd", "send"}, {"source", "receiver-0"}, {"destination", "*"}, {"namespace", kReceiverNS},
                    {"payload", QJsonObject{{"type", "RECEIVER_STATUS"}, {"requestId", 0},
                                            {"status", QJsonObject{{"isStandBy", true}}}}}});
    ASSERT_TRUE(testenv::waitUntil([&] { return statusCount() == 4; }));
    // Locked only after the wait, because statusCount() needs the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(statuses.back().value("isStandBy").toBool());
}

TEST_F(ChannelFixture, ErrorRepliesEndTheWaitWithTheirError)
{
    // The reply field tells the device how to answer the next request, request picks the method to
    // call, and code and text are what the caller must get back.
    struct Case { const char *reply; const char *request; qint64 code; const char *text; };
    const Case cases[] = {
        {"INVALID_REQUEST", "GET_STATUS", CXCastError::InvalidRequest, "GET_STATUS (INVALID_COMMAND)"},
        {"LAUNCH_ERROR", "LAUNCH", CXCastError::Launch, "LAUNCH (NOT_FOUND)"},
        {"WRONG_TYPE", "STOP", CXCastError::Protocol, "STOP (invalid response type)"},
        {"WRONG_TYPE", "GET_APP_AVAILABILITY", CXCastError::Protocol, "GET_APP_AVAILABILITY (invalid response type)"},
    };
    for (const Case &c : cases) {
        // Set again in each round and ahead of the request it is meant for.
        device.command({{"cmd", "nextReply"}, {"value", c.reply}});
        std::optional<Error> error;
        // A std::string, so that == below compares text and not pointers. It hides the fixture's
        // request(), which is therefore called through this.
        const std::string request = c.request;
        const auto result = this->request([&] {
            if (request == "GET_STATUS")
                return receiver->getStatus(&error);
            if (request == "LAUNCH")
                return receiver->launch("CC1AD845", &error);
            if (request == "STOP")
                return receiver->stop("session-1", &error);
            return receiver->getAppAvailability({"CC1AD845"}, &error);
        });
        EXPECT_FALSE(result) << c.request;
        ASSERT_TRUE(error) << c.request;
        EXPECT_EQ(error->code(), c.code) << c.request;
        // The text is the request's type followed by the reason in brackets: a LAUNCH_ERROR reply
        // to LAUNCH gives "LAUNCH (NOT_FOUND)".
        EXPECT_EQ(error->localizedDescription(), QString::fromLatin1(c.text));
    }
    // An error reply ends its own request only; the same channel serves all four cases.
    EXPECT_EQ(closeCount(), 0u);
}

TEST_F(ChannelFixture, RequestsFailWithoutAChannelOrAReplyAndWhenTheChannelCloses)
{
    // Never scheduled: fails at once.
    auto loose = CXDefaultMessageBus::init();
    std::optional<Error> error;
    // Called directly on the test's thread, which is fine because without a channel there is no
    // reply to wait for.
    EXPECT_FALSE(loose->getStatus(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), CXCastError::Connection);

    // No reply: the time-out ends the wait.
    device.command({{"cmd", "nextReply"}, {"value", "NONE"}});
    // Cleared so that the error of the previous step cannot satisfy the checks below.
    error.reset();
    EXPECT_FALSE(request([&] { return receiver->getStatus(&error); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), CXCastError::Connection);
    // The bus's own time-out has to end the wait before the 30 seconds that request() allows.
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("GET_STATUS (request timed out)"));

    // The device ends the stream cleanly while a request waits: an error, not an empty answer.
    device.command({{"cmd", "nextReply"}, {"value", "NONE"}});
    error.reset();
    // Started by hand, since request() would return only after the answer and the stream must end
    // while the call is waiting.
    auto waiting = std::async(std::launch::async, [&] { return receiver->getStatus(&error); });
    device.takeMessage(kReceiverNS);
    device.command({{"cmd", "end"}});
    testenv::waitUntil([&] { return waiting.wait_for(0s) == std::future_status::ready; }, 20s);
    EXPECT_FALSE(waiting.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), CXCastError::Connection);
    ASSERT_EQ(closeCount(), 1u);
    // One event, two views: the delegate is told of a clean end without an error, while the
    // waiting caller gets a connection error.
    EXPECT_FALSE(closes[0]);
}

TEST_F(ChannelFixture, UnsolicitedCloseReachesTheDelegateBeforeTheBusesAreCancelled)
{
    // Addressed to the receiver bus's own sender id, so it closes that bus's virtual connection;
    // the channel treats it as the end of the whole channel.
    device.command({{"cmd", "send"}, {"source", "receiver-0"}, {"destination", receiver->sourceID()},
                    {"namespace", CXCastMessage_Namespace_TP_CONNECTION}, {"payload", QJsonObject{{"type", "CLOSE"}}}});
    // The delegate hears first; the buses are cancelled right after, on the channel's queue.
    ASSERT_TRUE(testenv::waitUntil([&] { return closeCount() == 1 && !receiver->channel() && !heartbeat->channel(); }, 20s));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(closes[0]);
    EXPECT_EQ(closes[0]->code(), CXCastError::Connection);
    EXPECT_EQ(closes[0]->localizedDescription(), QStringLiteral("Unsolicited CLOSE"));
    // Both channel() calls give null by now, so the order can be proved only by what the delegate
    // noted at the time.
    EXPECT_TRUE(busesScheduledAtClose);
}

TEST_F(ChannelFixture, AReconnectSpeaksWithANewSenderID)
{
    const QString first = receiver->sourceID();
    // Run synchronously on the connection's queue, so the close has been reported when the next
    // line reads the count.
    channel->connection()->queue()->sync([&] { channel->connection()->closeWithError(std::nullopt); });
    ASSERT_EQ(closeCount(), 1u);
    connect();
    EXPECT_NE(receiver->sourceID(), first);
    std::optional<Error> error;
    ASSERT_TRUE(request([&] { return receiver->getStatus(&error); }));
    // The new id has to be on the wire too, not just in the bus's property.
    EXPECT_EQ(device.takeMessage(kReceiverNS).value("source").toString(), receiver->sourceID());
    // The buses stay registered through the close and work again after the reconnect without being
    // added a second time.
    EXPECT_EQ(channel->messageBuses().size(), 2);
}

TEST_F(ChannelFixture, TheHeartbeatPingsAndAnswersAndSilenceClosesTheChannel)
{
    // The device's own PING gets a PONG from the heartbeat's id.
    device.command({{"cmd", "send"}, {"source", "receiver-0"}, {"destination", "*"},
                    {"namespace", CXCastMessage_Namespace_TP_HEARTBEAT}, {"payload", QJsonObject{{"type", "PING"}}}});
    // Our PING comes within the period; the fixture answers it.
    bool sawPong = false, sawPing = false;
    // The PONG is prompted by the device and the PING by our own timer, so they may come in either
    // order; each beat is checked for both.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject beat = device.takeMessage(CXCastMessage_Namespace_TP_HEARTBEAT, 8s);
        const QString type = beat.value("payload").toObject().value("type").toString();
        // The heartbeat speaks under a fixed id of its own, unlike the receiver bus with its
        // "sender-" id.
        EXPECT_EQ(beat.value("source").toString(), QStringLiteral("ammo"));
        // The device's PING went to "*", but the PONG goes back to its sender, receiver-0.
        sawPong |= type == "PONG" && beat.value("destination").toString() == "receiver-0";
        sawPing |= type == "PING" && beat.value("destination").toString() == "receiver-0";
    }
    EXPECT_TRUE(sawPong);
    EXPECT_TRUE(sawPing);

    // Answered PINGs keep the channel open; silence closes it within 15 seconds.
    device.command({{"cmd", "silent"}, {"value", true}});
    // Two seconds more than the 15 allowed, to leave room for scheduling.
    ASSERT_TRUE(testenv::waitUntil([&] { return closeCount() == 1; }, 17s));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(closes[0]);
    EXPECT_EQ(closes[0]->code(), CXCastError::Connection);
    EXPECT_EQ(closes[0]->localizedDescription(), QStringLiteral("Ping Timeout Error"));
}

TEST_F(ChannelFixture, UnclaimedMessagesAreLoggedUnlessSentToTheSink)
{
    // The debug centre is shared by the whole process, so the channel is switched on for this test
    // alone and off again below.
    FNDebugCenter::sharedCenter().setDebuggerActive(CXDebugChannelName, true);
    StderrCapture capture;
    device.command({{"cmd", "send"}, {"source", "receiver-0"}, {"destination", receiver->sourceID()},
                    {"namespace", "urn:x-cast:com.example.unclaimed"}, {"payload", QJsonObject{{"type", "NOBODY"}}}});
    // The namespace is one that the receiver bus handles, so the destination alone marks this
    // message as meant for the sink.
    device.command({{"cmd", "send"}, {"source", "receiver-0"}, {"destination", CXCastSinkID},
                    {"namespace", kReceiverNS}, {"payload", QJsonObject{{"type", "TO_THE_SINK"}}}});
    // Routed in order: once this reply is in, both went through the channel.
    std::optional<Error> error;
    ASSERT_TRUE(request([&] { return receiver->getStatus(&error); }));
    const QByteArray text = capture.text();
    FNDebugCenter::sharedCenter().setDebuggerActive(CXDebugChannelName, false);
    // One line and its hex dump, for the first message only.
    EXPECT_EQ(text.count("unhandled CAST message"), 1) << text.toStdString();
    EXPECT_TRUE(text.contains("Displaying")) << text.toStdString();
    // A message that nobody claims is no reason to close the channel.
    EXPECT_EQ(closeCount(), 0u);
}
