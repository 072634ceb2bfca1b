// Reading a large RTSP reply on the command thread: a receiver on loopback answers each request
// with a body of the size given, written in small segments as a slow network delivers it. The
// time is the whole request, from the write to the parsed reply; it should grow with the body,
// not with its square. How the kernel joins the segments before a read varies, so the reply
// reader is also fed the segments one by one, as a read that gets one segment at a time would.

#include "NetworkTestSupport.h"

#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPReplyReader.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "foundation/UserDefaults.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <atomic>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kSegment = 1400; // about one Ethernet frame's payload

/// Answers every request on one connection with 200 and a body of `bodyLength` bytes.
class LargeReplyReceiver
{
public:
    explicit LargeReplyReceiver(qsizetype bodyLength) : m_body(bodyLength, 'x')
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_address = enginetest::loopbackAddress(enginetest::bindToLoopback(m_listen));
        ::listen(m_listen, 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~LargeReplyReceiver()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }

    const QByteArray &address() const { return m_address; }

private:
    void serve()
    {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        // Each segment goes out as it is written, as from a receiver that sends as it reads.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        QByteArray pending;
        char chunk[4096];
        while (!m_stop) {
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                pending.append(chunk, n);
                continue;
            }
            const QByteArray head = pending.left(headEnd);
            pending.remove(0, headEnd + 4); // the benchmark's requests have no body
            const qsizetype cseqAt = head.indexOf("CSeq: ");
            const QByteArray cseq = head.mid(cseqAt + 6, head.indexOf("\r\n", cseqAt) - cseqAt - 6);
            const QByteArray reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Type: application/octet-stream\r\n"
                                     + "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body;
            for (qsizetype sent = 0; sent < reply.size();) {
                const ssize_t n = ::send(client, reply.constData() + sent, std::min<size_t>(kSegment, reply.size() - sent),
                                         MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        ::close(client);
    }

    QByteArray m_body;
    QByteArray m_address;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_SessionReadsLargeReply(benchmark::State &state)
{
    const qsizetype bodyLength = state.range(0);
    // The connection reads a debugging default at its creation.
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("bench_engine"));
    LargeReplyReceiver receiver(bodyLength);
    CWRemoteSpeakerPersonality personality;
    CWRTSPConnection connection(&personality, {}, {}, {}, {}, 0, QStringLiteral("Bench"));
    connection.setAddress(receiver.address());
    if (connection.connect()) {
        state.SkipWithError("no connection to the loopback receiver");
        return;
    }
    for (auto _ : state) {
        CWRTSPRequest request = CWRTSPRequest::request();
        request.setMethod(QStringLiteral("GET_PARAMETER"));
        request.setRequestURI(QStringLiteral("*"));
        std::optional<CWRTSPResponse> response;
        if (const ErrorOr error = connection._basicSendRequest(request, &response)) {
            state.SkipWithError(qPrintable(error->localizedDescription()));
            break;
        }
        if (!response->body() || response->body()->size() != bodyLength) {
            state.SkipWithError("the body did not arrive whole");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    connection.close();
    state.SetBytesProcessed(state.iterations() * bodyLength);
}
BENCHMARK(BM_SessionReadsLargeReply)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_ReaderTakesReplyInSegments(benchmark::State &state)
{
    const qsizetype bodyLength = state.range(0);
    const QByteArray reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + QByteArray::number(bodyLength) + "\r\n\r\n"
                             + QByteArray(bodyLength, 'x');
    CWRTSPReplyReader reader(CWRTSPConnection::kMaximumReplyHeadLength, CWRTSPConnection::kMaximumReplyBodyLength);
    for (auto _ : state) {
        for (qsizetype at = 0; at < reply.size(); at += kSegment)
            reader.append(reply.constData() + at, std::min<qsizetype>(kSegment, reply.size() - at));
        if (reader.progress() != CWRTSPReplyReader::Progress::Complete) {
            state.SkipWithError("the reply was not whole");
            break;
        }
        benchmark::DoNotOptimize(reader.takeReply());
    }
    state.SetBytesProcessed(state.iterations() * bodyLength);
}
BENCHMARK(BM_ReaderTakesReplyInSegments)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

} // namespace
