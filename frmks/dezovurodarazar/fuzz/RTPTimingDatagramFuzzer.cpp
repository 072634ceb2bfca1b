// Datagrams on the timing port: only a 32-byte reply that echoes the send time of one of our own
// requests moves the clock, and then to a finite value.
//
// Input: the UDP payload.

#include "FuzzSupport.h"
#include "RTPFuzzOwner.h"

#include "dezovurodarazar/SVSRTPTimingConnection.h"
#include "zirorez/RTPFromTime.h"

#include <cstring>

namespace {
/// The clock of the requests: fixed, so a seed can answer them.
constexpr double kRequestTime = 1765600000.0;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::RTPFuzzOwner owner;
    static const auto connection = [] {
        // Requests go to the discard port on loopback; their replies are the inputs.
        auto made = SVSRTPTimingConnection::connectionWithAddress(9, &owner, 0);
        if (made) {
            made->setClock([] { return kRequestTime; });
            made->sendInitialPings();
        }
        return made;
    }();
    FUZZ_CHECK(connection);
    owner.reset();
    const double before = connection->clockDelta();
    static_cast<SVSRTPConnection &>(*connection).handlePacket({data, size});
    const uint64_t ours = RTPFromTime(kRequestTime);
    const bool answersUs = size == 32 && (data[1] & 0x7F) == SVSRTPTimingConnection::kTimingReplyPayloadType
                           && std::memcmp(data + 8, &ours, 8) == 0;
    if (!answersUs) {
        FUZZ_CHECK(owner.clockDeltas.empty());
        FUZZ_CHECK(std::isnan(before) ? std::isnan(connection->clockDelta()) : connection->clockDelta() == before);
    } else {
        FUZZ_CHECK(owner.clockDeltas.size() <= 1);
        for (double delta : owner.clockDeltas)
            FUZZ_CHECK(std::isfinite(delta) && delta == connection->clockDelta());
    }
    return 0;
}
