// A session over loopback: the volume, sender and SETUP it takes from its RTSP connection and
// what it posts for the application, and its health on a clock the test moves (a dead session
// stops, one whose traffic comes back in time does not; the first audio packet only starts the
// audio watcher).
#include "SessionTestSupport.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "dezovurodarazar/SVSUDPSocket.h"
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QStringList>
#include <QtEndian>

#include <atomic>
#include <thread>

using namespace receivertest;

namespace {

// Drives one SVSConnection over a loopback TCP pair from the sender's side and checks the RTSP
// answers together with the state and notifications that follow. Session owns the pair, the
// connection and an observer that appends the names of watched notifications to posted, while
// request sends one message and returns its response. Extra observers or a health clock are set
// before run(); requests follow, and later changes are polled with waitUntil, which keeps the main
// loop turning. UDP sockets in the tests stand for the sender's control, timing and audio ports.
struct Session
{
    Session()
    {
        // The accepted descriptor now belongs to the connection; the pair closes only the sender's
        // end. On a null result the constructor leaves early, so each test asserts on connection
        // before using it.
        connection = SVSConnection::connectionWithDescriptor(pair.accepted, {}, {});
        if (!connection)
            return;
        for (const QString &name : {SVSConnectionPlaybackVolumeDidChangeNotification, SVSConnectionIsReadyNotification,
                                    SVSConnectionWillRecordNotification, SVSConnectionActiveRemoteIDNotification}) {
            // The handler captures this, so a Session must stay where it was built and not be
            // copied or moved.
            observer.observe(name, connection.get(), [this](const Notification &n) { posted << n.name; });
        }
    }
    ~Session()
    {
        // This runs before any member is destroyed, so the connection stops while the observer,
        // posted and the sender's socket still exist.
        if (connection)
            connection->blockingStop();
    }
    // Each line in headers must bring its own CRLF, because the blank line that ends the head is
    // added straight after them. Content-Length is sent only with a non-empty body. If no full
    // response comes in time, the result is whatever arrived, perhaps nothing, which is why
    // callers check how it starts.
    QByteArray request(const QByteArray &method, const QByteArray &headers = {}, const QByteArray &body = {})
    {
        QByteArray text = method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq) + "\r\n" + headers;
        if (!body.isEmpty())
            text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return exchange(pair.sender, text + "\r\n" + body);
    }

    LoopbackPair pair;
    std::shared_ptr<SVSConnection> connection;
    NotificationObserver observer;
    QStringList posted;
    // Raised before use, so the first request carries CSeq: 1.
    int cseq = 0;
};

} // namespace

