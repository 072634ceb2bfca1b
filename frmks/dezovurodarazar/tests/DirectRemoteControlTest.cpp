// The direct remote-control family against a sender written byte by byte on loopback sockets:
// the order and time-outs of the connection attempts, each request with the replies a sender can
// give, what the sender asks of the client, and the source manager's delegate calls.

#include "DodovevazuTestSupport.h"
#include "FakeRemoteSender.h"
#include "SessionTestSupport.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"
#include "dezovurodarazar/remote/SVSDodovevazuRemoteForcedConnectionClient.h"
#include "dezovurodarazar/remote/SVSSourceManager.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Timer.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cerrno>

/// Readable failures for texts and lists of them.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace remotetest;
using dodovevazu_test::FakeClock;
using namespace std::chrono_literals;

namespace {

// Runs the remote-control client and the source manager against a scripted sender on loopback
// sockets. The recorders turn delegate calls into short texts, so a test can compare a whole
// sequence of calls, order included, with one list. A test first sets the sender's replies, error
// codes or held requests, then makes its calls, waits with testenv::waitUntil for the callbacks,
// and last looks at the requests the sender received. The replies must be in place before the
// request goes out. Request time-outs in the client tests run on a fake clock, which a test fires
// by hand.
struct ClientRecorder : SVSDodovevazuRemoteConnectionClientDelegate
{
    void dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *) override { events << "connected"; }
    // Domain and code both go into the text, so that a refused address and a timed-out one can be
    // told apart by their errno values.
    void dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *, const Error &e) override
    {
        events << QStringLiteral("failed %1 %2").arg(e.domain()).arg(e.code());
    }
    // A connection that drops unexpectedly adds this text, which makes the exact event lists
    // compared in the tests fail.
    void dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *, const Error &e) override
    {
        events << QStringLiteral("disconnected %1").arg(e.code());
    }
    void dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *) override
    {
        events << "reverseConnectStateChanged";
    }
    void dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *) override
    {
        events << "nowplayingChanged";
    }
    QStringList events;
};

// Gives an image in the form a sender puts into its metadata: PNG data as Base64 text. PNG is
// lossless, so a test can compare a decoded pixel with the colour it passed in here.
QString base64PNG(int side, QRgb colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    // A QImage made from a size and a format has uninitialised pixels, so it has to be filled
    // before it is saved.
    image.fill(colour);
    QByteArray bytes;
    // The buffer writes straight into the byte array, which therefore holds the finished PNG once
    // save returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// Records what the manager tells its delegate as one list of texts in the order of the calls.
// Flags are written as 1 or 0, so a test waits for a text such as "reverseConnectEnabled 1" and
// thereby for the value too.
struct ManagerRecorder : SVSSourceManagerDelegate
{
    void sourceManagerDidAddSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override { note("add " + s->name()); }
    void sourceManagerDidRemoveSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override
    {
        note("remove " + s->name());
    }
    // The text carries no value, because the tests count these calls: one refresh may cause more
    // than one of them.
    void sourceManagerMetadataDidChangeForSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &) override
    {
        note("metadata");
    }
    void sourceManagerAuthenticatedSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override
    {
        note(QStringLiteral("authenticated %1").arg(s->authenticated()));
    }
    void sourceManagerReverseConnectEnabled(SVSSourceManager *, bool enabled, const std::shared_ptr<SVSSource> &) override
    {
        note(QStringLiteral("reverseConnectEnabled %1").arg(enabled));
    }
    void sourceManagerRemoteControlCapabilitiesDidChangeForSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override
    {
        note(QStringLiteral("capabilities %1").arg(s->capabilities()));
    }
    // An empty error means that the reverse connect succeeded. Otherwise domain, code and
    // description are all recorded, so a test pins down the message that is handed on as well.
    void sourceManagerReverseConnectCompletedWithError(SVSSourceManager *, const std::optional<Error> &e,
                                                       const std::shared_ptr<SVSSource> &) override
    {
        note(e ? QStringLiteral("reverseConnect %1 %2 %3").arg(e->domain()).arg(e->code()).arg(e->localizedDescription())
               : QStringLiteral("reverseConnect ok"));
    }
    // An event that comes while busy is set goes into both lists. The second list shows that the
    // delegate was called from inside a call that must hold its events back until it has returned.
    void note(const QString &event)
    {
        if (busy)
            calledWhileBusy << event;
        events << event;
    }
    bool has(const QString &event) const { return events.contains(event); }
    QStringList events;
    /// Set by the test around a call that must not call back.
    bool busy = false;
    QStringList calledWhileBusy;
};

/// A client connected to the fake sender on 127.0.0.1.
struct Connected
{
    // Returns with the connection up on both sides. The delegate and the timer maker are set
    // before connect, so that the "connected" event is recorded and request timers come from the
    // fake clock.
    explicit Connected(int minorVersion = 3)
    {
        sender.minorVersion = minorVersion;
        client = std::make_shared<SVSDodovevazuRemoteForcedConnectionClient>(sender.listen("127.0.0.1"), "sender.local");
        client->setDelegate(&recorder);
        client->setRequestTimerMaker(clock.maker());
        client->connect();
        // The client can be connected before the sender has taken the connection in. Waiting for
        // both lets a test call notifyAll at once and reach this client. A constructor cannot use
        // ASSERT_TRUE, which returns a value-less result from a function, so a failure here is
        // recorded and the test goes on.
        EXPECT_TRUE(testenv::waitUntil([&] { return client->isConnected() && sender.connectedClients() == 1; }));
    }
    FakeRemoteSender sender;
    ClientRecorder recorder;
    FakeClock clock;
    // Declared last and so released first, while the clock, the recorder and the sender it works
    // with still exist.
    std::shared_ptr<SVSDodovevazuRemoteForcedConnectionClient> client;
};

} // namespace

