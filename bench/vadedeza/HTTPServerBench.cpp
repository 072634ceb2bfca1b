// The HTTP server on its own thread's event loop, as an application runs it: 100 keep-alive
// clients each send a small GET and wait for its answer, round after round (requests per second,
// and the server thread's CPU time per request); and the cost of one 4 MiB body, through the
// parser in socket-sized reads and end to end over loopback.

#include "vadedeza/HWHTTPConnectionDelegate.h"
#include "vadedeza/HWServer.h"

#include "support/BenchLoopThread.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers each request with the size of its body in decimal digits, so a client can tell from the
// answer alone that the whole body arrived: a 4 MiB post comes back as "4194304".
class AnsweringEndpoint : public HWHTTPConnectionDelegate
{
public:
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override
    {
        sendHTTPMessage(HWHTTPMessage::OKResponseWithBody(QByteArray::number(message->body().size())));
        return true;
    }
};

// Owns the endpoint of every accepted connection. Nothing is taken out of the list, so an endpoint
// lives until the acceptor itself is destroyed, even if its client has closed.
class Acceptor : public HWServerDelegate
{
public:
    void serverDidAcceptConnectionWithSocketNativeHandle(HWServer *, int socketHandle) override
    {
        auto endpoint = std::make_unique<AnsweringEndpoint>();
        endpoint->openConnection(HWServerConnection::create(socketHandle));
        // Moving the unique_ptr leaves the endpoint at the same address, so opening it before it
        // is stored is fine, and so is the vector growing later.
        endpoints.push_back(std::move(endpoint));
    }
    std::vector<std::unique_ptr<AnsweringEndpoint>> endpoints;
};

// The server and its endpoints live on a thread of their own with its event loop.
class ServerThread
{
public:
    ServerThread()
    {
        // `run` blocks until the block is done, so the port and the thread handle are set before
        // the constructor returns and the bench's thread may read them without a lock.
        m_loop.run([this] {
            m_acceptor = std::make_unique<Acceptor>();
            m_server = std::make_unique<HWServer>();
            // Takes the first port from 41000 to 41999 on which the start answers zero (or null);
            // if none does, `m_port` stays 0.
            for (quint16 port = 41000; port < 42000; ++port) {
                if (!m_server->startServerOnPort(port, m_acceptor.get())) {
                    m_port = port;
                    break;
                }
            }
            // Taken inside the block, this is the loop thread's handle; outside it would be the
            // bench's own.
            m_threadHandle = pthread_self();
        });
    }
    ~ServerThread()
    {
        // Both are destroyed on the thread that made them, while its loop still runs. The server
        // goes first, because it was given a bare pointer to the acceptor.
        m_loop.run([this] {
            m_server.reset();
            m_acceptor.reset();
        });
    }
    quint16 port() const { return m_port; }
    /// CPU seconds the server thread has used.
    double cpuSeconds() const
    {
        // A thread's CPU clock can be read from another thread as long as that thread exists,
        // which `m_loop` ensures for the life of this object.
        clockid_t clock;
        pthread_getcpuclockid(m_threadHandle, &clock);
        timespec now{};
        clock_gettime(clock, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

private:
    // Declared first, so it is built before the members its thread fills in and destroyed after
    // them.
    BenchLoopThread m_loop;
    std::unique_ptr<Acceptor> m_acceptor;
    std::unique_ptr<HWServer> m_server;
    quint16 m_port = 0;
    pthread_t m_threadHandle{};
};

// Opens a blocking loopback connection that the caller must close. TCP_NODELAY keeps a small
// request from being held back while earlier data is unacknowledged.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Whether `received` holds one whole answer (header and the body its Content-Length gives).
bool isWholeAnswer(const QByteArray &received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const qsizetype field = received.indexOf("Content-Length: ");
    if (field < 0 || field > end)
        return false;
    // 16 is the length of "Content-Length: ", so the digits run from there to the carriage return.
    // With the header's end at 40 and a length of 7, the answer is whole at 40 + 4 + 7 = 51 bytes.
    const qsizetype length = received.mid(field + 16, received.indexOf('\r', field) - field - 16).toLongLong();
    return received.size() >= end + 4 + length;
}

// `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the bench; on an error the rest is left unsent.
void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (count <= 0)
            return;
        sent += count;
    }
}

