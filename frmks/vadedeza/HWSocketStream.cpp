// The non-blocking socket under a connection's streams, watched with QSocketNotifier.
#include "vadedeza/HWSocketStream.h"

#include "vadedeza/HWError.h"

#include "foundation/RunLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

/// Deletes `object` once its thread's events get to it (it may be the one whose signal is being
/// handled). While the application is being torn down no event runs again, and the teardown
/// destroys the events still queued under its queue's lock: a socket that the last of them held
/// would then post into that queue and wait for the lock forever. So then it goes at once.
void dispose(QObject *object)
{
    if (!object)
        return;
    if ((!QCoreApplication::instance() || QCoreApplication::closingDown()) && object->thread() == QThread::currentThread())
        delete object;
    else
        object->deleteLater();
}

void deleteNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    notifier->setEnabled(false);
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    dispose(std::exchange(notifier, nullptr));
}

} // namespace

HWSocket::HWSocket(Origin origin, QString host, quint16 port)
    : m_origin(origin), m_host(std::move(host)), m_port(port), m_context(new QObject)
{
}

std::shared_ptr<HWSocket> HWSocket::socketToHost(const QString &host, quint16 port)
{
    return std::shared_ptr<HWSocket>(new HWSocket(Origin::Host, host, port));
}

std::shared_ptr<HWSocket> HWSocket::socketToAddresses(const QString &host, quint16 port,
                                                      const QList<QByteArray> &addresses)
{
    std::shared_ptr<HWSocket> socket(new HWSocket(Origin::Addresses, host, port));
    socket->m_addresses = addresses;
    return socket;
}

std::shared_ptr<HWSocket> HWSocket::socketWithNativeHandle(int handle)
{
    std::shared_ptr<HWSocket> socket(new HWSocket(Origin::Accepted, {}, 0));
    socket->m_fd = handle;
    socket->m_ownsDescriptor = false;
    // The peer's numeric address stands for its name: an accepted socket was asked by nobody.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(handle, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            socket->m_port = ntohs(in->sin_port);
        } else if (address.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
            // An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d: name it by its IPv4 address.
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
                ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            else
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            socket->m_port = ntohs(in6->sin6_port);
        }
        socket->m_host = QString::fromLatin1(text);
    }
    return socket;
}

HWSocket::~HWSocket()
{
    deleteNotifier(m_readNotifier);
    deleteNotifier(m_writeNotifier);
    if (m_ownsDescriptor && m_fd >= 0)
        ::close(m_fd);
    dispose(m_context);
}

QString HWSocket::remoteHostName() const
{
    return m_host;
}

quint16 HWSocket::remotePort() const
{
    return m_port;
}

bool HWSocket::openRead()
{
    if (m_readOpen || m_readClosed)
        return false;
    m_readOpen = true;
    if (m_writeOpen)
        start();
    return true;
}

bool HWSocket::openWrite()
{
    if (m_writeOpen || m_writeClosed)
        return false;
    m_writeOpen = true;
    if (m_readOpen)
        start();
    return true;
}

void HWSocket::post(void (HWSocket::*member)())
{
    QTimer::singleShot(0, m_context, guarded([member](HWSocket &self) { (self.*member)(); }));
}

void HWSocket::deliverRead(HWStreamEventType event)
{
    if (!m_readClosed && m_readObserver)
        m_readObserver(event);
}

void HWSocket::deliverWrite(HWStreamEventType event)
{
    if (!m_writeClosed && m_writeObserver)
        m_writeObserver(event);
}

void HWSocket::start()
{
    switch (m_origin) {
    case Origin::Accepted:
        post(&HWSocket::becameConnected);
        return;
    case Origin::Addresses:
        post(&HWSocket::connectToNextAddress);
        return;
    case Origin::Host: {
        // A name lookup may block for seconds: it runs on a thread of its own and answers here.
        const RunLoop runLoop = RunLoop::current();
        std::thread([runLoop, weak = weak_from_this(), host = m_host.toUtf8(), port = m_port] {
            QList<QByteArray> addresses;
            int failure = EHOSTUNREACH;
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *found = nullptr;
            const int status = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found);
            if (status == 0) {
                for (const addrinfo *entry = found; entry; entry = entry->ai_next)
                    addresses.append(QByteArray(reinterpret_cast<const char *>(entry->ai_addr), qsizetype(entry->ai_addrlen)));
                ::freeaddrinfo(found);
            }
            const QString description = status == 0 ? QString() : QString::fromLocal8Bit(::gai_strerror(status));
            runLoop.performAfterDelay(0, weak, std::function<void(HWSocket &)>(
                [addresses, failure, description](HWSocket &self) {
                    if (addresses.isEmpty()) {
                        self.connectFailed(Error::posix(failure, description));
                        return;
                    }
                    self.m_addresses = addresses;
                    self.connectToNextAddress();
                }));
        }).detach();
        return;
    }
    }
}

