// The Cast channel's costs: how many frames a connection takes per second from one TLS stream
// (an in-process TLS server writes them as fast as it can), and one CastMessage with a JSON
// payload encoded into its frame and decoded again.

#include "Cast/CXCastMessage.h"
#include "Cast/CXDeviceConnection.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXSocketAddress.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Builds a receiver status whose JSON grows with the padding string. A payloadBytes of 0 still
// leaves all the other fields, so the frame is never empty and its true size is reported
// separately as frame_bytes.
CXCastMessage statusMessage(int payloadBytes)
{
    CXCastMessage message;
    message.setSourceID(QStringLiteral("receiver-0"));
    message.setDestinationID(QStringLiteral("sender-8F5C3A9E-1B2D-4C6F-9A7E-3D1B5C7A9E2F"));
    message.setNamespaceProtocol(QStringLiteral("urn:x-cast:com.google.cast.receiver"));
    message.setPayloadJSON({{"type", "RECEIVER_STATUS"}, {"requestId", qint64(48213)},
                            {"status", QVariantMap{{"applications", QVariantList{QVariantMap{
                                {"appId", "CC1AD845"}, {"sessionId", "7E2B1F4A-0C3D-4E5F-8A9B-1C2D3E4F5A6B"},
                                {"displayName", "Default Media Receiver"},
                                {"padding", QString(payloadBytes, QLatin1Char('x'))}}}},
                                                   {"volume", QVariantMap{{"level", 0.75}, {"muted", false}}}}}});
    return message;
}

/// A TLS server on loopback that writes a batch of frames whenever asked.
class FrameServer
{
public:
    // Binds to port 0, so the system picks a free one, and reads the choice back into port. The
    // socket is already listening when the constructor returns, so a client may connect at once,
    // even before the thread reaches accept.
    explicit FrameServer(QByteArray frame) : m_frame(std::move(frame))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, when the listener is ready and the members declared after m_thread, which
        // serve() uses, have been constructed.
        m_thread = std::thread([this] { serve(); });
    }
    // The flag and the notification end a thread that waits for work, and the shutdown ends one
    // still blocked in accept. The listener is closed only after the join, so its descriptor
    // number cannot be reused while the thread may still touch it.
    ~FrameServer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    // Only adds to the count and returns; the writing happens on the server thread. Calls made
    // before the thread wakes add up.
    void send(int frames)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending += frames;
        }
        m_wake.notify_all();
    }
    uint16_t port = 0;

private:
    // Makes a throwaway key and a self-signed certificate, takes a single connection and then
    // writes frames on request until told to stop.
    void serve()
    {
        SSL_CTX *context = SSL_CTX_new(TLS_server_method());
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *certificate = X509_new();
        // The field counts from zero, so 2 means an X.509 version 3 certificate.
        X509_set_version(certificate, 2);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        // Valid for 86400 seconds, one day, from the moment it is made.
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed. It has to be set before
        // signing, because the signature covers it.
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_sign(certificate, key, EVP_sha256());
        SSL_CTX_use_certificate(context, certificate);
        SSL_CTX_use_PrivateKey(context, key);
        const int fd = ::accept(m_listener, nullptr, nullptr);
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // If the listener was shut down before a client came, fd is -1. The first test then skips
        // the handshake, and control goes straight to the clean-up.
        if (fd >= 0 && SSL_accept(ssl) == 1) {
            // Many frames a write, as a device's burst would come: records of 16 KiB hold several.
            QByteArray batch;
            for (int i = 0; i < 64; ++i)
                batch += m_frame;
            for (;;) {
                int frames = 0;
                {
                    std::unique_lock lock(m_mutex);
                    // The predicate guards against spurious wake-ups and also catches a send()
                    // made before the thread began to wait. A stop is looked at first, so frames
                    // still pending are dropped at shutdown.
                    m_wake.wait(lock, [this] { return m_stop || m_pending > 0; });
                    if (m_stop)
                        break;
                    // The whole count is taken under the lock and written after it is released, so
                    // send() never waits for the network.
                    frames = m_pending;
                    m_pending = 0;
                }
                while (frames > 0) {
                    // A request for 100 frames becomes writes of 64 and 36; one for 4096 becomes
                    // 64 full writes. The batch is the same frame repeated, so any prefix of count
                    // frames ends on a frame boundary.
                    const int count = std::min(frames, 64);
                    // On a blocking socket and without partial writes enabled, a positive result
                    // means the whole block was written, so the full count may be subtracted.
                    if (SSL_write(ssl, batch.constData(), int(m_frame.size()) * count) <= 0)
                        break;
                    frames -= count;
                }
            }
        }
        SSL_free(ssl);
        // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not
        // close it.
        if (fd >= 0)
            ::close(fd);
        X509_free(certificate);
        EVP_PKEY_free(key);
        SSL_CTX_free(context);
    }

    QByteArray m_frame;
    int m_listener = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Frames asked for and not yet taken by the thread. Like m_stop, it is guarded by m_mutex.
    int m_pending = 0;
    bool m_stop = false;
};