// The steps share one session, so their order matters: a refused value must leave what the step
// before it set. After -15 gives 0.5, nan and x still answer -15; after -144 gives 0, inf still
// answers -144.
TEST(SVSConnection, VolumeParameterTableOverRTSP)
{
    Session s;
    ASSERT_TRUE(s.connection);
    s.connection->run();
    // Parameters belong to the media of the ANNOUNCE.
    ASSERT_TRUE(s.request("ANNOUNCE", "Content-Type: application/sdp\r\n", "v=0\r\n").startsWith("RTSP/1.0 200"));
    struct Step { const char *value; float volume; bool posted; const char *answer; };
    const Step steps[] = {
        {"-15.000000", 0.5f, true, "volume: -15\r\n"},
        {"nan", 0.5f, false, "volume: -15\r\n"},
        {"x", 0.5f, false, "volume: -15\r\n"},
        {"-144.000000", 0.0f, true, "volume: -144\r\n"},
        {"inf", 0.0f, false, "volume: -144\r\n"},
        {"0.000000", 1.0f, true, "volume: 0\r\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.value);
        // Cleared before the request, so the comparison at the end of the step sees this step's
        // notifications alone.
        s.posted.clear();
        const QByteArray set = s.request("SET_PARAMETER", "Content-Type: text/parameters\r\n",
                                         QByteArray("volume: ") + step.value + "\r\n");
        // A refused value is answered with 200 OK as well; only the unchanged GET answer and the
        // missing notification show that it was not taken.
        ASSERT_TRUE(set.startsWith("RTSP/1.0 200 OK")) << set.constData();
        // The notification comes on the main thread; a GET after it shows the value.
        const QByteArray get = s.request("GET_PARAMETER", "Content-Type: text/parameters\r\n", "volume\r\n");
        EXPECT_TRUE(get.endsWith(step.answer)) << get.constData();
        EXPECT_FLOAT_EQ(s.connection->playbackVolume(), step.volume);
        // The result is dropped on purpose, since the next line compares the whole list. A step
        // that posts ends its wait at the first notification; one that must not post spends the
        // full 200 ms giving an unwanted notification the chance to show up.
        testenv::waitUntil([&] { return !s.posted.isEmpty(); }, step.posted ? 5s : 200ms);
        EXPECT_EQ(s.posted, step.posted ? QStringList{SVSConnectionPlaybackVolumeDidChangeNotification} : QStringList{});
    }
}

// Walks through a sender's opening, OPTIONS, ANNOUNCE and SETUP, on one session, then looks at
// what the connection kept from each. The last SETUP repeats a good one and must be answered with
// 500.
TEST(SVSConnection, SetupStartsTimingOnceAndTellsTheSender)
{
    Session s;
    ASSERT_TRUE(s.connection);
    s.connection->run();
    // Where the sender's control and timing ports would be.
    const auto signaler = SVSSocketCloseSignaler::signaler();
    // Port 0 lets the system choose a free port, which is then read back with port() for the
    // Transport header. Both sockets share one signaler, so a single signalClose ends a read on
    // either.
    const auto control = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    const auto timing = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    const QByteArray transport = "Transport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port="
        + QByteArray::number(control->port()) + ";timing_port=" + QByteArray::number(timing->port()) + "\r\n";

    EXPECT_TRUE(s.request("OPTIONS", "DACP-ID: 14A2B3C4D5E6F708\r\nActive-Remote: 1234567\r\n").startsWith("RTSP/1.0 200"));
    // The i= line carries the name expected later from humanReadablePeerName().
    const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\ni=Den\r\nm=audio 0 RTP/AVP 96\r\n"
                           "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
    EXPECT_TRUE(s.request("ANNOUNCE", "Content-Type: application/sdp\r\nUser-Agent: iTunes/12.8 (Macintosh)\r\n", sdp)
                    .startsWith("RTSP/1.0 200"));
    const QByteArray setup = s.request("SETUP", transport + "User-Agent: iTunes/12.8 (Macintosh)\r\nX-Dodovevazu-Remote-Port: 3689\r\n");
    ASSERT_TRUE(setup.startsWith("RTSP/1.0 200 OK")) << setup.constData();
    // The first two ports must match what the connection reports for itself. For the timing port
    // only its presence is checked, not its value.
    EXPECT_TRUE(setup.contains(QByteArray("server_port=") + QByteArray::number(s.connection->audioPort()) + ";control_port="
                               + QByteArray::number(s.connection->controlPort()) + ";timing_port="));

    // The timing connection asks the sender's timing port for the time.
    Error error;
    std::optional<QByteArray> ping;
    std::atomic<bool> read{false};
    // The read blocks, so it gets its own thread while the main thread keeps the main loop
    // turning. ping and error are written there and looked at only after join(); the atomic flag
    // is all the two threads share before that.
    std::thread reader([&] {
        ping = timing->readPacketWithMaxLength(64, &error);
        read = true;
    });
    testenv::waitUntil([&] { return read.load(); }, 10s);
    // Ends the read if no packet came within the 10 s, so join() cannot hang and the missing value
    // fails the next assertion instead.
    signaler->signalClose();
    reader.join();
    ASSERT_TRUE(ping.has_value());
    // The read allowed 64 bytes, so a longer packet would show its larger size here rather than be
    // cut to 32.
    EXPECT_EQ(ping->size(), 32);
    EXPECT_EQ(ping->left(2), QByteArray("\x80\xd2"));

    ASSERT_TRUE(testenv::waitUntil([&] { return s.connection->senderName() == QStringLiteral("iTunes"); }));
    EXPECT_EQ(s.connection->humanReadablePeerName(), QStringLiteral("Den"));
    // The DACP-ID header sent with OPTIONS is not reflected here: an empty string is expected for
    // this sender.
    EXPECT_EQ(s.connection->dacpID(), QString());
    EXPECT_TRUE(testenv::waitUntil([&] { return s.posted.contains(SVSConnectionIsReadyNotification); }));
    // Checked without a wait: this notification has to be there by the time the ready one has been
    // seen.
    EXPECT_TRUE(s.posted.contains(SVSConnectionActiveRemoteIDNotification));

    // The sender's remote-control server: its RTSP address with the port it gave.
    EXPECT_EQ(s.connection->dodovevazuRemotePort(), 3689);
    const QByteArray remote = s.connection->dodovevazuRemoteAddress();
    // The size must be right before the bytes are read as a sockaddr_in below, so this is an
    // assertion that ends the test.
    ASSERT_EQ(remote.size(), qsizetype(sizeof(sockaddr_in)));
    EXPECT_EQ(SVSSocket::humanReadableStringForAddress(remote), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(remote.constData())->sin_port), 3689);

    // The timing connection is started once per session.
    EXPECT_TRUE(s.request("SETUP", transport).startsWith("RTSP/1.0 500"));
}

