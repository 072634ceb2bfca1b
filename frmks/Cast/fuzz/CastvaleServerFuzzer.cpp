// What the Castvale receiver sends the stream server: text messages, one a line, taken by a
// served client the way the work loop hands them on ("?" lines ask for a TIMESTAMP, "!" lines send
// an audio packet first, so that replies can match or go stale). Nothing crashes, the status-check
// list stays within its cap, and the clock is built from exactly five samples.

#include "FuzzSupport.h"

#include "Cast/CXCastvaleServer.h"
#include "Cast/CXDispatch.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"

namespace {

struct Harness {
    std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>(QStringLiteral("fuzz.castvale"));
    std::shared_ptr<CXCastvaleServer> server = CXCastvaleServer::initWithQueue(queue, {});
    LMAudioBuffer buffer{2, 8, 48000};
    uint64_t client = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *harness = new Harness;
    Harness &h = *harness;
    const QList<QByteArray> lines = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\n');
    dispatch_sync_recursive(*h.queue, [&] {
        // Every input meets a fresh client, as after the receiver reconnects.
        if (h.client)
            h.server->_webSocketWillRemoveClient(h.client);
        h.server->_webSocketDidAddClient(++h.client);
        h.buffer.reset(2, 8, 48000);
        h.buffer.silence();
        uint64_t timestamp = 0;
        for (const QByteArray &line : lines) {
            if (line.startsWith('?'))
                h.server->_requestTimestamp();
            else if (line.startsWith('!'))
                h.server->sendAudio(h.buffer, timestamp += 8);
            else
                h.server->_webSocketClientDidRead(h.client, line);
            FUZZ_CHECK(h.server->statusCheckCount() <= CXCastvaleServer::statusCheckLimit);
            FUZZ_CHECK(h.server->timestamps().size() <= 5);
            FUZZ_CHECK(!h.server->hasClock() || h.server->timestamps().size() == 5);
        }
        // Messages of a client that is not served change nothing.
        const int checks = h.server->statusCheckCount();
        for (const QByteArray &line : lines)
            h.server->_webSocketClientDidRead(h.client + 1000, line);
        FUZZ_CHECK(h.server->statusCheckCount() == checks);
    });
    return 0;
}