// Addresses are tried one at a time, IPv6 first and otherwise in the order given; an address
// that refuses or does not answer within the time-out gives way to the next; when none is left
// the last failure is reported.
TEST(SVSDodovevazuRemoteConnectionClient, TriesAddressesInTurnIPv6First)
{
    testenv::require("ZZ_TESTENV_RUN");
    // What an address does when it is tried: accept the connection, refuse it at once, or give no
    // answer so that the client's own time-out has to end the attempt.
    enum Kind { Listening, Refusing, Hanging };
    struct Endpoint {
        const char *ip;
        Kind kind;
    };
    const struct {
        const char *name;
        std::vector<Endpoint> endpoints;
        QString connectedOn; // empty: the connection fails
        // An errno value, looked at only in rows where no connection is expected.
        int failure;
    } cases[] = {
        {"IPv6 before IPv4", {{"127.0.0.1", Listening}, {"::1", Listening}}, "::1", 0},
        {"order kept within a family", {{"127.0.0.2", Listening}, {"127.0.0.1", Listening}}, "127.0.0.2", 0},
        {"refused IPv6, then IPv4", {{"127.0.0.1", Listening}, {"::1", Refusing}}, "127.0.0.1", 0},
        {"silent IPv6 times out, then IPv4", {{"127.0.0.1", Listening}, {"::1", Hanging}}, "127.0.0.1", 0},
        {"silent first address times out", {{"127.0.0.1", Hanging}, {"127.0.0.2", Listening}}, "127.0.0.2", 0},
        {"all refuse", {{"127.0.0.1", Refusing}, {"::1", Refusing}}, QString(), ECONNREFUSED},
        {"the last one times out", {{"127.0.0.1", Refusing}, {"127.0.0.2", Hanging}}, QString(), ETIMEDOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemoteSender sender;
        QList<QByteArray> addresses;
        for (const Endpoint &endpoint : c.endpoints) {
            addresses << (endpoint.kind == Listening  ? sender.listen(endpoint.ip)
                          : endpoint.kind == Refusing ? FakeRemoteSender::refusingAddress(endpoint.ip)
                                                      : sender.hangingAddress(endpoint.ip));
        }
        auto client = std::make_shared<SVSDodovevazuRemoteConnectionClient>("sender", "sender.local", addresses);
        ClientRecorder recorder;
        client->setDelegate(&recorder);
        // Must be set before connect. At 0.3 seconds for an address, a silent one gives way well
        // within the ten seconds waited below.
        client->setConnectTimeout(0.3);
        client->connect();
        // The attempt is still open when connect returns, so the outcome reaches the delegate
        // later and not from inside the call.
        EXPECT_TRUE(client->isConnecting());
        ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.events.isEmpty(); }, 10s));
        if (c.connectedOn.isEmpty()) {
            // Exactly one failure is expected although two addresses failed: the failure of an
            // earlier address is not reported by itself.
            EXPECT_EQ(recorder.events, QStringList{QStringLiteral("failed %1 %2").arg(NSPOSIXErrorDomain).arg(c.failure)});
            EXPECT_TRUE(sender.acceptedOn.isEmpty());
            EXPECT_FALSE(client->isConnected());
            EXPECT_FALSE(client->isConnecting());
        } else {
            EXPECT_EQ(recorder.events, QStringList{"connected"});
            // One entry means that the other listening address was not connected to, neither at
            // the same time nor afterwards.
            EXPECT_EQ(sender.acceptedOn, QStringList{c.connectedOn});
            EXPECT_TRUE(client->isConnected());
            client->connect(); // connected: nothing more
            // The condition is never true, so this is a pause of 50 ms in which an unwanted second
            // connection would have time to show up.
            testenv::waitUntil([] { return false; }, 50ms);
            EXPECT_EQ(sender.acceptedOn.size(), 1);
        }
    }
}

