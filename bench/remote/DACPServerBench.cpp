// The DACP server on its own thread's event loop, with nothing else to do: one receiver sends
// 1,000 commands on one kept-open connection, each after the answer to the one before, as a
// receiver's buttons do. Reports the median and the 99th percentile of the time from sending a
// request to having its whole answer. A second case asks as a receiver's status poll does, a
// connection a request, closed by the client once the answer is in, with the server asleep
// between requests, and reports what each request cost the server's thread: CPU time (its own and
// the kernel's on its behalf) and wake-ups.

#include "foundation/NotificationCenter.h"
#include "remote/CWDACPServer.h"

#include "support/BenchLoopThread.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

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
            pthread_getcpuclockid(pthread_self(), &m_clock);
            m_tid = ::gettid();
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
    /// The server thread's CPU time so far, in microseconds.
    double cpuMicroseconds() const
    {
        timespec now{};
        clock_gettime(m_clock, &now);
        return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
    }
    /// How often the server thread has gone to sleep and been woken so far.
    long wakeUps() const
    {
        std::ifstream status("/proc/self/task/" + std::to_string(m_tid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        return 0;
    }

private:
    BenchLoopThread m_loop;
    std::shared_ptr<CWDACPServer> m_server;
    quint16 m_port = 0;
    std::atomic<int> m_commands{0};
    clockid_t m_clock = CLOCK_THREAD_CPUTIME_ID;
    pid_t m_tid = 0;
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

/// Sends `request` on `fd` and reads until the answer's header block has ended (the server's
/// answers have no body); what went wrong, or nothing.
const char *askAndReadAnswer(int fd, const QByteArray &request)
{
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return "send failed";
    char buffer[4096];
    QByteArray received;
    while (!received.endsWith("\r\n\r\n")) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "the server closed the connection before answering";
        received.append(buffer, n);
    }
    return nullptr;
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
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (const char *failure = askAndReadAnswer(fd, request)) {
                ::close(fd);
                state.SkipWithError(failure);
                return;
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

void BM_ConnectionPerDACPRequest(benchmark::State &state)
{
    constexpr int kRequests = 500;
    ServerThread server;
    if (server.port() == 0) {
        state.SkipWithError("the DACP server did not start");
        return;
    }
    const QByteArray request = "GET /ctrl-int/1/getproperty?properties=dmcp.volume HTTP/1.1\r\nHost: bench\r\n"
                               "Active-Remote: 1986535575\r\n\r\n";
    int64_t requests = 0;
    double cpu = 0;
    long wakeUps = 0;
    for (auto _ : state) {
        const double cpuBefore = server.cpuMicroseconds();
        const long wakeUpsBefore = server.wakeUps();
        for (int i = 0; i < kRequests; ++i) {
            const int fd = connectTo(server.port());
            const char *failure = fd < 0 ? "connect failed" : askAndReadAnswer(fd, request);
            if (fd >= 0)
                ::close(fd);
            if (failure) {
                state.SkipWithError(failure);
                return;
            }
            // A receiver polls once a second: the server goes back to sleep between requests.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The server's side of the last close, then the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cpu += server.cpuMicroseconds() - cpuBefore;
        wakeUps += server.wakeUps() - wakeUpsBefore;
        requests += kRequests;
    }
    state.counters["server_cpu_us_per_request"] = cpu / double(requests);
    state.counters["server_wakeups_per_request"] = double(wakeUps) / double(requests);
    state.counters["commands"] = server.commands();
    state.SetItemsProcessed(requests);
}
BENCHMARK(BM_ConnectionPerDACPRequest)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
