// Grabbers fed over the session bus: djay's and MegaSeg's notifications as another program
// (gdbus) sends them, and Spotify as an MPRIS player (our test player) whose artwork is an
// address on a loopback HTTP server: fetched once per address, within its size and time limits;
// and the receiving application as its scripting object on the bus (a stand-in of the test's own).

#include "peers/MPRISTestPlayer.h"
#include "scripting/DistributedNotificationCenter.h"
#include "vudoruza/TMApplicationScriptGrabbers.h"
#include "vudoruza/TMDjayTrackInfoGrabber.h"
#include "vudoruza/TMTrackInfoFactory.h"
#include "vudoruza/TMMegaSegTrackInfoGrabber.h"
#include "vudoruza/TMSpotifyTrackInfoGrabber.h"
#include "TestEnv.h"
#include "GrabberTestSupport.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

/// A web server on loopback that answers each path as the test says and counts the requests.
class ArtworkServer
{
public:
    // An aggregate filled by position, so the order of the fields matters to the tests: `{huge,
    // false}` leaves the length undeclared, `{png, true, -1}` never answers, and a fourth value
    // claims a length. Fields left out keep their defaults, so `{cover}` is answered at once with
    // its true length.
    struct Answer
    {
        QByteArray body;
        bool declaresLength = true;
        /// Milliseconds before answering; negative: never.
        int delay = 0;
        /// A length to claim instead of the body's.
        qint64 claimedLength = -1;
    };

    ArtworkServer()
    {
        // No port is given, so the system picks a free one and test runs do not collide; url() has
        // to ask the server for it.
        m_server.listen(QHostAddress::LocalHost);
        // One signal may stand for several connections, hence the loop until none is pending. The
        // server is the context of the connection and the parent of its sockets, so both end with
        // it.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
    }
    QString url(const char *path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(QLatin1String(path)); }
    // Looked up once a request is complete, so a test fills it in before the address is given out.
    // A path that is not in it gets a 404.
    std::map<QByteArray, Answer> answers;
    // Counted when a request has fully arrived, before any delay: an answer that is late, never
    // sent or a 404 counts too. Reading a path nobody asked for gives 0.
    std::map<QByteArray, int> requests;

private:
    void read(QTcpSocket *socket)
    {
        // TCP may deliver a request in pieces, so they are collected per socket until the blank
        // line that ends the headers. A GET has no body to wait for after that.
        QByteArray &request = m_pending[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        // The second word of the request line: "GET /red.png HTTP/1.1" gives "/red.png", and a
        // line without a space gives an empty path. It must be taken before the erase below, which
        // destroys the bytes `request` refers to.
        const QByteArray path = request.split(' ').value(1);
        m_pending.erase(socket);
        ++requests[path];
        const auto found = answers.find(path);
        // A copy, not a reference: the answer may be sent much later, when the test could have
        // changed the map.
        const Answer answer = found == answers.end() ? Answer{"not here", true, 0, -1} : found->second;
        if (answer.delay < 0)
            return; // never answers; the socket stays open
        // The client may hang up during the delay. With the socket as the timer's context nothing
        // fires once it is deleted, and the guarded pointer would then be null as well.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(answer.delay, socket, [guarded, answer, notFound = found == answers.end()] {
            if (!guarded)
                return;
            QByteArray head = notFound ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
            head += "Content-Type: image/png\r\nConnection: close\r\n";
            // Without a declared length the body ends where the connection closes, so the client
            // can notice an oversized one only while receiving. A claimed length of 0 or more
            // replaces the body's real one.
            if (answer.declaresLength)
                head += "Content-Length: " + QByteArray::number(answer.claimedLength >= 0 ? answer.claimedLength : answer.body.size()) + "\r\n";
            guarded->write(head + "\r\n" + answer.body);
            // Closes only after the buffered bytes are written, so even a body of several
            // megabytes goes out whole to a client that keeps reading.
            guarded->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    std::map<QTcpSocket *, QByteArray> m_pending;
};

/// Posts a notification as another program would (gdbus); an empty user info is an empty map.
void emitSignal(const char *name, const QString &userInfo)
{
    // gdbus parses each argument as GVariant text. The name is therefore quoted, and the empty map
    // carries its type, which cannot be inferred from `{}` alone. In a user info, `<'x'>` wraps
    // the string in a variant, as the map's values need.
    const QStringList arguments{"emit", "--session", "--object-path", DistributedNotificationCenter::objectPath, "--signal",
                                DistributedNotificationCenter::interfaceName + "." + DistributedNotificationCenter::signalName,
                                QStringLiteral("'%1'").arg(QLatin1String(name)), userInfo.isEmpty() ? QStringLiteral("@a{sv} {}") : userInfo};
    const auto sent = testenv::run(QStringLiteral("gdbus"), arguments);
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
}

// The log keeps the order of posts, so finding "Deck A" at index 0 also proves that the
// notification without user info before it posted nothing.
TEST(NotificationGrabbersTest, DjaysNotificationIsTheTrackAndOneWithoutUserInfoPostsNothing)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    auto grabber = std::make_shared<TMDjayTrackInfoGrabber>(QStringLiteral("net.algoriddim.djay"));
    // The log has to observe before grabbing starts, or an early post would be missed.
    TrackLog log(*grabber);
    // An hour in seconds: polling stays out of the test, and what is posted comes from the
    // notifications.
    grabber->setPollingRate(3600);
    grabber->startGrabbing();

    emitSignal("net.algoriddim.djay.nowPlaying", {});
    emitSignal("net.algoriddim.djay.nowPlaying",
               "{'DJSongTitle': <'Deck A'>, 'DJSongArtist': <'Mixer'>, 'DJSongAlbum': <'Set'>, 'DJSongTime': <'1:02:03'>}");
    ASSERT_TRUE(log.waitForCount(1));
    ASSERT_TRUE(log.posts[0]);
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("Deck A"));
    EXPECT_EQ(log.posts[0]->artist(), QStringLiteral("Mixer"));
    EXPECT_EQ(log.posts[0]->album(), QStringLiteral("Set"));
    // 1:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds.
    EXPECT_EQ(log.posts[0]->length(), 3723);