// Each request as it goes out and what the caller gets from each kind of reply.
TEST(SVSDodovevazuRemoteConnectionClient, RequestsAndTheirReplies)
{
    testenv::require("ZZ_TESTENV_RUN");
    Connected c;
    const QString me = SVSDodovevazuRemoteConnectionClient::machineIdentifier();
    // The identifier has the same form as the ones a sender lists in its notifications, such as
    // 0A0B0C0D0E0F: twelve characters, with letters in upper case.
    ASSERT_EQ(me.size(), 12);
    EXPECT_EQ(me, me.toUpper());

    // Reverse connect: the identifier and token go out; success, a refusal with the sender's
    // message, and a reply without "success".
    const struct {
        // A reply counts only if "success" is a real boolean. The text "yes" gives the same error
        // 10005 as a reply without the key, and the message beside a missing key is not used.
        QVariant reply;
        QString expected; // "none", or "domain code description"
    } reverseConnectCases[] = {
        {QVariantMap{{"success", true}}, "none"},
        {QVariantMap{{"success", false}, {"errorMessage", "Speaker is busy"}},
         "SVSDodovevazuRemoteConnectionClientErrorDomain 20000 Speaker is busy"},
        {QVariantMap{{"errorMessage", "what"}}, "SVDodovevazuRemoteConnectionErrorDomain 10005"},
        {QVariantMap{{"success", "yes"}}, "SVDodovevazuRemoteConnectionErrorDomain 10005"},
    };
    for (const auto &rc : reverseConnectCases) {
        // The cases share one connection, so a reply that could not be understood must leave it
        // usable for the next request.
        c.sender.replies[SVDodovevazuConnectToSpeakerRequest] = rc.reply;
        QString got;
        QVariant gotUserInfo;
        c.client->reverseConnectWithAuthToken(
            "token-1",
            [&](SVSDodovevazuRemoteConnectionClient &client, const std::optional<Error> &error, const QVariant &userInfo) {
                EXPECT_EQ(&client, c.client.get());
                // The description is added for code 20000 only, where it is the sender's own
                // message. For 10005 the domain and the code are enough to compare.
                got = error ? QStringLiteral("%1 %2").arg(error->domain()).arg(error->code()) : "none";
                if (error && error->code() == 20000)
                    got += ' ' + error->localizedDescription();
                gotUserInfo = userInfo;
            },
            QVariant("mine"));
        ASSERT_TRUE(testenv::waitUntil([&] { return !got.isEmpty(); }));
        EXPECT_EQ(got, rc.expected);
        // The caller's value comes back unchanged, whether the request succeeded or failed.
        EXPECT_EQ(gotUserInfo, QVariant("mine"));
        EXPECT_EQ(c.sender.requests.back().data, QVariant(QVariantMap{{"identifier", me}, {"authToken", "token-1"}}));
    }
    // The first timer made on this connection belongs to the first reverse connect, as the
    // connection was set up without a request before it.
    EXPECT_EQ(c.clock.intervals.front(), SVSDodovevazuRemoteConnectionClient::kReverseConnectTimeout);

    // The others, one each.
    c.sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", true}};
    // All replies are set before any of the requests below is made, since those go out one after
    // another without waiting.
    c.sender.replies[SVDodovevazuDisconnectSpeakerRequest] = QVariantMap{{"success", true}};
    c.sender.replies[SVDodovevazuAuthenticateRequest] = QVariantMap{{"DACPSuccess", true}};
    c.sender.replies[SVDodovevazuGetDACPPortRequest] = QVariantMap{{"port", 3689}};
    c.sender.replies[SVDodovevazuRemoteCommandRequest] = QVariantMap{{"success", false}, {"errorMessage", "No player"}};
    // Two ways of remote control in one reply: "dacp" is a plain flag, while "cwr" is a map that
    // carries the list of commands.
    c.sender.replies[SVDodovevazuGetRemoteCommandCapabilitiesRequest] =
        QVariantMap{{"protocol", QVariantMap{{"dacp", true}, {"cwr", QVariantMap{{"commands", QVariantList{"playPause", "nextTrack"}}}}}}};
    // The images fail at different stages. The album art is not Base64 at all, whereas the machine
    // icon decodes to bytes that are not an image. Both are dropped without failing the whole
    // reply. The number 1 is accepted as a flag for trackMetadataAvailable.
    c.sender.replies[SVDodovevazuGetSourceMetadataRequest] = QVariantMap{
        {"metadata", QVariantMap{{"title", "Song"}, {"artist", "Band"}, {"sourceName", "Player"}, {"remoteControlAvailable", true},
                                 {"trackMetadataAvailable", 1}, {"icon", base64PNG(16, 0xffff0000)},
                                 {"albumArt", "@@not base64@@"}, {"machineIcon", QString::fromLatin1(QByteArray("not an image").toBase64())}}}};

    // One text for each callback, in the order in which they run. The list is compared as a whole,
    // so the answers must come in the order of the requests, and a callback that ran twice would
    // show as well.
    QStringList results;
    c.client->canReverseConnectWithCallback(
        [&](SVSDodovevazuRemoteConnectionClient &, bool can, const std::optional<Error> &error, const QVariant &userInfo) {
            results << QStringLiteral("canConnect %1 %2 %3").arg(can).arg(error.has_value()).arg(userInfo.toString());
        },
        QVariant("u"));
    c.client->reverseDisconnectWithCallback([&](bool success, const std::optional<Error> &error) {
        results << QStringLiteral("disconnect %1 %2").arg(success).arg(error.has_value());
    });
    c.client->authenticateWithDACPIdentifier("ABCDEF0123456789", [&](bool success, const std::optional<Error> &) {
        results << QStringLiteral("authenticate %1").arg(success);
    });
    c.client->getDACPPortWithCallback([&](qint64 port) { results << QStringLiteral("port %1").arg(port); });
    // With "success" false, the sender's message must come back as the description of the error,
    // next to a false result.
    c.client->remoteCommand("playPause", [&](bool success, const std::optional<Error> &error) {
        results << QStringLiteral("command %1 %2").arg(success).arg(error ? error->localizedDescription() : "");
    });
    c.client->getRemoteCommandCapabilities([&](const auto &capabilities, const std::optional<Error> &error) {
        results << QStringLiteral("capabilities %1 %2 %3 %4")
                       .arg(capabilities.dacpSupported)
                       .arg(capabilities.cwrSupported)
                       .arg(QVariant(capabilities.commands).toStringList().join(','))
                       .arg(error.has_value());
    });
    QVariantMap metadata;
    // The sizes stand for icon, machineIcon, machineIconAndScreenshot and albumArt, in that order,
    // as the checks on the request below show. Zero means that the image is not wanted.
    c.client->querySourceMetadataWithIconSize(16, 0, 64, 32, [&](const QVariantMap &m, const std::optional<Error> &error) {
        // The message dereferences the error, which is fine because it is evaluated only when the
        // check has failed and there is one.
        EXPECT_FALSE(error) << qPrintable(error->debugDescription());
        metadata = m;
        results << "metadata";
    });
    // Seven requests, seven callbacks. The lambdas refer to local variables, so all of them have
    // to run before the test goes on.
    ASSERT_TRUE(testenv::waitUntil([&] { return results.size() == 7; }));
    EXPECT_EQ(results, (QStringList{"canConnect 1 0 u", "disconnect 1 0", "authenticate 1", "port 3689", "command 0 No player",
                                    "capabilities 1 1 playPause,nextTrack 0", "metadata"}));
    EXPECT_EQ(metadata.value("title"), "Song");
    EXPECT_EQ(metadata.value("icon").value<QImage>().size(), QSize(16, 16));
    EXPECT_FALSE(metadata.contains("albumArt")) << "not Base64: dropped";
    EXPECT_FALSE(metadata.contains("machineIcon")) << "not an image: dropped";

    // What went out with them.
    const auto sent = [&](const QString &name) {
        for (const auto &request : c.sender.requests)
            if (request.name == name)
                return request.data;
        return QVariant();
    };
    EXPECT_EQ(sent(SVDodovevazuCanConnectToSpeakerRequest), QVariant(QVariantMap{{"identifier", me}}));
    EXPECT_EQ(sent(SVDodovevazuDisconnectSpeakerRequest), QVariant(QVariantMap{{"identifier", me}}));
    EXPECT_EQ(sent(SVDodovevazuAuthenticateRequest), QVariant(QVariantMap{{"DACPID", "ABCDEF0123456789"}}));
    EXPECT_EQ(sent(SVDodovevazuRemoteCommandRequest), QVariant(QVariantMap{{"commandName", "playPause"}}));
    // Images are asked for by a size and the other items by true, all in one map under
    // "requestedData".
    const QVariantMap requested = sent(SVDodovevazuGetSourceMetadataRequest).toMap().value("requestedData").toMap();
    EXPECT_EQ(requested.value("icon").toInt(), 16);
    EXPECT_FALSE(requested.contains("machineIcon")) << "size 0 is left out";
    EXPECT_EQ(requested.value("machineIconAndScreenshot").toInt(), 64);
    EXPECT_EQ(requested.value("albumArt").toInt(), 32);
    for (const char *flag : {"album", "artist", "machineModel", "machineName", "bundleid", "sourceName", "title",
                             "remoteControlAvailable", "trackMetadataAvailable"})
        EXPECT_EQ(requested.value(flag), QVariant(true)) << flag;
    // Only the reverse connect has a time-out of its own.
    for (size_t i = 0; i < c.clock.intervals.size(); ++i)
        EXPECT_EQ(c.clock.intervals[i], i < 4 ? SVSDodovevazuRemoteConnectionClient::kReverseConnectTimeout
                                              : SVDodovevazuRemoteConnection::kDefaultTimeout)
            << i;
}

