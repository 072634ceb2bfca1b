// The small world the Dodovevazu server tests serve.
#include "DodovevazuServerTestSupport.h"

#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioTarget.h"

#include "foundation/JSONSerialization.h"
#include "foundation/NotificationCenter.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dodovevazu_server_test {

// Tries the text as IPv4 first, then as IPv6, and gives the raw bytes of the matching sockaddr
// structure, so the result's size depends on the family. addressText in the request table test
// reads the family field first to know which structure to copy back. Text that is neither form
// gives an empty array.
QByteArray socketAddress(const QString &text)
{
    const QByteArray ascii = text.toLatin1();
    sockaddr_in in{};
    if (::inet_pton(AF_INET, ascii.constData(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(7000);
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    sockaddr_in6 in6{};
    if (::inet_pton(AF_INET6, ascii.constData(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(7000);
        return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
    }
    return {};
}

TestSpeaker::TestSpeaker(QString name, QString longIdentifier, unsigned type, QString mac, QList<QByteArray> addresses)
    : m_name(std::move(name)), m_longIdentifier(std::move(longIdentifier)), m_type(type), m_mac(std::move(mac)),
      m_addresses(std::move(addresses))
{
}

void TestSpeaker::connect()
{
    // A failing speaker never enters the connecting state; the delegate hears of the error at
    // once, within this call.
    if (fails) {
        reportErrorToDelegate(Error(QStringLiteral("CWZizaridErrorDomain"), 1,
                                    {{NSLocalizedDescriptionKey, QStringLiteral("The speaker refused the connection.")}}));
        return;
    }
    setSpeakerState(CWSpeakerStateConnecting);
    if (manual)
        return;
    // The timer can fire after reset() or remove() has dropped the speaker, so it holds a weak
    // pointer and does nothing once the speaker is gone.
    const std::weak_ptr<CWSpeaker> weak = weak_from_this();
    const std::uint32_t ending = fallsBack ? CWSpeakerStateIdle : CWSpeakerStateConnected;
    QTimer::singleShot(5, [weak, ending] {
        // Acts only if the speaker is still connecting. With connect() and then disconnect()
        // within the 5 ms, the state is already disconnecting when this fires, and the
        // disconnect's own timer decides the end.
        if (auto speaker = weak.lock(); speaker && speaker->state() == CWSpeakerStateConnecting)
            speaker->setSpeakerState(ending);
    });
}

void TestSpeaker::disconnect()
{
    setSpeakerState(CWSpeakerStateDisconnecting);
    if (manual)
        return;
    const std::weak_ptr<CWSpeaker> weak = weak_from_this();
    QTimer::singleShot(5, [weak] {
        if (auto speaker = weak.lock(); speaker && speaker->state() == CWSpeakerStateDisconnecting)
            speaker->setSpeakerState(CWSpeakerStateIdle);
    });
}

void TestSpeaker::rename(const QString &name)
{
    // The name is stored before the post, so an observer that asks for it on being told finds the
    // new one.
    m_name = name;
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeNameNotification, static_cast<CWSpeaker *>(this));
}

// The list changes before the notification goes out, so an observer that reads allSpeakers()
// already sees the speaker. The same order holds in remove().
void TestCabinet::add(const std::shared_ptr<CWSpeaker> &speaker)
{
    speakers << speaker;
    NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidAddSpeakerNotification, this,
                                                         {{CWSpeakerCabientSpeakerKey, QVariant::fromValue(speaker)}});
}

// The caller must pass a pointer of its own, not a reference to an element of `speakers`: it is
// still used for the notification after the list has let go of it.
void TestCabinet::remove(const std::shared_ptr<CWSpeaker> &speaker)
{
    speakers.removeAll(speaker);
    NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidRemoveSpeakerNotification, this,
                                                         {{CWSpeakerCabientSpeakerKey, QVariant::fromValue(speaker)}});
}

// Posts only; the caller writes the new fields first, as the "set-now-playing" cue does with the
// title.
void TestMetadata::changed()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerMetadataProviderDidUpdateNotification, notificationObject());
}