// Runs the same death twice, once left silent and once answered by a request. Only the silent
// session may stop.
TEST(SVSConnection, DeadSessionStopsUnlessTrafficReturns)
{
    for (const bool trafficReturns : {false, true}) {
        SCOPED_TRACE(trafficReturns ? "traffic returns" : "silent");
        // Declared before the Session so that it outlives it: the health clock keeps a reference
        // to it until the connection has been stopped.
        std::atomic<double> now{100.0}; // read on the components' threads too
        Session s;
        ASSERT_TRUE(s.connection);
        // Set before run(), so the components take their times from the test's clock from the
        // start.
        s.connection->setHealthClock([&now] { return now.load(); });
        s.connection->run();
        // One second past the limit. The load and the store are separate steps, which is fine
        // because only this thread writes.
        now = now + SVSConnection::kGeneralDeathInterval + 1;
        // The check is called directly, so the test does not depend on when the watcher would next
        // look by itself.
        s.connection->generalHealthWatcher()->_checkHealth();
        ASSERT_EQ(s.connection->connectionHealth(), SVSConnectionHealthWatcher::Dead);
        if (trafficReturns) {
            // A request within the grace period brings it back.
            EXPECT_TRUE(s.request("OPTIONS").startsWith("RTSP/1.0 200"));
            ASSERT_TRUE(testenv::waitUntil([&] { return s.connection->connectionHealth() == 0; }));
        }
        // The delay before a dead session stops passes in real time, not on the test's clock. The
        // silent case may take up to 8 s more and returns as soon as it stops; the revived one
        // waits out the whole delay plus 1 s, so a stop still pending would be caught.
        const bool stopped = testenv::waitUntil([&] { return s.connection->hasStopped(); },
                                                std::chrono::milliseconds(int(SVSConnection::kDeadConnectionDelay * 1000) + (trafficReturns ? 1000 : 8000)));
        EXPECT_EQ(stopped, !trafficReturns);
    }
}