// What a sender's replies can get wrong, and what a failed request gives.
TEST(SVSDodovevazuRemoteConnectionClient, MalformedAndFailedReplies)
{
    // Each reply breaks one rule: "metadata" must be there and be a map, texts must be strings,
    // and flags must not be text or a map. A single wrong value rejects the whole reply, unlike an
    // image that cannot be decoded, which is merely dropped.
    const QVariant badMetadata[] = {
        QVariantMap{},
        QVariantMap{{"metadata", "text"}},
        QVariantMap{{"metadata", QVariantMap{{"title", 5}}}},
        QVariantMap{{"metadata", QVariantMap{{"bundleid", QVariantList{}}}}},
        QVariantMap{{"metadata", QVariantMap{{"remoteControlAvailable", "yes"}}}},
        QVariantMap{{"metadata", QVariantMap{{"trackMetadataAvailable", QVariantMap{}}}}},
    };
    for (const QVariant &reply : badMetadata) {
        const auto result = SVSDodovevazuRemoteConnectionClient::metadataFromReply(reply);
        // Has to stop the test on a mismatch, because std::get throws when the variant holds the
        // other type.
        ASSERT_TRUE(std::holds_alternative<Error>(result)) << qPrintable(QVariant(reply).toString());
        EXPECT_TRUE(std::get<Error>(result).is(SVDodovevazuRemoteConnectionErrorDomain, 10005));
    }
    // The flag is false and yet valid. The number 5, refused above as a title, passes under a key
    // without a type rule.
    const auto good = SVSDodovevazuRemoteConnectionClient::metadataFromReply(
        QVariantMap{{"metadata", QVariantMap{{"title", "t"}, {"remoteControlAvailable", false}, {"other", 5}}}});
    ASSERT_TRUE(std::holds_alternative<QVariantMap>(good));
    EXPECT_EQ(std::get<QVariantMap>(good).value("other"), 5) << "keys it does not know pass through";

    // For "dacp" the presence of the key decides, so even false counts as supported. For "cwr" the
    // value must be a map: true is not enough, while a map whose "commands" is not a list counts
    // as supported with no commands.
    const struct {
        QVariant reply;
        bool dacp, cwr;
        int commands;
    } capabilityCases[] = {
        {QVariantMap{}, false, false, 0},
        {QVariantMap{{"protocol", "dacp"}}, false, false, 0},
        {QVariantMap{{"protocol", QVariantMap{{"dacp", false}}}}, true, false, 0},
        {QVariantMap{{"protocol", QVariantMap{{"cwr", true}}}}, false, false, 0},
        {QVariantMap{{"protocol", QVariantMap{{"cwr", QVariantMap{{"commands", "x"}}}}}}, false, true, 0},
        {QVariantMap{{"protocol", QVariantMap{{"cwr", QVariantMap{{"commands", QVariantList{"a", "b"}}}}}}}, false, true, 2},
    };
    for (const auto &cc : capabilityCases) {
        const auto capabilities = SVSDodovevazuRemoteConnectionClient::capabilitiesFromReply(cc.reply);
        EXPECT_EQ(capabilities.dacpSupported, cc.dacp);
        EXPECT_EQ(capabilities.cwrSupported, cc.cwr);
        EXPECT_EQ(capabilities.commands.size(), cc.commands);
    }
}

