#pragma once
/// Seals the RTP audio packets of one AirPlay 2 stream: the 12-byte header stays in clear, the
/// payload is encrypted with ChaCha20-Poly1305 under the audio key, and the tag and the packet's
/// counter follow it. Runs on the transmitter's queue for every packet: it writes into the
/// caller's buffer, in place if asked, and neither allocates nor locks.

#include "engine/CWRTPTransmitter.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

class CWAP2AudioSealer
{
public:
    /// Bytes a sealed packet has beyond the plain one: the 16-byte tag and 8 nonce bytes.
    static constexpr int overhead() { return 24; }

    /// A sealer exists only with its key; a key that is not 32 bytes makes one that seals nothing.
    explicit CWAP2AudioSealer(std::span<const uint8_t> key);
    ~CWAP2AudioSealer();
    CWAP2AudioSealer(const CWAP2AudioSealer &) = delete;
    CWAP2AudioSealer &operator=(const CWAP2AudioSealer &) = delete;

    /// Seals the packet into `into` (which may be `packet` itself) and returns the sealed length,
    /// `length` + 24; -1 for a packet without payload, too little room, or a failed seal (the
    /// counter is then unchanged).
    int sealPacket(const uint8_t *packet, int length, uint8_t *into, int capacity);

    uint64_t counter() const { return m_counter; }

private:
    std::array<uint8_t, 32> m_key{};
    bool m_hasKey = false;
    uint64_t m_counter = 0;
};

/// The transmitter's sealer for a stream's 32-byte audio key (the RTP connection's sealer factory).
std::unique_ptr<CWRTPPacketSealer> CWAP2PacketSealerWithKey(const QByteArray &key);
