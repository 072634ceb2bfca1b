// The DACP server on its own thread's event loop, with nothing else to do: one receiver sends
// 1,000 commands on one kept-open connection, each after the answer to the one before, as a
// receiver's buttons do. Reports the median and the 99th percentile of the time from sending a
// request to having its whole answer.

#include "foundation/NotificationCenter.h"
#include "remote/CWDACPServer.h"

#include "support/BenchLoopThread.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class ServerThread
{
public:
    ServerThread()
    {
        m_loop.run([this] {
            m_server = std::make_shared<CWDACPServer>(QStringLiteral("0123456789ABCDEF"));
            if (!m_server->startDACPServer())
                m_port = m_server->port();
            // The unit's part: every command is heard.
            NotificationCenter::defaultCenter().addObserver(this, CWDACPDidReceiveControlRequestNotification, m_server.get(),
                                                            [this](const Notification &) { ++m_commands; });
        });
    }
    ~ServerThread()
    {
        m_loop.run([this] {
            NotificationCenter::defaultCenter().removeObserver(this);
            m_server.reset();
        });
    }
    quint16 port() const { return m_port; }
    int commands() const { return m_commands; }

private:
    BenchLoopThread m_loop;
    std::shared_ptr<CWDACPServer> m_server;
    quint16 m_port = 0;
    std::atomic<int> m_commands{0};
};

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void BM_KeepAliveDACPRequests(benchmark::State &state)
{
    constexpr int kRequests = 1000;
    ServerThread server;
    if (server.port() == 0) {
        state.SkipWithError("the DACP server did not start");
        return;
    }
    const int fd = connectTo(server.port());
    const QByteArray request = "GET /ctrl-int/1/nextitem HTTP/1.1\r\nHost: bench\r\nActive-Remote: 1986535575\r\n"
                               "DACP-ID: 14413BE4996FEA4D\r\n\r\n";
    std::vector<double> latencies;
    latencies.reserve(size_t(kRequests) * 16);
    char buffer[4096];
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
                state.SkipWithError("send failed");
                return;
            }
            QByteArray received;
            // The answer has no body: it ends with its header block.
            while (!received.endsWith("\r\n\r\n")) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    state.SkipWithError("the server closed the connection");
                    return;
                }
                received.append(buffer, n);
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    ::close(fd);
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["max_us"] = latencies.back();
    state.counters["commands"] = server.commands();
    state.SetItemsProcessed(int64_t(latencies.size()));
}
BENCHMARK(BM_KeepAliveDACPRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