// A refusal from the sender, a reverse connect that times out (which ends the connection), and
// a request while not connected.
TEST(SVSDodovevazuRemoteConnectionClient, RefusalsTimeOutsAndNoConnection)
{
    testenv::require("ZZ_TESTENV_RUN");
    Connected c;
    // The sender answers these two requests with an error status instead of a reply.
    c.sender.errorCodes[SVDodovevazuGetDACPPortRequest] = 500;
    c.sender.errorCodes[SVDodovevazuGetRemoteCommandCapabilitiesRequest] = 404;
    // Empty until the callback has run, which keeps "not called yet" apart from the -1 that a
    // failure gives.
    std::optional<qint64> port;
    std::optional<Error> capabilitiesError;
    c.client->getDACPPortWithCallback([&](qint64 p) { port = p; });
    c.client->getRemoteCommandCapabilities([&](const auto &, const std::optional<Error> &e) { capabilitiesError = e; });
    ASSERT_TRUE(testenv::waitUntil([&] { return port && capabilitiesError; }));
    // This callback has no error parameter, so -1 is the caller's sign of a failed request.
    EXPECT_EQ(*port, -1);
    EXPECT_EQ(capabilitiesError->code(), 404);

    // A held request reaches the sender but gets no answer, which leaves the time-out as the only
    // way for it to end.
    c.sender.held << SVDodovevazuConnectToSpeakerRequest;
    std::optional<Error> reverseError;
    // Kept apart from the error, because an empty error would also mean success and could not show
    // whether the callback had run.
    bool called = false;
    c.client->reverseConnectWithAuthToken(QString(), [&](auto &, const std::optional<Error> &e, const QVariant &) {
        called = true;
        reverseError = e;
    }, {});
    // The request must have arrived before the timer is fired: firing ends the connection, and the
    // next line reads what was sent.
    ASSERT_TRUE(testenv::waitUntil([&] { return c.sender.requestNames().contains(SVDodovevazuConnectToSpeakerRequest); }));
    EXPECT_FALSE(c.sender.requests.back().data.toMap().contains("authToken")) << "no token, no key";
    // The newest timer belongs to the reverse connect. Checking its interval first makes sure that
    // the right timer is fired next.
    ASSERT_EQ(c.clock.intervals.back(), 15.0);
    // Fired by hand, so the test need not wait for 15 real seconds.
    c.clock.timers.back()->fire();
    ASSERT_TRUE(testenv::waitUntil([&] { return called; }));
    ASSERT_TRUE(reverseError);
    EXPECT_EQ(reverseError->code(), 10008);
    EXPECT_TRUE(testenv::waitUntil([&] { return !c.client->isConnected(); }));

    std::optional<Error> offline;
    // The connection is gone by now. The callback must still run, with ENOTCONN, so that a caller
    // is not left waiting.
    c.client->remoteCommand("playPause", [&](bool, const std::optional<Error> &e) { offline = e; });
    ASSERT_TRUE(testenv::waitUntil([&] { return offline.has_value(); }));
    EXPECT_TRUE(offline->is(NSPOSIXErrorDomain, ENOTCONN));
}

// What the sender asks: a speaker-state change naming this machine and a metadata change reach
// the delegate; a change for other machines does not. A sender before 1.2 is sent only the five
// requests it knows; the rest are refused here without going out.
TEST(SVSDodovevazuRemoteConnectionClient, SenderRequestsAndOldSenders)
{
    testenv::require("ZZ_TESTENV_RUN");
    {
        Connected c;
        // Sent first on purpose. If a change for another machine counted, its event would come
        // before the others and the list below would hold "reverseConnectStateChanged" twice.
        c.sender.notifyAll(SVDodovevazuSpeakerStateChangedRequest, QVariantMap{{"identifiers", QVariantList{"0A0B0C0D0E0F"}}});
        // This machine is second in the list, so the whole list has to be searched and not just
        // its first entry.
        c.sender.notifyAll(SVDodovevazuSpeakerStateChangedRequest,
                           QVariantMap{{"identifiers", QVariantList{"0A0B0C0D0E0F", SVSDodovevazuRemoteConnectionClient::machineIdentifier()}}});
        c.sender.notifyAll(SVDodovevazuSourceMetadataChangedRequest, QVariantMap());
        ASSERT_TRUE(testenv::waitUntil([&] { return c.recorder.events.size() == 3; }));
        EXPECT_EQ(c.recorder.events, (QStringList{"connected", "reverseConnectStateChanged", "nowplayingChanged"}));
    }
    // The versions on either side of the limit: 1.1 does not know remote commands, 1.2 does.
    for (const int minor : {1, 2}) {
        SCOPED_TRACE(minor);
        Connected c(minor);
        std::vector<std::optional<Error>> errors;
        // Shared by the three requests, so the position in the list tells them apart. The remote
        // command is made first and its result is expected at index 0, both when it is refused
        // locally and when the sender answers it.
        const auto record = [&](bool, const std::optional<Error> &e) { errors.push_back(e); };
        c.sender.replies[SVDodovevazuRemoteCommandRequest] = QVariantMap{{"success", true}};
        c.client->remoteCommand("playPause", record);
        c.client->authenticateWithDACPIdentifier("1", record);
        c.client->reverseDisconnectWithCallback(record);
        ASSERT_TRUE(testenv::waitUntil([&] { return errors.size() == 3; }));
        if (minor == 1) {
            ASSERT_TRUE(errors[0]);
            // The code is the same 404 a sender could have given, so a caller handles both alike.
            // The list of requests shows that the command did not go out.
            EXPECT_EQ(errors[0]->code(), 404);
            EXPECT_EQ(c.sender.requestNames(), (QStringList{SVDodovevazuAuthenticateRequest, SVDodovevazuDisconnectSpeakerRequest}));
        } else {
            EXPECT_FALSE(errors[0]);
            EXPECT_EQ(c.sender.requestNames().size(), 3);
        }
    }
    for (const QString &request : {SVDodovevazuGetDACPPortRequest, SVDodovevazuGetRemoteCommandCapabilitiesRequest,
                                   SVDodovevazuRemoteCommandRequest})
        EXPECT_FALSE(SVSDodovevazuRemoteConnectionClient::senderVersionAcceptsRequest(1, 1, request));
    EXPECT_TRUE(SVSDodovevazuRemoteConnectionClient::senderVersionAcceptsRequest(1, 2, SVDodovevazuGetDACPPortRequest));
    // The major version counts first: 2.0 is accepted although its minor version is below 2.
    EXPECT_TRUE(SVSDodovevazuRemoteConnectionClient::senderVersionAcceptsRequest(2, 0, SVDodovevazuGetDACPPortRequest));
}