QByteArray pngOfSize(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The environment keeps pointers to this object's cabinet and metadata, and a callback that
// captures `this`, so a World has to stay where it was built for as long as a server uses the
// environment.
World::World()
{
    metadata.albumArt = pngOfSize(40, 20);
    environment.speakerCabinet = &cabinet;
    environment.cabinetNotificationObject = cabinet.notificationObject();
    environment.dacpIdentifier = [] { return kDACPIdentifier; };
    environment.instanceIdentifier = [] { return QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA"); };
    environment.metadataProvider = &metadata;
    environment.setSourceTarget = [this](std::shared_ptr<CWAudioTarget> target) { selected << target; };
    environment.loopbackOnly = true;
    reset();
}

// Builds new speaker objects instead of repairing the old ones, which drops changed names, volumes
// and states together. Pointers taken before the call refer to speakers no longer in the cabinet.
// The list is replaced without add or remove notifications, and of the now-playing data only the
// title is put back.
void World::reset()
{
    cabinet.speakers.clear();
    const auto make = [](const char *name, const char *id, unsigned type, const char *mac, QList<QByteArray> addresses) {
        return std::make_shared<TestSpeaker>(QString::fromLatin1(name), QString::fromLatin1(id), type,
                                             QString::fromLatin1(mac), std::move(addresses));
    };
    // The request table test binds its client to this same address, so that client appears to come
    // from Kitchen's host.
    auto kitchen = make("Kitchen", "kitchen-lid", 3, "AA:BB:CC:00:00:01", {socketAddress("127.0.0.2")});
    kitchen->m_authorization = 1;
    kitchen->setVolume(0.5f);
    auto broken = make("Broken", "broken-lid", 3, "AA:BB:CC:00:00:09", {socketAddress("127.0.0.9")});
    broken->fails = true;
    cabinet.speakers << make("Local", "local-lid", 1, "", {}) << kitchen
                     << make("Den", "den-lid", 3, "AA:BB:CC:00:00:02", {socketAddress("127.0.0.3")}) << broken
                     << make("Group", "group-lid", 2, "", {}) << make("Blue", "blue-lid", 4, "", {})
                     << make("Cast", "cast-lid", 5, "", {});
    metadata.title = QStringLiteral("Song A");
    selected.clear();
}

// The downcast relies on the cabinet holding nothing but TestSpeaker objects, though add() accepts
// any CWSpeaker. An unknown identifier gives null, which carryOut() checks before using the
// speaker.
std::shared_ptr<TestSpeaker> World::speaker(const QString &longIdentifier) const
{
    for (const auto &speaker : cabinet.speakers)
        if (speaker->longIdentifier() == longIdentifier)
            return std::static_pointer_cast<TestSpeaker>(speaker);
    return nullptr;
}

QString runPeerScript(const QString &script, const QStringList &arguments, const QString &cuePrefix,
                      const std::function<QString(const QString &)> &answer, int timeoutSeconds)
{
    QProcess process;
    QString output;
    // Output arrives in arbitrary pieces, so an unfinished line waits here for its rest. If "CUE
    // re" comes first and "set\n" later, the cue is answered once, as "reset".
    QByteArray pending;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        pending += process.readAllStandardOutput();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            output += line + '\n';
            if (line.startsWith(cuePrefix))
                process.write(answer(line.mid(cuePrefix.size())).toUtf8() + '\n');
        }
    });
    // The server under test lives in this process, so waiting must run an event loop; a blocking
    // wait on the client would leave its requests unanswered.
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutSeconds * 1000, &loop, &QEventLoop::quit);
    process.start("python3", QStringList{testenv::sourceDir() + "/apps/zizarid/src/remote/tests/peers/" + script} + arguments);
    loop.exec();
    // The loop ends either on exit or on the timeout, and only the process state tells which. A
    // client still running is killed and reaped, so its output can still be gathered for the
    // checks below.
    EXPECT_EQ(process.state(), QProcess::NotRunning) << "the client did not finish";
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    output += QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("FAIL")) << output.toStdString();
    return output;
}

QString runRemoteClient(const QStringList &arguments, const std::function<QString(const QStringList &)> &control,
                        int timeoutSeconds)
{
    const QString output = runPeerScript(
        QStringLiteral("dodovevazu_remote_client.py"), arguments, QStringLiteral("CTL "),
        [&control](const QString &command) {
            // The reply must be a single line, so simplified() folds any line breaks in the
            // refusal into spaces.
            const QString refusal = control(command.split(' '));
            return refusal.isEmpty() ? QStringLiteral("DONE") : "NOT " + refusal.simplified();
        },
        timeoutSeconds);
    // Catches a client that exits with success before reaching its end.
    EXPECT_TRUE(output.contains("END")) << output.toStdString();
    return output;
}