void BM_KeepAliveSmallGets(benchmark::State &state)
{
    const int clients = int(state.range(0));
    ServerThread server;
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i)
        sockets.push_back(connectTo(server.port()));
    const QByteArray request = "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<QByteArray> received(sockets.size());
    std::vector<pollfd> waiting(sockets.size());
    char buffer[65536];
    const double cpuBefore = server.cpuSeconds();
    for (auto _ : state) {
        // Every client's request goes out before any answer is read, so one iteration is a round
        // with all clients outstanding at once.
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            received[i].clear();
            sendAll(sockets[i], request);
        }
        std::size_t answered = 0;
        while (answered < sockets.size()) {
            // Each pass packs the sockets still lacking an answer into the front of `waiting` and
            // polls only those. With 100 clients and 30 unfinished, `count` is 30 and `answered`
            // restarts at 70.
            std::size_t count = 0;
            for (std::size_t i = 0; i < sockets.size(); ++i)
                if (!isWholeAnswer(received[i]))
                    waiting[count++] = pollfd{sockets[i], POLLIN, 0};
            ::poll(waiting.data(), nfds_t(count), 10000);
            answered = sockets.size() - count;
            for (std::size_t w = 0; w < count; ++w) {
                if (!(waiting[w].revents & POLLIN))
                    continue;
                // The packed index is not the client's index, so the client is found again by its
                // descriptor.
                const auto at = std::find(sockets.begin(), sockets.end(), waiting[w].fd) - sockets.begin();
                const ssize_t read = ::recv(waiting[w].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (read > 0)
                    received[std::size_t(at)].append(buffer, read);
                if (isWholeAnswer(received[std::size_t(at)]))
                    ++answered;
            }
        }
    }
    // An iteration is one request per client: 50 rounds of 100 clients make 5000 requests.
    const double requests = double(state.iterations()) * double(clients);
    state.SetItemsProcessed(int64_t(requests));
    state.counters["server_cpu_us_per_request"] = (server.cpuSeconds() - cpuBefore) * 1e6 / requests;
    for (const int fd : sockets)
        ::close(fd);
}
BENCHMARK(BM_KeepAliveSmallGets)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseFourMebibyteBody(benchmark::State &state)
{
    const QByteArray body(4 * 1024 * 1024, 'b');
    const QByteArray message = "POST /big HTTP/1.1\r\nHost: bench\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (auto _ : state) {
        // A fresh parser for each message. The body alone fills 64 reads of 64 KiB, and the header
        // in front pushes the tail into a 65th.
        HWHTTPParser parser;
        // As the connection reads: at most 64 KiB at a time.
        for (qsizetype at = 0; at < message.size(); at += 65536)
            parser.appendBytes(message.constData() + at, std::min<qsizetype>(65536, message.size() - at));
        benchmark::DoNotOptimize(parser.message()->body().size());
        if (parser.parserStatus() != HWHTTPParserStatusComplete)
            state.SkipWithError("not parsed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * message.size());
}
BENCHMARK(BM_ParseFourMebibyteBody)->Unit(benchmark::kMillisecond);

void BM_ServeFourMebibyteBody(benchmark::State &state)
{
    ServerThread server;
    const int fd = connectTo(server.port());
    const QByteArray body(4 * 1024 * 1024, 'b');
    const QByteArray request = "POST /big HTTP/1.1\r\nHost: bench\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    char buffer[65536];
    const double cpuBefore = server.cpuSeconds();
    for (auto _ : state) {
        // The whole request is written before anything is read; the answer is only a short header
        // and seven digits.
        sendAll(fd, request);
        QByteArray received;
        while (!isWholeAnswer(received)) {
            const ssize_t read = ::recv(fd, buffer, sizeof buffer, 0);
            // A closed or failed connection leaves the answer incomplete, which the check below
            // reports as an error.
            if (read <= 0)
                break;
            received.append(buffer, read);
        }
        if (!received.endsWith("4194304"))
            state.SkipWithError("wrong answer");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * request.size());
    state.counters["server_cpu_ms_per_body"] = (server.cpuSeconds() - cpuBefore) * 1e3 / double(state.iterations());
    ::close(fd);
}
BENCHMARK(BM_ServeFourMebibyteBody)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
