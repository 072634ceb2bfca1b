// Datagrams on the timing port: a timing request (type 0xD2) gets exactly one reply that echoes
// its header and gives its send time back as the origin time, and is counted for its host while
// a RECORD waits; anything else gets no reply and is not counted.
//
// Input: the 32-byte datagram.

#include "FuzzSupport.h"

#include "engine/CWRTSPTimingListener.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

/// Exposes the listening thread's entry point: the datagram is handed over as the thread would.
class TimingListener : public CWRTSPTimingListener
{
public:
    using CWRTSPTimingListener::receivedPacket;
};

/// A loopback UDP socket that plays both the listener's socket and the requester: replies go to
/// its own address.
int gSocket = -1;
sockaddr_in gAddress{};

void openSocket()
{
    gSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(gSocket >= 0);
    gAddress.sin_family = AF_INET;
    gAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(gSocket, reinterpret_cast<const sockaddr *>(&gAddress), sizeof gAddress) == 0);
    socklen_t length = sizeof gAddress;
    FUZZ_CHECK(::getsockname(gSocket, reinterpret_cast<sockaddr *>(&gAddress), &length) == 0);
    // Loopback may hand a datagram over a moment after sendto returns, on a busy machine.
    const timeval wait{10, 0};
    FUZZ_CHECK(::setsockopt(gSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    openSocket();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TimingListener listener;
    uint8_t packet[32] = {};
    std::memcpy(packet, data, std::min(size, sizeof packet));
    const QByteArray from(reinterpret_cast<const char *>(&gAddress), sizeof gAddress);

    listener.beginCountingForAddress(from);
    listener.receivedPacket(packet, gSocket, reinterpret_cast<const sockaddr *>(&gAddress), sizeof gAddress, 1.0);
    const uint32_t counted = listener.endCountingForAddress(from);

    uint8_t reply[64];
    if (packet[1] != 0xD2) {
        FUZZ_CHECK(::recv(gSocket, reply, sizeof reply, MSG_DONTWAIT) < 0);
        FUZZ_CHECK(counted == 0);
        return 0;
    }
    FUZZ_CHECK(counted == 1);
    FUZZ_CHECK(::recv(gSocket, reply, sizeof reply, 0) == 32);
    FUZZ_CHECK(reply[0] == packet[0] && reply[1] == 0xD3);
    FUZZ_CHECK(std::memcmp(reply + 2, packet + 2, 6) == 0);
    FUZZ_CHECK(std::memcmp(reply + 8, packet + 24, 8) == 0);
    FUZZ_CHECK(::recv(gSocket, reply, sizeof reply, MSG_DONTWAIT) < 0);
    return 0;
}
