#pragma once
// A remote-control client on a blocking socket for the benchmarks, and a way to run it on a thread
// of its own while the main loop (where the server runs) turns.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dodovevazu_bench {

/// The benchmark's graphical application (offscreen, with settings in a folder of its own), made
/// on first use: the server encodes icons with it.
inline QGuiApplication &offscreenApplication()
{
    static int argc = 1;
    static char name[] = "bench_remote";
    static char *argv[] = {name, nullptr};
    static QTemporaryDir home;
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        new QGuiApplication(argc, argv);
    }
    return *qobject_cast<QGuiApplication *>(QCoreApplication::instance());
}

inline const QByteArray kProtocol = "com.rizudoza.protocol.dodovevazuremote\n";

/// A client on a blocking socket: the handshake, then one request after the other.
class Client
{
public:
    /// With `handshake` false it only connects; `send` then writes what the benchmark wants.
    /// With `receiveBuffer` its receive buffer is that small (set before it connects).
    explicit Client(quint16 port, bool handshake = true, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        m_connected = true;
        if (!handshake)
            return;
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sendAll(kProtocol + "majorversion=1,minorversion=4\n");
        if (line() != kProtocol || !line().startsWith("majorversion="))
            return;
        sendAll("OK\n");
        m_ready = line() == "OK\n";
    }
    ~Client() { ::close(m_fd); }
    bool isReady() const { return m_ready; }
    bool isConnected() const { return m_connected; }
    /// Writes all of `data`; false once the server has closed the connection.
    bool send(const QByteArray &data) { return sendAll(data); }

    /// Sends a request and answers the body of its reply; empty when the connection ended.
    QByteArray request(const QByteArray &json)
    {
        sendAll(QByteArray::number(json.size()) + ';' + json);
        while (true) {
            qsizetype separator;
            while ((separator = m_buffer.indexOf(';')) < 0)
                if (!fill())
                    return {};
            const qsizetype length = m_buffer.left(separator).toLongLong();
            while (m_buffer.size() < separator + 1 + length)
                if (!fill())
                    return {};
            const QByteArray body = m_buffer.mid(separator + 1, length);
            m_buffer.remove(0, separator + 1 + length);
            if (body.contains("\"replyID\""))
                return body;
        }
    }

private:
    bool sendAll(const QByteArray &data)
    {
        for (qsizetype sent = 0; sent < data.size();) {
            const ssize_t n = ::send(m_fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    bool fill()
    {
        char chunk[1 << 16];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, n);
        return true;
    }
    QByteArray line()
    {
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) < 0)
            if (!fill())
                return {};
        const QByteArray taken = m_buffer.left(end + 1);
        m_buffer.remove(0, end + 1);
        return taken;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_ready = false;
    QByteArray m_buffer;
};

/// Runs `work` on a thread of its own while the main loop runs; answers the longest late tick of
/// a 1 ms timer meanwhile: how long the loop stayed blocked, in milliseconds.
inline double blockedWhile(const std::function<void()> &work)
{
    double blocked = 0;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        blocked = std::max(blocked, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    tick.start();
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return blocked;
}

} // namespace dodovevazu_bench