    // The same again is no change; an invalid time leaves the length unset.
    emitSignal("net.algoriddim.djay.nowPlaying",
               "{'DJSongTitle': <'Deck A'>, 'DJSongArtist': <'Mixer'>, 'DJSongAlbum': <'Set'>, 'DJSongTime': <'1:02:03'>}");
    emitSignal("net.algoriddim.djay.nowPlaying", "{'DJSongTitle': <'Deck B'>, 'DJSongTime': <'1:75'>}");
    ASSERT_TRUE(log.waitForCount(2));
    // Waiting for the count returns as soon as two posts are there; a surplus one would come
    // later, so the exact count is checked only after a pause.
    log.settle();
    ASSERT_EQ(log.posts.size(), 2u);
    EXPECT_EQ(log.posts[1]->name(), QStringLiteral("Deck B"));
    EXPECT_EQ(log.posts[1]->length(), 0);
    // Missing keys come out as none; the artist of "Deck A" is not carried over to the next track.
    EXPECT_TRUE(log.posts[1]->artist().isNull());

    grabber->stopGrabbing();
    // Sent after the stop: the pause gives the signal time to arrive, and the count must stay at
    // 2.
    emitSignal("net.algoriddim.djay.nowPlaying", "{'DJSongTitle': <'After'>}");
    log.settle();
    EXPECT_EQ(log.posts.size(), 2u);
}

TEST(NotificationGrabbersTest, MegaSegsArtworkAddressIsLoadedAndNAIsNone)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    ArtworkServer server;
    const QByteArray cover = pngOf(Qt::magenta);
    server.answers["/cover.png"] = {cover};
    auto grabber = std::make_shared<TMMegaSegTrackInfoGrabber>(QStringLiteral("com.fidelitymedia.MegaSeg"));
    TrackLog log(*grabber);
    grabber->setPollingRate(3600);
    grabber->startGrabbing();

    emitSignal("com.fidelitymedia.MegaSeg.nowPlaying", {});
    emitSignal("com.fidelitymedia.MegaSeg.nowPlaying",
               QStringLiteral("{'Title': <'On Air'>, 'Artist': <'Host'>, 'Album': <'Show'>, 'Time': <'4:05'>, 'Artwork': <'%1'>}")
                   .arg(server.url("/cover.png")));
    // The first post already holds the image: the track is posted once, with its artwork, not
    // first without it and then again. Its time 4:05 is 4 * 60 + 5 = 245 seconds.
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("On Air"));
    EXPECT_EQ(log.posts[0]->length(), 245);
    EXPECT_EQ(log.posts[0]->artwork(), cover);

    emitSignal("com.fidelitymedia.MegaSeg.nowPlaying", "{'Title': <'Next'>, 'Artwork': <'n/a'>}");
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.posts[1]->name(), QStringLiteral("Next"));
    EXPECT_TRUE(log.posts[1]->artwork().isNull());
    // Another scheme than a file or http(s) is not fetched at all.
    emitSignal("com.fidelitymedia.MegaSeg.nowPlaying", "{'Title': <'Third'>, 'Artwork': <'ftp://127.0.0.1/cover.png'>}");
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_TRUE(log.posts[2]->artwork().isNull());
    // Three notifications, but only the first named this address, so a single request must have
    // reached the server.
    EXPECT_EQ(server.requests["/cover.png"], 1);
}

