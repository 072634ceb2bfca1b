/*
 * Plays the sender's end of the connection on real sockets, driven by Qt socket notifiers, so
 * nothing moves unless the event loop runs. A listener's notifier calls accept, which registers
 * the client and sends the introduction. From then on read takes that client through introduction,
 * acknowledgement and length-prefixed frames, and handle records each request and answers it from
 * the scripted maps. A script therefore has to be in place before its request is read. Frames go
 * out only to clients whose handshake is complete.
 */
#include "FakeRemoteSender.h"

#include "TestEnv.h"

#include "dorovirivev/CWRConnectionDelegate.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/JSONSerialization.h"

#include <QSocketNotifier>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace remotetest {

namespace {

// Used both to announce this side's version and to build the text that read compares byte for
// byte, so a minor of 2 must end in exactly "majorversion=1,minorversion=2" and a newline.
QByteArray introduction(int minor)
{
    return CWRProtocolLine + "majorversion=1,minorversion=" + QByteArray::number(minor) + '\n';
}

// The family comes from the address bytes themselves, so IPv4 and IPv6 share this path. The caller
// owns the descriptor.
int boundSocket(const QByteArray &address)
{
    const auto *generic = reinterpret_cast<const sockaddr *>(address.constData());
    const int fd = ::socket(generic->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (generic->sa_family == AF_INET6) {
        const int on = 1; // the IPv4 listener may share the number
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    EXPECT_EQ(::bind(fd, generic, socklen_t(address.size())), 0) << std::strerror(errno);
    return fd;
}

// Asks the kernel for the bound port, which is how a requested port of 0 becomes the number
// clients can connect to.
quint16 portOf(int fd)
{
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length);
    return name.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&name)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in *>(&name)->sin_port);
}

} // namespace

// The result is the raw sockaddr structure, so its size() can be passed as the socket length. A
// colon in the text selects IPv6.
QByteArray socketAddress(const QString &ip, quint16 port)
{
    if (ip.contains(':')) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.toLatin1().constData(), &address.sin6_addr);
        return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.toLatin1().constData(), &address.sin_addr);
    return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
}

struct FakeRemoteSender::Listener
{
    int fd = -1;
    QString ip;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Listener()
    {
        // The notifier has to go before the descriptor is closed. Members are destroyed only after
        // this body, so without the reset it would still be watching a closed number, which the
        // kernel may reuse.
        notifier.reset();
        ::close(fd);
    }
};

struct FakeRemoteSender::Client
{
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray buffer;
    // Moves forward only. A Closed client stays in m_clients until closeClients or the destructor,
    // and no more frames are sent to it.
    enum { Introduction, Acknowledgement, Frames, Closed } state = Introduction;
    ~Client()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

FakeRemoteSender::FakeRemoteSender() = default;

FakeRemoteSender::~FakeRemoteSender()
{
    m_clients.clear();
    m_listeners.clear();
    // These are plain descriptors with no owning object, so they are closed by hand.
    for (int fd : m_fillers)
        ::close(fd);
}

QByteArray FakeRemoteSender::listen(const QString &ip, quint16 port)
{
    auto listener = std::make_unique<Listener>();
    listener->fd = boundSocket(socketAddress(ip, port));
    listener->ip = ip;
    EXPECT_EQ(::listen(listener->fd, 16), 0);
    listener->notifier = std::make_unique<QSocketNotifier>(listener->fd, QSocketNotifier::Read);
    // The listener lives on the heap and owns the notifier that calls the lambda, so this pointer
    // survives growth of the vector and cannot outlive its target.
    Listener *raw = listener.get();
    QObject::connect(listener->notifier.get(), &QSocketNotifier::activated, [this, raw] { accept(*raw); });
    const QByteArray address = socketAddress(ip, portOf(listener->fd));
    m_listeners.push_back(std::move(listener));
    return address;
}

// Binding to port 0 picks a free number. The socket never listens and is closed again, so a
// connection to that number is refused.
QByteArray FakeRemoteSender::refusingAddress(const QString &ip)
{
    const int fd = boundSocket(socketAddress(ip, 0));
    const quint16 port = portOf(fd);
    ::close(fd);
    return socketAddress(ip, port);
}

QByteArray FakeRemoteSender::hangingAddress(const QString &ip)
{
    const int fd = boundSocket(socketAddress(ip, 0));
    EXPECT_EQ(::listen(fd, 0), 0);
    const QByteArray address = socketAddress(ip, portOf(fd));
    // The listener is kept open with the fillers, since closing it would turn the hang into a
    // refusal. It has no notifier, so nothing is ever accepted from its queue.
    m_fillers.push_back(fd);
    // Fill the queue: the kernel drops the handshakes of every connection after the ones that fit,
    // so the next attempt waits for an answer that does not come.
    for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(reinterpret_cast<const sockaddr *>(address.constData())->sa_family,
                                    SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<const sockaddr *>(address.constData()), socklen_t(address.size()));
        m_fillers.push_back(filler);
    }
    // The condition is never true, so this waits the full 100 ms while the non-blocking connects
    // fill the queue.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    return address;
}

void FakeRemoteSender::accept(Listener &listener)
{
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    acceptedOn << listener.ip;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    Client *raw = client.get();
    QObject::connect(client->notifier.get(), &QSocketNotifier::activated, [this, raw] { read(*raw); });
    m_clients.push_back(std::move(client));
    // The sender speaks first, as the client does: both introductions cross.
    const QByteArray hello = introduction(minorVersion);
    ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
}