void HWSocket::connectToNextAddress()
{
    int lastError = EHOSTUNREACH;
    while (m_nextAddress < m_addresses.size()) {
        const QByteArray address = m_addresses.at(m_nextAddress++);
        if (address.size() < qsizetype(sizeof(sa_family_t)))
            continue;
        const auto *socketAddress = reinterpret_cast<const sockaddr *>(address.constData());
        const int fd = ::socket(socketAddress->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, socketAddress, socklen_t(address.size())) == 0) {
            m_fd = fd;
            becameConnected();
            return;
        }
        if (errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        m_fd = fd;
        // Writable means the connection attempt ended, one way or the other.
        m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, m_context,
                         guarded([](HWSocket &self) { self.connectFinished(); }));
        return;
    }
    connectFailed(Error::posix(lastError));
}

void HWSocket::connectFinished()
{
    deleteNotifier(m_writeNotifier);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        becameConnected();
        return;
    }
    ::close(m_fd);
    m_fd = -1;
    if (m_nextAddress < m_addresses.size())
        connectToNextAddress();
    else
        connectFailed(Error::posix(error));
}

void HWSocket::connectFailed(const Error &error)
{
    const std::shared_ptr<HWSocket> keep = shared_from_this();
    m_readError = error;
    m_writeError = error;
    deliverRead(HWStreamEventErrorOccurred);
    deliverWrite(HWStreamEventErrorOccurred);
}

void HWSocket::becameConnected()
{
    m_connected = true;
    if (m_origin == Origin::Accepted) {
        // Accepted sockets come from a listener in blocking mode.
        const int flags = ::fcntl(m_fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    } else {
        // Requests and answers are small and wait for each other: no Nagle delay.
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (!m_readClosed) {
        m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
        QObject::connect(m_readNotifier, &QSocketNotifier::activated, m_context,
                         guarded([](HWSocket &self) { self.deliverRead(HWStreamEventHasBytesAvailable); }));
    }
    if (!m_writeClosed) {
        m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write);
        m_writeNotifier->setEnabled(false);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, m_context,
                         guarded([](HWSocket &self) { self.deliverWrite(HWStreamEventCanAcceptBytes); }));
    }
    // A fresh write side may always take bytes: it is watched until the first report.
    m_writeWatching = true;
    // The observers may release the socket's owner: keep the socket until both have heard.
    const std::shared_ptr<HWSocket> keep = shared_from_this();
    deliverRead(HWStreamEventOpenCompleted);
    deliverWrite(HWStreamEventOpenCompleted);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(m_writeWatching);
}

void HWSocket::setWriteWatching(bool watching)
{
    m_writeWatching = watching;
    if (m_writeNotifier && m_connected)
        m_writeNotifier->setEnabled(watching && !m_writeClosed);
}

qint64 HWSocket::read(char *buffer, qint64 capacity)
{
    if (m_fd < 0 || m_readClosed) {
        m_readError = Error::posix(EBADF);
        return -1;
    }
    for (;;) {
        const ssize_t count = ::recv(m_fd, buffer, size_t(capacity), 0);
        if (count > 0)
            return count;
        if (count == 0) {
            // The end stays the end: stop waking up for it.
            if (m_readNotifier)
                m_readNotifier->setEnabled(false);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -2;
        m_readError = Error::posix(errno);
        if (m_readNotifier)
            m_readNotifier->setEnabled(false);
        return -1;
    }
}

qint64 HWSocket::write(const char *bytes, qint64 length)
{
    if (m_fd < 0 || m_writeClosed) {
        m_writeError = Error::posix(EBADF);
        return -1;
    }
    for (;;) {
        const ssize_t count = ::send(m_fd, bytes, size_t(length), MSG_NOSIGNAL);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        m_writeError = Error::posix(errno);
        return -1;
    }
}

void HWSocket::closeRead()
{
    closeDirection(m_readClosed, m_readNotifier, SHUT_RD);
}

void HWSocket::closeWrite()
{
    closeDirection(m_writeClosed, m_writeNotifier, SHUT_WR);
}

void HWSocket::closeDirection(bool &closed, QSocketNotifier *&notifier, int how)
{
    if (closed)
        return;
    closed = true;
    deleteNotifier(notifier);
    if (m_fd >= 0 && m_connected)
        ::shutdown(m_fd, how);
    releaseIfClosed();
}

void HWSocket::releaseIfClosed()
{
    if (!m_readClosed || !m_writeClosed || !m_ownsDescriptor || m_fd < 0)
        return;
    // Unread bytes at close make the kernel reset the connection, which can destroy an answer
    // the peer has not read yet: take what is there first.
    char scratch[4096];
    for (int rounds = 0; rounds < 256 && ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++rounds) {
    }
    ::close(m_fd);
    m_fd = -1;
}