// The source manager over a session's sender at its remote-control address: the source comes
// with its reverse-connect state, one connection per host, metadata with the large machine image
// asked for again, authentication, a reverse connect that the lost connection fails (and nothing
// else it took with it), and the source going away.
TEST(SVSSourceManager, KeepsOneSourcePerSenderAndReportsEachChange)
{
    testenv::require("ZZ_TESTENV_RUN");
    FakeRemoteSender sender;
    sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", true}};
    // Both kinds of remote control are offered here, which the source reports as capabilities 6
    // further down. An empty command list does not stop "cwr" from counting.
    sender.replies[SVDodovevazuGetRemoteCommandCapabilitiesRequest] =
        QVariantMap{{"protocol", QVariantMap{{"dacp", true}, {"cwr", QVariantMap{{"commands", QVariantList{}}}}}}};
    sender.replies[SVDodovevazuAuthenticateRequest] = QVariantMap{{"DACPSuccess", true}};
    const QString large = base64PNG(64, 0xff00ff00);
    // The scripted reply is the same whatever size is asked for, so the machine icon is 64 pixels
    // wide even when 16 were requested. There is no machineIconAndScreenshot in it, which leaves
    // the machine icon to fill that place.
    sender.replies[SVDodovevazuGetSourceMetadataRequest] = QVariantMap{
        {"metadata", QVariantMap{{"title", "Song"}, {"artist", "Band"}, {"album", "Record"}, {"sourceName", "Player"},
                                 {"bundleid", "org.example.Player"}, {"machineModel", "Desktop1,1"},
                                 {"remoteControlAvailable", true}, {"trackMetadataAvailable", true},
                                 {"icon", base64PNG(16, 0xffff0000)}, {"machineIcon", large}}}};
    const QByteArray address = sender.listen("127.0.0.1");

    ManagerRecorder recorder;
    SVSSourceManager manager(&recorder, false);
    manager.createSourceForRemoteAddress(address, "instance-1");
    manager.createSourceForRemoteAddress(address, "instance-1"); // still pending: a second attempt
    // The source is added before its reverse-connect state is known. Waiting for the later event
    // makes sure that both have been told.
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("reverseConnectEnabled 1"); }));
    ASSERT_EQ(manager.sources().size(), 1);
    const std::shared_ptr<SVSSource> source = manager.sources().front();
    // Two attempts were started, but the sender is added once, and its source is announced before
    // any state of it.
    EXPECT_EQ(recorder.events, (QStringList{"add 127.0.0.1", "reverseConnectEnabled 1"}));
    EXPECT_EQ(manager.pendingConnectionCount(), 0u) << "the second connection to the same sender is let go";
    EXPECT_TRUE(source->reverseConnectEnabled());
    // Capabilities come from a request of their own, whose answer may arrive after the
    // reverse-connect state, hence the separate wait.
    EXPECT_TRUE(testenv::waitUntil([&] { return source->capabilities() == 6; }));
    EXPECT_FALSE(source->isRemoteControlAvailable()) << "not before the sender says it allows it";
    EXPECT_EQ(source->connection()->clientInstanceID(), "instance-1");
    EXPECT_EQ(manager.sourceForConnection(*source->connection()), source);

    // Now that a source is there, a new connection to its host is not made at all.
    const int accepted = int(sender.acceptedOn.size());
    manager.createSourceForRemoteAddress(address, "instance-1");
    // Checked straight after the call: a known host is turned away before a connection is even
    // pending.
    EXPECT_EQ(manager.pendingConnectionCount(), 0u);
    // Gives a connection that should not exist time to reach the sender before the count is
    // compared.
    testenv::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(sender.acceptedOn.size(), accepted);

    // Cleared so that the counts of "metadata" below start from zero.
    recorder.events.clear();
    manager.refreshMetadataForSource(source);
    // One refresh leads to two requests here, the second for the large machine image, and each
    // answer is reported to the delegate.
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.events.count("metadata") == 2; }));
    EXPECT_EQ(source->appName(), "Player");
    EXPECT_EQ(source->appBundleID(), "org.example.Player");
    EXPECT_EQ(source->machineModel(), "Desktop1,1");
    ASSERT_TRUE(source->trackInfo());
    EXPECT_EQ(*source->trackInfo(), SVSTrackInfo("Band", "Record", "Song"));
    EXPECT_TRUE(source->supportsRemoteControl());
    EXPECT_TRUE(source->isRemoteControlAvailable());
    EXPECT_EQ(source->appIcon().size(), QSize(16, 16));
    // The green pixel shows where the image came from: the machine icon is green and the
    // application icon red.
    EXPECT_EQ(source->machineIconAndScreenshot().pixel(0, 0), 0xff00ff00u) << "the machine icon at 64 serves";
    // Collects the machine icon size from each metadata request in the order sent. 16 and then 64
    // means that the small image was asked for first and the large one in a second request.
    QList<int> machineIconSizes;
    for (const auto &request : sender.requests)
        if (request.name == SVDodovevazuGetSourceMetadataRequest)
            machineIconSizes << request.data.toMap().value("requestedData").toMap().value("machineIcon").toInt();
    EXPECT_EQ(machineIconSizes, (QList<int>{16, 64}));
    // With the large image there, one request does.
    manager.refreshMetadataForSource(source);
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.events.count("metadata") == 3; }));
    // A repeated request would bring a fourth event within this pause, so the count is checked
    // again after it.
    testenv::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(recorder.events.count("metadata"), 3);

    // The sender's reverse-connect state changes: asked again.
    sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", false}};
    // The notification only says that something changed. The new value comes from the can-connect
    // question the manager then asks, which is why the reply was changed beforehand.
    sender.notifyAll(SVDodovevazuSpeakerStateChangedRequest,
                     QVariantMap{{"identifiers", QVariantList{SVSDodovevazuRemoteConnectionClient::machineIdentifier()}}});
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("reverseConnectEnabled 0"); }));
    EXPECT_FALSE(source->reverseConnectEnabled());

    manager.sendRemoteControlCommand("nextTrack", source);
    ASSERT_TRUE(testenv::waitUntil([&] { return sender.requestNames().contains(SVDodovevazuRemoteCommandRequest); }));
    EXPECT_EQ(sender.requests.back().data, QVariant(QVariantMap{{"commandName", "nextTrack"}}));

    manager.authenticateSource(source, "0123456789ABCDEF");
    // The sender has not answered yet, so the request alone must not mark the source as
    // authenticated.
    EXPECT_FALSE(source->authenticated());
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("authenticated 1"); }));

    // A reverse connect in progress; a disconnect meanwhile is refused; the connection is lost.
    sender.held << SVDodovevazuConnectToSpeakerRequest;
    EXPECT_TRUE(manager.reverseConnectToSource(source, "token"));
    // One request at a time: the reverse connect is still waiting for its answer, so the
    // disconnect is turned down at once and nothing is sent for it.
    EXPECT_FALSE(manager.reverseDisconnectFromSource(source, true));
    ASSERT_TRUE(testenv::waitUntil([&] { return sender.requestNames().contains(SVDodovevazuConnectToSpeakerRequest); }));
    // A question the lost connection takes with it is not answered as if the sender had said no.
    sender.held << SVDodovevazuCanConnectToSpeakerRequest;
    // The question has been asked before in this test, so the count is taken first and the wait
    // below looks for one more.
    const auto asked = sender.requestNames().count(SVDodovevazuCanConnectToSpeakerRequest);
    sender.notifyAll(SVDodovevazuSpeakerStateChangedRequest,
                     QVariantMap{{"identifiers", QVariantList{SVSDodovevazuRemoteConnectionClient::machineIdentifier()}}});
    // The question must be open at the sender when the connection is cut. Otherwise nothing would
    // be lost with it and the check on the events would prove nothing.
    ASSERT_TRUE(testenv::waitUntil([&] { return sender.requestNames().count(SVDodovevazuCanConnectToSpeakerRequest) > asked; }));
    recorder.events.clear();
    sender.closeClients();
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.events.size() == 2; }));
    // The failed reverse connect is told before the source is removed, so the delegate still knows
    // the source it is about. No "reverseConnectEnabled 0" appears for the question that was lost.
    EXPECT_EQ(recorder.events, (QStringList{"reverseConnect SVSSourceManagerErrorDomain 1 The network connection was lost.",
                                            "remove 127.0.0.1"}));
    EXPECT_TRUE(manager.sources().isEmpty());
    EXPECT_FALSE(manager.currentRequest());
    // The test still holds the removed source, so the pointer is valid, but its connection has
    // ended and the call must return false.
    EXPECT_FALSE(manager.reverseConnectToSource(source, "token")) << "not connected";
}