// A test player and a grabber that looks for just this player. The order of the members matters:
// the player is built from `name`, and the log, declared last, stops observing before the grabber
// is destroyed.
struct SpotifyFixture
{
    // Process number and counter make the name unique per fixture, for example "zzspotify4711_1",
    // so neither a real player nor one of a parallel test run is matched.
    QString name = QStringLiteral("zzspotify%1_%2").arg(getpid()).arg(++counter);
    peers::MPRISTestPlayer player{name, QString()};
    std::shared_ptr<TMSpotifyTrackInfoGrabber> grabber;
    std::unique_ptr<TrackLog> log;
    static inline int counter = 0;

    explicit SpotifyFixture(double pollingRate)
    {
        // The first list of the match stays empty, leaving the player's name as the sole
        // criterion.
        grabber = std::make_shared<TMSpotifyTrackInfoGrabber>(QStringLiteral("com.spotify.client"), MPRISPlayerMatch{{}, {name}});
        log = std::make_unique<TrackLog>(*grabber);
        grabber->setPollingRate(pollingRate);
    }
    bool play(const QString &title, const QString &artUrl)
    {
        // MPRIS gives the length in microseconds and the artists as a list. The length is
        // deliberately not a whole number of seconds: 200'900'000 is 200.9 s, and the test expects
        // 200, cut off rather than rounded.
        return player.setTrack(QJsonObject{{"title", title}, {"artist", QJsonArray{"Band"}}, {"album", "Album"}, {"length", 200'900'000},
                                           {"artUrl", artUrl}});
    }
};

TEST(SpotifyGrabberTest, EachArtworkAddressIsFetchedOnceAndItsImageKeptForTheNextTracks)
{
    ArtworkServer server;
    const QByteArray red = pngOf(Qt::red), blue = pngOf(Qt::blue);
    server.answers["/red.png"] = {red};
    server.answers["/blue.png"] = {blue};
    SpotifyFixture spotify(3600);
    ASSERT_TRUE(spotify.player.isReady());
    spotify.grabber->startGrabbing();
    TrackLog &log = *spotify.log;

    ASSERT_TRUE(spotify.play("One", server.url("/red.png")));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("One"));
    EXPECT_EQ(log.posts[0]->length(), 200);
    EXPECT_EQ(log.posts[0]->artwork(), red);

    // The next track of the same album, and polls: the image kept, not fetched again.
    ASSERT_TRUE(spotify.play("Two", server.url("/red.png")));
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.posts[1]->name(), QStringLiteral("Two"));
    EXPECT_EQ(log.posts[1]->artwork(), red);
    // Grabs by hand, as the next poll is an hour away. The track is unchanged, so they must cause
    // neither a post nor a request; the counts at the end of the test check both.
    spotify.grabber->performGrab();
    spotify.grabber->performGrab();

    ASSERT_TRUE(spotify.play("Three", server.url("/blue.png")));
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_EQ(log.posts[2]->artwork(), blue);
    // Gives a repeated fetch or a surplus post time to show up before the counts are compared.
    log.settle();
    EXPECT_EQ(server.requests["/red.png"], 1);
    EXPECT_EQ(server.requests["/blue.png"], 1);
    EXPECT_EQ(log.posts.size(), 3u);

    // Gone: nothing is posted, as Spotify has no track to say.
    spotify.player.quit();
    // Time for the player's departure to reach the grabber; the grab after it then finds no player
    // and must leave the log at three posts.
    log.settle(500ms);
    spotify.grabber->performGrab();
    EXPECT_EQ(log.posts.size(), 3u);
}

