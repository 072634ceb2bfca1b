// Resend requests on the control port, against a recovery list of packets from one or more
// packetizer runs: an answer holds only packets the request asked for (no more than the most one
// request is served), and, while the list holds every packet sent, all of those it asked for that
// the list has, in the order they were sent. Each request comes a second after the one before, so
// the per-second budget never cuts one short here (its own tests cover it).
//
// Input: a byte giving the number of batches (1-4), each batch a first sequence number and a
// packet count (two bytes each), then requests of 9 bytes: whether it comes from the registered
// receiver, and the 8-byte datagram.

#include "FuzzSupport.h"

#include "engine/CWRTSPControlConnection.h"
#include "engine/tests/NetworkTestSupport.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

/// Exposes the listening thread's entry point: the request is handed over as the thread would.
class ControlConnection : public CWRTSPControlConnection
{
public:
    using CWRTSPControlConnection::receivedPacket;
};

class Resent : public CWRTSPControlConnectionDelegate
{
public:
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &packet) override
    {
        sequences.push_back(packet->sequenceNumber());
    }
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override { return 0.0f; }
    std::vector<uint16_t> sequences;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    ControlConnection control;
    std::vector<uint16_t> sent;
    const int batches = input.byte() % 4 + 1;
    for (int b = 0; b < batches; ++b) {
        const uint16_t first = input.bigEndian16();
        const int count = input.bigEndian16() % 700 + 1;
        CWAudioRTPPacketizer::PacketList packets;
        for (int i = 0; i < count; ++i) {
            packets.push_back(enginetest::makePacket(uint16_t(first + i)));
            sent.push_back(uint16_t(first + i));
        }
        control.addPacketList(packets, uint32_t(first + count) * RTPFramesPerPacket);
    }
    // Until the list is full it holds every packet sent.
    const bool whole = control.recoveryListCount() == sent.size();

    const auto receiver = std::make_shared<Resent>();
    const QByteArray registered = enginetest::loopbackAddress(6003);
    const QByteArray stranger = enginetest::loopbackAddress(6004);
    control.addAddress(registered, receiver);

    double time = 0.0;
    while (input.remaining() > 0) {
        time += 1.0;
        const bool fromReceiver = input.flag();
        uint8_t request[8] = {};
        const QByteArray bytes = input.bytes(sizeof request);
        std::memcpy(request, bytes.constData(), std::size_t(bytes.size()));
        const QByteArray &from = fromReceiver ? registered : stranger;
        receiver->sequences.clear();
        control.receivedPacket(request, -1, reinterpret_cast<const sockaddr *>(from.constData()), socklen_t(from.size()), time);

        if (!fromReceiver || request[1] != 0xD5) {
            FUZZ_CHECK(receiver->sequences.empty());
            continue;
        }
        const uint16_t first = qFromBigEndian<uint16_t>(request + 4);
        const uint16_t asked = std::min(qFromBigEndian<uint16_t>(request + 6), CWRTSPControlConnection::kMaximumResendCount);
        for (const uint16_t sequence : receiver->sequences)
            FUZZ_CHECK(uint16_t(sequence - first) < asked);
        if (whole) {
            // What the list holds of the range, in the order sent, as many as were asked for (a
            // list with a sequence number twice, from overlapping batches, sends it once per
            // place it holds it, within that count).
            std::vector<uint16_t> expected;
            for (const uint16_t sequence : sent)
                if (uint16_t(sequence - first) < asked && expected.size() < asked)
                    expected.push_back(sequence);
            FUZZ_CHECK(receiver->sequences == expected);
        }
    }
    return 0;
}