// A sender that cannot be reached: the pending connection is dropped and no source appears.
TEST(SVSSourceManager, ASenderThatCannotBeReachedLeavesNoSource)
{
    testenv::require("ZZ_TESTENV_RUN");
    ManagerRecorder recorder;
    SVSSourceManager manager(&recorder, false);
    manager.createSourceForRemoteAddress(FakeRemoteSender::refusingAddress("127.0.0.1"), "instance-2");
    // The connection counts as pending as soon as the call returns, before the refusal has been
    // noticed.
    EXPECT_EQ(manager.pendingConnectionCount(), 1u);
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.pendingConnectionCount() == 0; }));
    EXPECT_TRUE(manager.sources().isEmpty());
    // A source that was not added is not removed either: the delegate hears nothing at all.
    EXPECT_TRUE(recorder.events.isEmpty());
}

// The waiting reverse disconnect turns the loop until the answer is in, and what the delegate
// would have heard meanwhile (here a reverse-connect state change the sender sent first) comes
// only after it returns; without an answer it gives up at its limit.
TEST(SVSSourceManager, AWaitingReverseDisconnectNeverCallsBackFromInside)
{
    testenv::require("ZZ_TESTENV_RUN");
    FakeRemoteSender sender;
    sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", true}};
    const QByteArray address = sender.listen("127.0.0.1");
    ManagerRecorder recorder;
    SVSSourceManager manager(&recorder, false);
    // The second number is the limit of the wait. Ten seconds leave ample time for the answer, so
    // reaching the limit would point to an answer that was missed.
    manager.setReverseDisconnectWait(0.05, 10.0);
    manager.createSourceForRemoteAddress(address, "instance-3");
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("reverseConnectEnabled 1"); }));
    const std::shared_ptr<SVSSource> source = manager.sources().front();
    recorder.events.clear();

    sender.held << SVDodovevazuDisconnectSpeakerRequest;
    sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", false}};
    // Sent before the disconnect is requested, so that the manager learns of the change and asks
    // its question during the wait.
    sender.notifyAll(SVDodovevazuSpeakerStateChangedRequest,
                     QVariantMap{{"identifiers", QVariantList{SVSDodovevazuRemoteConnectionClient::machineIdentifier()}}});
    // The answer comes once the can-connect question has been answered, from inside the wait.
    auto answer = Timer::scheduledTimer(0.02, true, [&](Timer &timer) {
        // The first can-connect question belongs to setting up the source, so the second is the
        // one caused by the notification. Answering the disconnect only after that one puts the
        // state change inside the wait.
        if (!sender.requestNames().contains(SVDodovevazuDisconnectSpeakerRequest)
            || sender.requestNames().count(SVDodovevazuCanConnectToSpeakerRequest) < 2)
            return;
        for (const auto &request : sender.requests)
            if (request.name == SVDodovevazuDisconnectSpeakerRequest)
                sender.reply(request, QVariantMap{{"success", true}});
        // Stops the timer after the answer, so the same request is not answered again in the next
        // round.
        timer.invalidate();
    });
    // Set around this one call, so that any delegate call made before it returns lands in
    // calledWhileBusy.
    recorder.busy = true;
    EXPECT_TRUE(manager.reverseDisconnectFromSource(source, true));
    recorder.busy = false;
    // Needed if the wait ended without an answer: the timer would go on firing and its function
    // refers to local variables.
    answer->invalidate();
    EXPECT_TRUE(recorder.calledWhileBusy.isEmpty());
    EXPECT_FALSE(manager.currentRequest()) << "returned before the answer";
    EXPECT_TRUE(recorder.events.isEmpty()) << "told from inside the call";
    EXPECT_TRUE(testenv::waitUntil([&] { return recorder.events == QStringList{"reverseConnectEnabled 0"}; }))
        << "held back, then told";

    // No answer at all: the wait ends at its limit, the request still counts as in progress.
    manager.setReverseDisconnectWait(0.05, 0.3);
    sender.held << SVDodovevazuDisconnectSpeakerRequest;
    // True although no answer came: it says that the request was made, not that the sender has
    // agreed to it.
    EXPECT_TRUE(manager.reverseDisconnectFromSource(source, true));
    // The source stays the current request after the wait has run out, which blocks a further
    // request until it is answered or cancelled.
    EXPECT_EQ(manager.currentRequest(), source);
    EXPECT_FALSE(manager.reverseDisconnectFromSource(source)) << "already in progress";
    // Frees the manager without an answer from the sender.
    manager.cancelRequest();
    EXPECT_FALSE(manager.currentRequest());
}