TEST(SpotifyGrabberTest, ArtworkBeyondTheSizeOrTimeLimitOrNoImageIsLeftOutAndTheTrackStillPosts)
{
    ArtworkServer server;
    // Starts as a proper PNG and is padded with zeros to more than the limit, so that its size is
    // what rules it out.
    QByteArray huge = pngOf(Qt::green);
    huge.append(QByteArray(TMTrackInformation::maxArtworkBytes, '\0'));
    server.answers["/streamed-huge.png"] = {huge, false};
    // The body is small and valid; only the header claims 4194305 bytes, one more than allowed.
    server.answers["/declared-huge.png"] = {pngOf(Qt::green), true, 0, TMTrackInformation::maxArtworkBytes + 1};
    server.answers["/text.png"] = {"this is no image"};
    server.answers["/never.png"] = {pngOf(Qt::green), true, -1};
    server.answers["/late.png"] = {pngOf(Qt::green), true, 2500};
    // A rate of 2 s gives the fetch 1 s.
    SpotifyFixture spotify(2.0);
    ASSERT_TRUE(spotify.player.isReady());
    EXPECT_DOUBLE_EQ(spotify.grabber->fetchTimeout(), 1.0);
    spotify.grabber->startGrabbing();
    TrackLog &log = *spotify.log;

    const struct {
        const char *title;
        const char *path;
    } cases[] = {
        {"streamed beyond the limit", "/streamed-huge.png"},
        {"declared beyond the limit", "/declared-huge.png"},
        {"no image", "/text.png"},
        {"never answered", "/never.png"},
        {"answered after the time-out", "/late.png"},
        {"not found", "/missing.png"},
    };
    for (const auto &c : cases) {
        // Waiting for one more post than before, and comparing the name, ties each post to its own
        // case. "/missing.png" has no entry in `answers` and so covers the 404.
        const size_t before = log.posts.size();
        ASSERT_TRUE(spotify.play(QLatin1String(c.title), server.url(c.path))) << c.title;
        ASSERT_TRUE(log.waitForCount(before + 1)) << c.title;
        ASSERT_TRUE(log.posts.back()) << c.title;
        EXPECT_EQ(log.posts.back()->name(), QLatin1String(c.title));
        EXPECT_TRUE(log.posts.back()->artwork().isNull()) << c.title;
    }
    // The late answer is due 2.5 s after its request. Its track was posted only after the 1 s
    // time-out, so these 2 s reach beyond 3 s and cover it.
    log.settle(2s); // the late answer arrives now, into nothing
    for (const auto &post : log.posts)
        EXPECT_TRUE(post->artwork().isNull());
}

TEST(SpotifyGrabberTest, AStoppedGrabberPostsNothingThatArrivesLate)
{
    ArtworkServer server;
    server.answers["/slow.png"] = {pngOf(Qt::cyan), true, 400};
    SpotifyFixture spotify(3600);
    ASSERT_TRUE(spotify.player.isReady());
    // The track is set before grabbing starts, so the grabber's first look at the player already
    // leads to the slow address.
    ASSERT_TRUE(spotify.play("Slow", server.url("/slow.png")));
    spotify.grabber->startGrabbing();
    TrackLog &log = *spotify.log;
    // The server counts a request on arrival, 400 ms before answering, so the stop below falls
    // while the fetch is under way. The 1 s pause then outlasts the answer.
    ASSERT_TRUE(testenv::waitUntil([&] { return server.requests["/slow.png"] == 1; }, 10s));
    spotify.grabber->stopGrabbing();
    log.settle(1s);
    EXPECT_TRUE(log.posts.empty());
}

