#pragma once
// What the tests of the receiver's DACP senders share: socket addresses, a DACP-ID of the test's
// own, a listener that records what clients send, and a DACP publication of another host.

#include "TestEnv.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace dacptest {

inline QByteArray ipv4Address(const char *text, quint16 port = 0)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
}

/// A DACP-ID of the test's own, so that no other test's publication answers.
inline QString uniqueDACPID()
{
    return QStringLiteral("%1").arg(quint64(::getpid()) * 7919 + quint64(QDateTime::currentMSecsSinceEpoch() % 100000),
                                    16, 16, QLatin1Char('0')).toUpper();
}

/// A TCP listener on one loopback address that keeps what each client sends.
class RecordingListener
{
public:
    explicit RecordingListener(const char *address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const QByteArray bound = ipv4Address(address);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr *>(bound.constData()), socklen_t(bound.size())), 0);
        EXPECT_EQ(::listen(m_fd, 8), 0);
        sockaddr_in name{};
        socklen_t length = sizeof name;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&name), &length);
        m_port = ntohs(name.sin_port);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0)
                m_clients.push_back(client);
        });
    }
    ~RecordingListener()
    {
        m_notifier.reset();
        for (int client : m_clients)
            ::close(client);
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    size_t clientCount() const { return m_clients.size(); }
    /// Sends bytes to every client.
    void answer(const QByteArray &bytes)
    {
        for (int client : m_clients)
            EXPECT_EQ(::send(client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    /// Forgets what was received so far.
    void clearReceived()
    {
        received();
        m_received.clear();
    }
    QByteArray received()
    {
        for (int client : m_clients) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                m_received.append(buffer, n);
        }
        return m_received;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<int> m_clients;
    QByteArray m_received;
};

/// A service under a DACP name with an address record of its own host, as a second machine would
/// publish it: both through avahi-publish, for as long as the object lives.
class OtherHostPublication
{
public:
    OtherHostPublication(const QString &host, const QString &address, const QString &name, quint16 port)
    {
        m_address.start("avahi-publish", {"-a", "-R", host, address});
        m_service.start("avahi-publish", {"-s", "-H", host, name, "_dacp._tcp", QString::number(port)});
    }
    ~OtherHostPublication()
    {
        testenv::stopProcess(m_service);
        testenv::stopProcess(m_address);
    }

private:
    QProcess m_address;
    QProcess m_service;
};

} // namespace dacptest