// Follows the audio watcher from absent to created, then to unhappy after a gap and healthy again.
// The same packet is sent first, resent on request and sent once more after the gap.
TEST(SVSConnection, FirstAudioPacketStartsTheAudioWatcherAndLaterOnesCount)
{
    std::atomic<double> now{100.0}; // read on the audio thread too
    Session s;
    ASSERT_TRUE(s.connection);
    s.connection->setHealthClock([&now] { return now.load(); });
    s.connection->run();
    const auto sender = SVSUDPSocket::socketWithCloseSignaler(nullptr, 0, FNBindAddress::Loopback);
    sockaddr_in audio{};
    audio.sin_family = AF_INET;
    audio.sin_port = htons(uint16_t(s.connection->audioPort()));
    audio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(sender->connectToAddress(QByteArray(reinterpret_cast<const char *>(&audio), sizeof audio)));
    const QByteArray packet = QByteArray::fromHex("8060000100000160000000000000");
    // Audio is the sender's once its sync, from the control port it named, says where the stream lies.
    const auto control = SVSUDPSocket::socketWithCloseSignaler(SVSSocketCloseSignaler::signaler(), 0, FNBindAddress::Loopback);
    // One socket serves as both control and timing port, so timing requests also arrive on it and
    // have to be skipped further down.
    const QByteArray controlPort = QByteArray::number(control->port());
    ASSERT_TRUE(s.request("SETUP", "Transport: RTP/AVP/UDP;control_port=" + controlPort + ";timing_port=" + controlPort + "\r\n")
                    .startsWith("RTSP/1.0 200"));
    // Copied from the audio address so that family and loopback host stay the same; only the port
    // differs.
    sockaddr_in controlAddress = audio;
    controlAddress.sin_port = htons(uint16_t(s.connection->controlPort()));
    ASSERT_TRUE(control->connectToAddress(QByteArray(reinterpret_cast<const char *>(&controlAddress), sizeof controlAddress)));
    ASSERT_TRUE(control->sendData(QByteArray::fromHex("80d4000700000000e0000000000000000000015f")));

    // Neither SETUP nor the sync creates the watcher; it must still be missing just before the
    // first audio packet leaves.
    EXPECT_EQ(s.connection->audioHealthWatcher(), nullptr);
    ASSERT_TRUE(sender->sendData(packet));
    // Asked at its control port for that first packet again, the sender resends it: the socket
    // is then the sender's.
    // (Its timing pings come here too: this sender times from the same port.)
    Error error;
    std::optional<QByteArray> request;
    // Passes over packets that are not 8 bytes long, such as the 32-byte timing requests. A failed
    // read gives no value, which ends the loop and fails the assertion after it.
    while ((request = control->readPacketWithMaxLength(64, &error)) && request->size() != 8) {
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(request->toHex(), "80d5000100010001");
    // The answer is four bytes followed by the original packet unchanged.
    ASSERT_TRUE(control->sendData(QByteArray::fromHex("80d60001") + packet));
    ASSERT_TRUE(testenv::waitUntil([&] { return s.connection->audioHealthWatcher() != nullptr; }));
    // Audio goes quiet for longer than its watcher takes.
    now = now + SVSConnection::kAudioUnhappyInterval + 0.5;
    // The watcher exists by now, so it can be dereferenced; the test runs its check by hand once
    // the clock has moved half a second past the limit.
    s.connection->audioHealthWatcher()->_checkHealth();
    EXPECT_EQ(s.connection->connectionHealth(), SVSConnectionHealthWatcher::Unhappy);
    ASSERT_TRUE(sender->sendData(packet));
    EXPECT_TRUE(testenv::waitUntil([&] { return s.connection->connectionHealth() == SVSConnectionHealthWatcher::Healthy; }));
}

TEST(SVSConnection, TrackInformationAndArtworkArePostedAndKept)
{
    Session s;
    ASSERT_TRUE(s.connection);
    std::vector<QVariantMap> userInfos;
    // Both kinds go into one list. Each step below waits for the next count, which fixes the
    // index: track information at 0, the image at 1, the cleared image at 2.
    for (const QString &name : {SVSConnectionDAAPMetadataDidChangeNotification, SVSConnectionMetadataImageDidChangeNotification})
        s.observer.observe(name, s.connection.get(), [&](const Notification &n) { userInfos.push_back(n.userInfo); });
    s.connection->run();
    ASSERT_TRUE(s.request("ANNOUNCE", "Content-Type: application/sdp\r\n", "v=0\r\n").startsWith("RTSP/1.0 200"));

    // Builds a four-byte code, a four-byte big-endian length and the content. The 13-byte title
    // becomes 21 bytes and the 11-byte artist 19, so the outer item has length 40 and takes 48
    // bytes in all.
    auto tagged = [](const QByteArray &code, const QByteArray &content) {
        QByteArray item = code;
        const quint32 length = qToBigEndian(quint32(content.size()));
        return item + QByteArray(reinterpret_cast<const char *>(&length), 4) + content;
    };
    const QByteArray track = tagged("mlit", tagged("minm", "Blue in Green") + tagged("asar", "Miles Davis"));
    EXPECT_TRUE(s.request("SET_PARAMETER", "Content-Type: application/x-dmap-tagged\r\n", track).startsWith("RTSP/1.0 200"));
    ASSERT_TRUE(testenv::waitUntil([&] { return userInfos.size() == 1; }));
    const auto posted = userInfos[0].value(SVSConnectionDAAPMetadataUserInfoKey).value<std::shared_ptr<SVSTrackInfo>>();
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->title(), QStringLiteral("Blue in Green"));
    // Compares pointers: the connection must keep the very object it posted, not an equal one.
    EXPECT_EQ(s.connection->daapTrackInfo(), posted);

    // Width and height differ, so a swap of the two would show in the size checks.
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    EXPECT_TRUE(s.request("SET_PARAMETER", "Content-Type: image/png\r\n", png).startsWith("RTSP/1.0 200"));
    ASSERT_TRUE(testenv::waitUntil([&] { return userInfos.size() == 2; }));
    EXPECT_EQ(userInfos[1].value(SVSConnectionMetadataImageUserInfoKey).value<QImage>().size(), QSize(4, 3));
    EXPECT_EQ(s.connection->daapTrackArt().size(), QSize(4, 3));

    // Cleared artwork is posted with no image at all.
    EXPECT_TRUE(s.request("SET_PARAMETER", "Content-Type: image/none\r\n").startsWith("RTSP/1.0 200"));
    ASSERT_TRUE(testenv::waitUntil([&] { return userInfos.size() == 3; }));
    // The map itself must be empty, rather than hold the image key with a null image.
    EXPECT_TRUE(userInfos[2].isEmpty());
    EXPECT_TRUE(s.connection->daapTrackArt().isNull());

    // A stopped session lets go of both.
    s.connection->stop();
    // Stopping is waited for with the main loop turning. The artwork was already null from the
    // step before, so only the track information is checked; posted still holds its own reference
    // to that object.
    ASSERT_TRUE(testenv::waitUntil([&] { return s.connection->hasStopped(); }, 20s));
    EXPECT_EQ(s.connection->daapTrackInfo(), nullptr);
}