/// The receiving application's scripting object as another program shows it: on a bus connection
/// of its own, holding the application's name, answering GetAll with `properties`, or holding
/// the questions back while `silent`.
class StandInReceiver : public QDBusVirtualObject
{
public:
    // A connection separate from the process's shared one, so the grabber meets a different bus
    // client, as it would with a real application.
    StandInReceiver() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection))
    {
        // The object comes before the name: whoever sees the name appear may ask at once and must
        // find the object there. Registering the name fails while another process holds it, for
        // instance the real application, and the message then names that process.
        EXPECT_TRUE(m_bus.registerVirtualObject(QStringLiteral("/com/rizudoza/DezovurOdarazar/application"), this));
        EXPECT_TRUE(m_bus.registerService(QStringLiteral("com.rizudoza.DezovurOdarazar")))
            << "the receiving application's name is held by process "
            << m_bus.interface()->servicePid(QStringLiteral("com.rizudoza.DezovurOdarazar")).value();
    }
    ~StandInReceiver() override
    {
        // The reverse of the constructor: the name goes first, so nobody is led to an object that
        // is already gone. The connection is closed under its own name so that the next test can
        // open it afresh.
        m_bus.unregisterService(QStringLiteral("com.rizudoza.DezovurOdarazar"));
        m_bus.unregisterObject(QStringLiteral("/com/rizudoza/DezovurOdarazar/application"));
        QDBusConnection::disconnectFromBus(kConnection);
    }
    QString introspect(const QString &) const override { return {}; }
    // Takes only GetAll for the application's interface; false leaves any other message to Qt as
    // not handled. The missing first argument of a malformed call reads as an empty value and does
    // not match.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") || message.member() != QLatin1String("GetAll")
            || message.arguments().value(0).toString() != QLatin1String("com.rizudoza.DezovurOdarazar.Application"))
            return false;
        // Counts held questions too, so a test sees that a read was attempted even when no answer
        // went out.
        ++reads;
        if (silent)
            held.push_back(message);
        else
            connection.send(message.createReply(QVariant(properties)));
        return true;
    }
    /// The application ends on the bus (its name goes), or starts again.
    void releaseName() { m_bus.unregisterService(QStringLiteral("com.rizudoza.DezovurOdarazar")); }
    bool takeName() { return m_bus.registerService(QStringLiteral("com.rizudoza.DezovurOdarazar")); }
    // Answers with `properties` as they are now, not as they were when the question came. The list
    // is emptied so that no question is answered twice.
    void answerHeld()
    {
        for (const QDBusMessage &message : held)
            m_bus.send(message.createReply(QVariant(properties)));
        held.clear();
    }

    // Changing these tells nobody: a test sets them first and then posts the notification, because
    // the grabber may read as soon as it hears of it.
    QVariantMap properties;
    bool silent = false;
    std::vector<QDBusMessage> held;
    int reads = 0;

private:
    static inline const QString kConnection = QStringLiteral("stand-in-receiver");
    QDBusConnection m_bus;
};

// A null string or byte array arrives as an empty one, since D-Bus has no null; the test therefore
// checks artwork with isEmpty().
QVariantMap receiving(const QString &title, const QString &artist, const QString &album, const QByteArray &artwork)
{
    return {{QStringLiteral("isConnected"), true}, {QStringLiteral("trackTitle"), title}, {QStringLiteral("artist"), artist},
            {QStringLiteral("album"), album}, {QStringLiteral("artwork"), artwork}};
}