FrameClient::FrameClient(quint16 port, int major, int minor)
{
    // Non-blocking, because client and server share this thread's loop: a blocking call here would
    // stop the server from ever answering.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the usual result for a non-blocking connect. The send below is retried until
    // the connection is up and takes the whole greeting.
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        return;
    const QByteArray protocol = "com.rizudoza.protocol.dodovevazuremote\n";
    const QByteArray hello = protocol + QStringLiteral("majorversion=%1,minorversion=%2\n").arg(major).arg(minor).toLatin1();
    testenv::waitUntil([&] { return ::send(m_fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) == hello.size(); });
    // The two calls take two successive lines, the protocol name and then the version, so their
    // order matters. On a mismatch or a timeout the constructor returns early and isReady() stays
    // false.
    if (line() != protocol || !line().startsWith("majorversion="))
        return;
    ::send(m_fd, "OK\n", 3, MSG_NOSIGNAL);
    m_ready = line() == "OK\n";
}

FrameClient::~FrameClient()
{
    close();
}

void FrameClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Marks the socket as closed, so the destructor may follow an explicit close() without closing
    // a reused descriptor.
    m_fd = -1;
}

void FrameClient::send(const QList<QVariantMap> &messages)
{
    QByteArray frames;
    for (const QVariantMap &message : messages) {
        // Each frame is the body's length in bytes, a semicolon, then the body: the 7 bytes
        // {"a":1} go out as 7;{"a":1}.
        const QByteArray json = JSONSerialization::dataWithJSONObject(message);
        frames += QByteArray::number(json.size()) + ';' + json;
    }
    qsizetype sent = 0;
    // The socket may take only part of the data, so `sent` keeps the offset for the next try. A
    // full buffer (EAGAIN) waits; another error ends the loop.
    testenv::waitUntil([&] {
        const ssize_t n = ::send(m_fd, frames.constData() + sent, size_t(frames.size() - sent), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        return sent == frames.size() || (n < 0 && errno != EAGAIN);
    });
}

// Appends at most one chunk to the buffer. False covers a timeout, a closed connection and an
// error alike, so callers cannot tell these apart.
bool FrameClient::fill(std::chrono::milliseconds timeout)
{
    bool got = false;
    testenv::waitUntil([&] {
        char chunk[1 << 16];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            m_buffer.append(chunk, n);
            got = true;
        }
        return got || n == 0 || (n < 0 && errno != EAGAIN);
    }, timeout);
    return got;
}

// Returns the line with its newline, which the handshake comparisons count on. Bytes after it stay
// buffered for next(), as frames may arrive together with the last handshake line.
QByteArray FrameClient::line()
{
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) < 0)
        if (!fill(std::chrono::seconds(5)))
            return {};
    const QByteArray taken = m_buffer.left(end + 1);
    m_buffer.remove(0, end + 1);
    return taken;
}

QVariantMap FrameClient::next(std::chrono::milliseconds timeout)
{
    while (true) {
        const qsizetype separator = m_buffer.indexOf(';');
        if (separator >= 0) {
            const qsizetype length = m_buffer.left(separator).toLongLong();
            // With 7;{"a":1}12 buffered, the separator is at 1 and the length is 7, so 9 bytes are
            // needed and removed, leaving "12" as the start of the next frame. A partial frame
            // stays untouched until more arrives.
            if (m_buffer.size() >= separator + 1 + length) {
                const QVariant message = JSONSerialization::JSONObjectWithData(m_buffer.mid(separator + 1, length));
                m_buffer.remove(0, separator + 1 + length);
                return message.toMap();
            }
        }
        // The timeout applies to each wait for more bytes, not to the whole message.
        if (!fill(timeout))
            return {};
    }
}

QVariantMap FrameClient::replyTo(const QString &requestID, QList<QVariantMap> *before)
{
    while (true) {
        const QVariantMap message = next();
        // An empty message means that next() gave up, so it ends the search; callers should check
        // for it before reading the reply. Other messages are consumed on the way, and are lost
        // unless `before` collects them.
        if (message.isEmpty() || message.value("replyID").toString() == requestID)
            return message;
        if (before)
            *before << message;
    }
}

} // namespace dodovevazu_server_test