void FakeRemoteSender::read(Client &client)
{
    char bytes[65536];
    const ssize_t n = ::recv(client.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) {
        // Zero means the peer closed. EAGAIN and EINTR leave the client as it is for the next
        // activation. On a real end the notifier is switched off, because an ended stream stays
        // readable and would fire again and again.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            client.notifier->setEnabled(false);
            client.state = Client::Closed;
        }
        return;
    }
    client.buffer.append(bytes, n);
    // TCP keeps no message boundaries, so one read may hold part of a stage or several. The loop
    // consumes every complete one and returns when bytes are missing, leaving the rest in the
    // buffer.
    for (;;) {
        if (client.state == Client::Introduction) {
            const QByteArray expected = introduction(clientMinorVersion);
            if (client.buffer.size() < expected.size())
                return;
            if (client.buffer.left(expected.size()) != expected) {
                // Another version, or another test's browser that found this sender on the
                // shared daemon: not this test's client, and a sender ends such a connection. A
                // client of the test's own that does not speak as expected never gets its "OK",
                // so the test waiting for it fails.
                client.notifier->setEnabled(false);
                client.state = Client::Closed;
                ::shutdown(client.fd, SHUT_RDWR);
                return;
            }
            client.buffer.remove(0, expected.size());
            ::send(client.fd, "OK\n", 3, MSG_NOSIGNAL);
            client.state = Client::Acknowledgement;
        } else if (client.state == Client::Acknowledgement) {
            if (client.buffer.size() < 3)
                return;
            EXPECT_EQ(client.buffer.left(3), "OK\n");
            client.buffer.remove(0, 3);
            client.state = Client::Frames;
        } else if (client.state == Client::Frames) {
            const qsizetype semicolon = client.buffer.indexOf(';');
            if (semicolon < 0)
                return;
            // For "12;" followed by 12 bytes, the semicolon is at 2, the frame is complete at 15
            // bytes, and the body starts at 3.
            const qsizetype length = client.buffer.left(semicolon).toLongLong();
            if (client.buffer.size() < semicolon + 1 + length)
                return;
            const QByteArray body = client.buffer.mid(semicolon + 1, length);
            client.buffer.remove(0, semicolon + 1 + length);
            handle(client, body);
        } else {
            return;
        }
    }
}

void FakeRemoteSender::handle(Client &client, const QByteArray &body)
{
    const QVariantMap message = JSONSerialization::JSONObjectWithData(body).toMap();
    if (!message.contains(SVDodovevazuRequestName))
        return; // a reply of the client's
    Request request{message.value(SVDodovevazuRequestName).toString(), message.value(SVDodovevazuData), std::nullopt};
    if (message.contains(SVDodovevazuRequestID))
        request.id = message.value(SVDodovevazuRequestID).toString();
    // Recorded before any answer is chosen, so a test can find a held request here and pass it to
    // reply. Held wins over an error code, and an error code over reply data.
    requests.push_back(request);
    if (!request.id || held.contains(request.name))
        return;
    if (errorCodes.contains(request.name)) {
        send(client, {{SVDodovevazuReplyID, *request.id}, {SVDodovevazuErrorCode, errorCodes.value(request.name)}});
        return;
    }
    // With nothing scripted, the answer carries the id alone.
    QVariantMap reply{{SVDodovevazuReplyID, *request.id}};
    if (replies.contains(request.name))
        reply.insert(SVDodovevazuData, replies.value(request.name));
    send(client, reply);
}

void FakeRemoteSender::reply(const Request &request, const QVariant &data)
{
    // A Request does not remember its client, so the answer goes to every client past the
    // handshake.
    for (const auto &client : m_clients) {
        if (client->state == Client::Frames)
            send(*client, {{SVDodovevazuReplyID, request.id.value_or(QString())}, {SVDodovevazuData, data}});
    }
}

void FakeRemoteSender::send(Client &client, const QVariantMap &message)
{
    const QByteArray body = JSONSerialization::dataWithJSONObject(message);
    // The length counts bytes of the encoded body: {"a":1} goes out as 7;{"a":1}.
    const QByteArray frame = QByteArray::number(body.size()) + ';' + body;
    EXPECT_EQ(::send(client.fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL), frame.size());
}

void FakeRemoteSender::notifyAll(const QString &request, const QVariant &data)
{
    for (const auto &client : m_clients) {
        // A client still in its handshake is skipped, as a frame would arrive in the middle of it.
        if (client->state == Client::Frames)
            send(*client, {{SVDodovevazuRequestName, request}, {SVDodovevazuData, data}});
    }
}

QStringList FakeRemoteSender::requestNames() const
{
    QStringList names;
    for (const Request &request : requests)
        names << request.name;
    return names;
}

int FakeRemoteSender::connectedClients() const
{
    int count = 0;
    // A client that has left is counted until read sees the end of its stream.
    for (const auto &client : m_clients)
        count += client->state == Client::Frames ? 1 : 0;
    return count;
}

void FakeRemoteSender::closeClients()
{
    // Destroying the clients closes their sockets. The listeners stay, so a client can connect
    // again. This must not run from inside read, which still uses its client.
    m_clients.clear();
}

} // namespace remotetest