// Follows the peer's name through three stages: its address before run(), the resolved network
// name, and the name from the ANNOUNCE header once SETUP is through. It needs a working
// avahi-resolve on the machine.
TEST(SVSConnection, PeerIsNamedByItsNetworkNameUntilItNamesItself)
{
    const auto resolved = testenv::run("avahi-resolve", {"-a", "127.0.0.1"}, 20s);
    // The tool prints address and name with a tab between them. If it fails and prints nothing,
    // the split yields one field and the assertion shows its output.
    const QList<QByteArray> fields = resolved.out.trimmed().split('\t');
    ASSERT_EQ(fields.size(), 2) << resolved.out.constData() << resolved.err.constData();

    Session s;
    ASSERT_TRUE(s.connection);
    // Registered before run(), so the notification cannot be posted before anyone listens.
    s.observer.observe(SVSConnectionPeerNameDidChangeNotification, s.connection.get(), [&](const Notification &n) { s.posted << n.name; });
    EXPECT_EQ(s.connection->humanReadablePeerName(), QStringLiteral("127.0.0.1"));
    s.connection->run();
    ASSERT_TRUE(testenv::waitUntil([&] { return s.posted.contains(SVSConnectionPeerNameDidChangeNotification); }, 15s));
    EXPECT_EQ(s.connection->humanReadablePeerName(), QString::fromUtf8(fields[1]));

    // The name the sender gives wins.
    EXPECT_TRUE(s.request("ANNOUNCE", "Content-Type: application/sdp\r\nClient-computer-name: Study\r\n", "v=0\r\n").startsWith("RTSP/1.0 200"));
    const auto control = SVSUDPSocket::socketWithCloseSignaler(SVSSocketCloseSignaler::signaler(), 0, FNBindAddress::Loopback);
    EXPECT_TRUE(s.request("SETUP", "Transport: RTP/AVP/UDP;control_port=" + QByteArray::number(control->port()) + ";timing_port="
                                       + QByteArray::number(control->port()) + "\r\n").startsWith("RTSP/1.0 200"));
    EXPECT_TRUE(testenv::waitUntil([&] { return s.connection->humanReadablePeerName() == QStringLiteral("Study"); }));
    // Still one: taking the sender's own name has not posted the change a second time.
    EXPECT_EQ(s.posted.count(SVSConnectionPeerNameDidChangeNotification), 1);
}