void BM_FramesFromOneTLSStream(benchmark::State &state)
{
    const QByteArray frame = statusMessage(int(state.range(0))).data();
    FrameServer server(frame);
    auto queue = std::make_shared<DispatchQueue>(QStringLiteral("bench.cast.connection"));
    auto connection = CXDeviceConnection::init();
    connection->setQueue(queue);
    // Guards received and connected, which the callbacks change and the benchmark thread waits on.
    std::mutex mutex;
    std::condition_variable changed;
    int64_t received = 0;
    bool connected = false;
    // Both callbacks are installed before the connection starts, so neither the connect event nor
    // an early frame can be missed.
    connection->setConnected([&] {
        std::lock_guard lock(mutex);
        connected = true;
        changed.notify_all();
    });
    connection->setMessage([&](const std::shared_ptr<CXCastMessage> &) {
        std::lock_guard lock(mutex);
        ++received;
        changed.notify_all();
    });
    dispatch_sync_recursive(*queue, [&] {
        connection->connectToSocketAddress(CXSocketAddressMakeIPv4(std::array<uint8_t, 4>{127, 0, 0, 1}, server.port));
    });
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
            state.SkipWithError("no TLS connection");
            return;
        }
    }
    constexpr int kBatch = 4096;
    for (auto _ : state) {
        int64_t target = 0;
        {
            std::lock_guard lock(mutex);
            // The target is fixed before the frames are requested, so frames that arrive before
            // the wait begins still count. With 8192 received so far it becomes 12288.
            target = received + kBatch;
        }
        server.send(kBatch);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return received >= target; });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * frame.size());
    state.counters["frame_bytes"] = double(frame.size());
    // The callbacks refer to locals of this function, so the connection is closed and they are
    // cleared before those go out of scope. The synchronous dispatch makes sure this has happened
    // before the function returns.
    dispatch_sync_recursive(*queue, [&] {
        connection->closeWithError(std::nullopt);
        connection->setMessage(nullptr);
        connection->setConnected(nullptr);
    });
}
// Real time is used because the decrypting and parsing happen away from this thread, which mostly
// sleeps. With 16384 bytes of padding a frame is larger than one TLS record can hold, so it has to
// be put together from several.
BENCHMARK(BM_FramesFromOneTLSStream)->Arg(0)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CastMessageEncodeDecode(benchmark::State &state)
{
    const CXCastMessage message = statusMessage(int(state.range(0)));
    // Each round sets every field on a fresh message and reads the JSON back after decoding, so
    // building and parsing the payload are part of the cost. The result is used without a check,
    // which relies on the frame just encoded being decodable.
    for (auto _ : state) {
        CXCastMessage built;
        built.setSourceID(message.sourceID());
        built.setDestinationID(message.destinationID());
        built.setNamespaceProtocol(message.namespaceProtocol());
        built.setPayloadJSON(message.payloadJSON());
        const QByteArray frame = built.data();
        const std::shared_ptr<CXCastMessage> decoded = CXCastMessage::initWithData(frame);
        benchmark::DoNotOptimize(decoded->payloadJSON().size());
    }
    state.counters["frame_bytes"] = double(message.data().size());
}
BENCHMARK(BM_CastMessageEncodeDecode)->Arg(0)->Arg(1024);

void BM_CastMessageFrameOnly(benchmark::State &state)
{
    // The protobuf part alone: encode the frame, parse it back.
    const CXCastMessage message = statusMessage(0);
    // The payload is set once, outside the loop, and never read back as JSON here. The difference
    // from BM_CastMessageEncodeDecode at size 0 is thus roughly the price of the JSON and of
    // setting the fields.
    for (auto _ : state) {
        const QByteArray frame = message.data();
        benchmark::DoNotOptimize(CXCastMessage::initWithData(frame));
    }
}
BENCHMARK(BM_CastMessageFrameOnly);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