// A session's sender becomes a source at the address the session came from with the
// remote-control port its SETUP gave, under the instance identifier its ANNOUNCE gave; a session
// without a remote-control port gives none. A sender that cannot say what remote control it
// offers is taken to offer DACP. Closing all connections removes the source.
TEST(SVSSourceManager, ASessionsSenderBecomesASourceAtTheAddressItGave)
{
    testenv::require("ZZ_TESTENV_RUN");
    FakeRemoteSender sender;
    sender.replies[SVDodovevazuCanConnectToSpeakerRequest] = QVariantMap{{"canConnect", true}};
    // An error instead of the list of capabilities. The manager then falls back on DACP alone, as
    // the checks on the source below show.
    sender.errorCodes[SVDodovevazuGetRemoteCommandCapabilitiesRequest] = 404;
    const QByteArray address = sender.listen("127.0.0.1");
    // Bytes 2 and 3 of the socket address hold the port, high byte first: 0x1F and 0x90 give (0x1F
    // << 8) | 0x90 = 8080. The casts to uchar keep a byte such as 0x90 from becoming negative.
    const quint16 port = quint16((uchar(address.at(2)) << 8) | uchar(address.at(3)));

    // Takes a session through ANNOUNCE and SETUP over a socket pair and returns it running. The
    // socket pair is returned along with it, so that the sender's end stays open while the session
    // is in use.
    const auto session = [](const QByteArray &remotePortHeader) {
        auto pair = std::make_shared<receivertest::LoopbackPair>();
        auto connection = SVSConnection::connectionWithDescriptor(pair->accepted, {}, {});
        EXPECT_TRUE(connection);
        connection->run();
        // Raised by one with each request, so ANNOUNCE is sent as 1 and SETUP as 2.
        int cseq = 0;
        const auto request = [&](const QByteArray &method, const QByteArray &headers, const QByteArray &body = {}) {
            QByteArray text = method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq) + "\r\n" + headers;
            // A Content-Length is sent only with a body. SETUP has none and ends with the blank
            // line after its headers.
            if (!body.isEmpty())
                text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
            return receivertest::exchange(pair->sender, text + "\r\n" + body);
        };
        const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nm=audio 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
        EXPECT_TRUE(request("ANNOUNCE", "Content-Type: application/sdp\r\nClient-instance-identifier: instance-7\r\n", sdp)
                        .startsWith("RTSP/1.0 200"));
        // The extra header must bring its own line ending. An empty one adds nothing, which gives
        // the session without a remote-control port.
        EXPECT_TRUE(request("SETUP", "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;"
                                     "timing_port=6002\r\n" + remotePortHeader)
                        .startsWith("RTSP/1.0 200"));
        // The sender's particulars reach the session on the main loop.
        EXPECT_TRUE(testenv::waitUntil([&] { return connection->clientInstanceID() == "instance-7"; }));
        return std::make_pair(pair, connection);
    };

    ManagerRecorder recorder;
    SVSSourceManager manager(&recorder, false);
    {
        // Without a port there is no address to connect to, so nothing may be pending right after
        // the call.
        const auto [pair, connection] = session(QByteArray());
        manager.createSourceForConnection(*connection);
        EXPECT_EQ(manager.pendingConnectionCount(), 0u);
        connection->blockingStop();
    }
    // The port is the one the fake sender listens on, so the manager's connection arrives there
    // and not at the session's own socket.
    const auto [pair, connection] = session("X-Dodovevazu-Remote-Port: " + QByteArray::number(port) + "\r\n");
    manager.createSourceForConnection(*connection);
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("reverseConnectEnabled 1"); }));
    ASSERT_EQ(manager.sources().size(), 1);
    EXPECT_EQ(manager.sources().front()->name(), "127.0.0.1");
    EXPECT_EQ(manager.sources().front()->connection()->clientInstanceID(), "instance-7");
    EXPECT_EQ(sender.acceptedOn, QStringList{"127.0.0.1"});
    // The source starts without capabilities. They are set once the error has come back, so the
    // checks below have to wait for that.
    EXPECT_TRUE(testenv::waitUntil([&] { return manager.sources().front()->capabilities() != 0; }));
    EXPECT_TRUE(manager.sources().front()->supportsRemoteControlOverDACP());
    EXPECT_FALSE(manager.sources().front()->supportsRemoteControlOverCWR());

    // Closing everything removes the source and ends its connection.
    recorder.events.clear();
    manager.closeAllConnections();
    // Checked without waiting: the removal is told before closeAllConnections returns.
    EXPECT_EQ(recorder.events, QStringList{"remove 127.0.0.1"});
    EXPECT_TRUE(manager.sources().isEmpty());
    // The sender notices the closed connection a little later, so this end of it has to be waited
    // for.
    EXPECT_TRUE(testenv::waitUntil([&] { return sender.connectedClients() == 0; }));
    connection->blockingStop();
}