TEST(ReceiverGrabberTest, WithoutAScriptTheReceiversOwnObjectIsReadAsItAnnouncesItsChangesAndWhatItSaysIsBounded)
{
    StandInReceiver receiver;
    const QByteArray art = pngOf(Qt::blue);
    receiver.properties = receiving(QStringLiteral("First Light"), QStringLiteral("The Band"), QStringLiteral("Dawn"), art);
    const auto grabber = TMTrackInfoFactory().grabberForBundleId(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    ASSERT_TRUE(grabber);
    // Shows which grabber the factory chose for this application when it was given no script.
    EXPECT_TRUE(std::dynamic_pointer_cast<TMDezovurOdarazarInfoGrabber>(grabber));
    TrackLog log(*grabber);
    // An hour between polls: after the first read, only its announcement brings a change in time.
    grabber->setPollingRate(3600);
    grabber->startGrabbing();
    ASSERT_TRUE(log.waitForCount(1, 5s));
    ASSERT_TRUE(log.posts[0]);
    EXPECT_EQ(log.posts[0]->name(), QStringLiteral("First Light"));
    EXPECT_EQ(log.posts[0]->artist(), QStringLiteral("The Band"));
    EXPECT_EQ(log.posts[0]->album(), QStringLiteral("Dawn"));
    EXPECT_EQ(log.posts[0]->artwork(), art);

    const QString overlong(5000, QLatin1Char('x'));
    // Each case has to differ from the one before it, as the loop waits for one post per case.
    // That is why "back again" stands between the two cases in which nothing plays: two in a row
    // would be no change.
    struct Case {
        const char *what;
        QVariantMap properties;
        std::optional<QString> name; ///< none: nothing plays
        bool artwork;
    } cases[] = {
        {"a new track", receiving(QStringLiteral("Second"), QStringLiteral("The Band"), QString(), art), QStringLiteral("Second"), true},
        {"overlong text, a control character and artwork that is no image",
         receiving(overlong, QStringLiteral("A\x01B"), QString(), QByteArray("not an image")), overlong.left(TMTrackInformation::maxTextLength),
         false},
        {"artwork beyond the limit", receiving(QStringLiteral("Big"), QString(), QString(), QByteArray(TMTrackInformation::maxArtworkBytes + 1, 'x')),
         QStringLiteral("Big"), false},
        {"values of other types", {{QStringLiteral("isConnected"), true}, {QStringLiteral("trackTitle"), 7}, {QStringLiteral("artwork"), 1}},
         std::nullopt, false},
        {"back again", receiving(QStringLiteral("Third"), QString(), QString(), QByteArray()), QStringLiteral("Third"), false},
        {"connected to no one", {{QStringLiteral("isConnected"), false}, {QStringLiteral("trackTitle"), QStringLiteral("Stale")}}, std::nullopt,
         false},
    };
    // One post came from the first read. The loop raises the count before each wait, so it waits
    // for 2 to 7, and the slow answer afterwards makes it 8.
    size_t count = 1;
    for (const Case &c : cases) {
        receiver.properties = c.properties;
        ASSERT_TRUE(DistributedNotificationCenter::postNotification(QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying")));
        ASSERT_TRUE(log.waitForCount(++count, 5s)) << c.what;
        const auto &post = log.posts.back();
        // Whether there is a track at all is compared first; without one there are no values to
        // check.
        ASSERT_EQ(post.has_value(), c.name.has_value()) << c.what;
        if (!post)
            continue;
        EXPECT_EQ(post->name(), *c.name) << c.what;
        EXPECT_EQ(!post->artwork().isEmpty(), c.artwork) << c.what;
        EXPECT_FALSE(post->artist().contains(QChar(1))) << c.what;
    }

    // A receiver slow to answer holds up nothing: the answer that comes later is taken.
    receiver.silent = true;
    receiver.properties = receiving(QStringLiteral("Late"), QString(), QString(), QByteArray());
    ASSERT_TRUE(DistributedNotificationCenter::postNotification(QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying")));
    // Only once the question is held does the pause below prove anything: the grabber has asked,
    // got no answer and must not have posted.
    ASSERT_TRUE(testenv::waitUntil([&] { return !receiver.held.empty(); }, 5s));
    log.settle(200ms);
    EXPECT_EQ(log.posts.size(), count);
    receiver.answerHeld();
    ASSERT_TRUE(log.waitForCount(++count, 5s));
    ASSERT_TRUE(log.posts.back());
    EXPECT_EQ(log.posts.back()->name(), QStringLiteral("Late"));
    grabber->stopGrabbing();
}

// Each read carries the artwork, which the application may take a while to make: it is read when
// the application says its track changed, or when it starts or ends on the bus, never on a timer.
TEST(ReceiverGrabberTest, TheReceiversObjectIsReadWhenItSaysSoNeverOnATimer)
{
    StandInReceiver receiver;
    receiver.properties = receiving(QStringLiteral("First Light"), QStringLiteral("The Band"), QStringLiteral("Dawn"), pngOf(Qt::blue));
    const auto grabber = TMTrackInfoFactory().grabberForBundleId(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    ASSERT_TRUE(grabber);
    TrackLog log(*grabber);
    // Every 50 ms, which would make some twenty reads in the 1 s pause below if this grabber
    // polled.
    grabber->setPollingRate(0.05);
    grabber->startGrabbing();
    ASSERT_TRUE(log.waitForCount(1, 5s));
    log.settle(1s);
    EXPECT_EQ(receiver.reads, 1) << "read on a timer";

    // It ends: nothing plays. It starts again: read at once.
    receiver.releaseName();
    ASSERT_TRUE(log.waitForCount(2, 5s));
    EXPECT_FALSE(log.posts.back());
    ASSERT_TRUE(receiver.takeName());
    // The track is the same as before the end, yet it is posted again, because "nothing plays"
    // came in between. No notification was sent: the return of the name alone led to this read.
    ASSERT_TRUE(log.waitForCount(3, 5s));
    ASSERT_TRUE(log.posts.back());
    EXPECT_EQ(log.posts.back()->name(), QStringLiteral("First Light"));
    // The number so far is taken as it is, leaving open how many reads the restart needed; what
    // counts is that it does not grow in the next second.
    const int reads = receiver.reads;
    log.settle(1s);
    EXPECT_EQ(receiver.reads, reads) << "read on a timer";
    grabber->stopGrabbing();
}

} // namespace
