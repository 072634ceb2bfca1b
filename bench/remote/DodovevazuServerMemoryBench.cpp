// What the Dodovevazu remote-control server holds on the heap for its clients. The server runs on
// the main loop; clients on a thread of their own connect over loopback.
//
// Reported, in heap bytes as the allocator sized the blocks (server and client ends together; a
// client end is a socket and a small buffer):
// - per_client_KB: what each of 64 clients that finished the handshake and subscribed to the
//   speaker list's and the now-playing's changes adds;
// - unfinished frames: 64 clients each announce a 5,000,000-byte frame and stop one byte short;
//   the most held while they send (held_peak_MB) and what is still held once they have gone
//   (left_after_MB), both over what was held before;
// - clients that never read: one, then eight, each with a small receive buffer, send
//   "getRemoteCommandCapabilities" requests (several times what the server lets one client leave
//   unread) without reading a reply; the most held while they ask (held_peak_MB, and per client)
//   and what is still held once they have gone (left_after_MB), over what was held before.

#include "remote/CWDodovevazuRemoteServer.h"

#include "remote/DodovevazuBenchClient.h"
#include "shell/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace dodovevazu_bench;

namespace {

constexpr int kClients = 64;

/// A server on loopback with its loop settled; none (and the benchmark skipped) when it cannot listen.
std::unique_ptr<CWDodovevazuRemoteServer> makeServer(benchmark::State &state)
{
    CWDodovevazuRemoteEnvironment environment;
    environment.loopbackOnly = true;
    // Every client here comes from one host: let them all have a place.
    environment.maximumConnectionsPerHost = kClients;
    auto server = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(nullptr, environment);
    if (!server)
        state.SkipWithError("the server did not listen");
    return server;
}

/// Turns the main loop a little so that the server takes up what has come and lets go of what
/// closed.
void settle()
{
    for (int i = 0; i < 20; ++i)
        blockedWhile([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

const QByteArray kSubscribe =
    R"({"request":"subscribe","requestID":"1","data":{"notifications":["speakerListChanged","sourceMetadataChanged"]}})";

void BM_HandshakenClients(benchmark::State &state)
{
    offscreenApplication();
    std::vector<double> perClient;
    for (auto _ : state) {
        const auto server = makeServer(state);
        if (!server)
            return;
        settle();
        const std::int64_t before = heapBytesInUse();
        std::vector<std::unique_ptr<Client>> clients;
        bool allReady = true;
        blockedWhile([&] {
            for (int i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<Client>(server->port()));
                allReady = allReady && clients.back()->isReady() && !clients.back()->request(kSubscribe).isEmpty();
            }
        });
        settle();
        if (!allReady || int(server->connections().size()) != kClients) {
            state.SkipWithError("not every client was served");
            return;
        }
        perClient.push_back(double(heapBytesInUse() - before) / kClients);
        clients.clear();
        settle();
    }
    std::sort(perClient.begin(), perClient.end());
    state.counters["clients"] = kClients;
    state.counters["per_client_KB_p50"] = perClient[perClient.size() / 2] / 1024;
    state.counters["per_client_KB_max"] = perClient.back() / 1024;
}
BENCHMARK(BM_HandshakenClients)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

/// One round against a server of its own: `work` connects clients (kept in the list it is given
/// until the round ends) on a thread of its own. Raises the most the heap held while they were
/// there, and what it still held once they had gone, over what it held before, in MB.
bool heldRound(benchmark::State &state, const std::function<void(quint16, std::vector<std::unique_ptr<Client>> &)> &work,
               double &heldPeakMB, double &leftAfterMB)
{
    const auto server = makeServer(state);
    if (!server)
        return false;
    settle();
    const std::int64_t before = heapBytesInUse();
    resetHeapPeak();
    {
        std::vector<std::unique_ptr<Client>> clients;
        blockedWhile([&] { work(server->port(), clients); });
        settle();
        heldPeakMB = std::max(heldPeakMB, double(heapBytesPeak() - before) / 1e6);
    }
    settle();
    leftAfterMB = std::max(leftAfterMB, double(heapBytesInUse() - before) / 1e6);
    return true;
}

void BM_UnfinishedFramesOf5MB(benchmark::State &state)
{
    offscreenApplication();
    double heldPeakMB = 0;
    double leftAfterMB = 0;
    const QByteArray chunk(64 * 1024, 'x');
    for (auto _ : state) {
        const bool ran = heldRound(state, [&](quint16 port, std::vector<std::unique_ptr<Client>> &clients) {
            for (int i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<Client>(port));
                Client &client = *clients.back();
                if (!client.isReady() || !client.send("5000000;"))
                    continue;
                // The body, one byte short; the server may close the client before its end.
                for (qsizetype sent = 0; sent < 5000000 - 1;) {
                    const qsizetype n = std::min<qsizetype>(chunk.size(), 5000000 - 1 - sent);
                    if (!client.send(chunk.left(n)))
                        break;
                    sent += n;
                }
            }
        }, heldPeakMB, leftAfterMB);
        if (!ran)
            return;
    }
    state.counters["held_peak_MB"] = heldPeakMB;
    state.counters["left_after_MB"] = leftAfterMB;
}
BENCHMARK(BM_UnfinishedFramesOf5MB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientsThatNeverRead(benchmark::State &state)
{
    offscreenApplication();
    const int count = int(state.range(0));
    QByteArray requests;
    for (int i = 0; i < 500; ++i) {
        const QByteArray body = R"({"request":"getRemoteCommandCapabilities","requestID":")" + QByteArray::number(i) + "\"}";
        requests += QByteArray::number(body.size()) + ';' + body;
    }
    double heldPeakMB = 0;
    double leftAfterMB = 0;
    int closedByServer = 0;
    for (auto _ : state) {
        const bool ran = heldRound(state, [&](quint16 port, std::vector<std::unique_ptr<Client>> &clients) {
            for (int i = 0; i < count; ++i)
                clients.push_back(std::make_unique<Client>(port, true, 4096));
            // About 200,000 requests each, in turns, until the server closes the client.
            std::vector<bool> open(size_t(count), true);
            for (int round = 0; round < 400; ++round) {
                for (int i = 0; i < count; ++i) {
                    if (open[size_t(i)] && !clients[size_t(i)]->send(requests)) {
                        open[size_t(i)] = false;
                        ++closedByServer;
                    }
                }
            }
        }, heldPeakMB, leftAfterMB);
        if (!ran)
            return;
    }
    state.counters["clients"] = count;
    state.counters["closed_by_server"] = closedByServer;
    state.counters["held_peak_MB"] = heldPeakMB;
    state.counters["held_peak_per_client_MB"] = heldPeakMB / count;
    state.counters["left_after_MB"] = leftAfterMB;
}
BENCHMARK(BM_ClientsThatNeverRead)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
