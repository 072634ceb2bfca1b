/*
 * Turns plain RTP packets into sealed ones, with one object per key. A small adapter gives the
 * transmitter its `long`-based interface and forwards to the sealer proper, which holds the key
 * and a packet counter. The counter supplies each nonce and moves on only after a successful seal,
 * so packets sealed by one object do not share a nonce.
 */
#include "engine/CWAP2AudioSealer.h"

#include "crypto/ChaChaPoly.h"
#include "crypto/SecureMemory.h"
#include "engine/CWAP2Encryption.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {
constexpr int kRTPHeaderLength = 12;
}

CWAP2AudioSealer::CWAP2AudioSealer(std::span<const uint8_t> key)
{
    if (key.size() == m_key.size()) {
        std::memcpy(m_key.data(), key.data(), m_key.size());
        m_hasKey = true;
    }
}

CWAP2AudioSealer::~CWAP2AudioSealer()
{
    secureWipe(m_key.data(), m_key.size());
}

int CWAP2AudioSealer::sealPacket(const uint8_t *packet, int length, uint8_t *into, int capacity)
{
    if (!m_hasKey || !packet || !into || length <= kRTPHeaderLength || capacity < length + overhead())
        return -1;
    uint8_t nonce[ChaChaPoly::kNonceLength];
    CWAP2CounterNonce(m_counter, nonce);
    // The associated data (timestamp and SSRC) is read before anything is written; libsodium
    // encrypts in place when the output is the packet's own payload.
    uint8_t aad[8];
    std::memcpy(aad, packet + 4, sizeof aad);
    const int payloadLength = length - kRTPHeaderLength;
    // For a 100-byte packet the 88 payload bytes become ciphertext at 12 to 99, the tag lands at
    // 100 to 115 and the counter at 116 to 123, giving 124 bytes.
    if (!ChaChaPoly::seal(m_key.data(), nonce, aad, sizeof aad, packet + kRTPHeaderLength, size_t(payloadLength),
                          into + kRTPHeaderLength, into + kRTPHeaderLength + payloadLength))
        return -1;
    if (into != packet)
        std::memcpy(into, packet, kRTPHeaderLength);
    std::memcpy(into + length + ChaChaPoly::kTagLength, nonce + 4, 8);
    ++m_counter;
    return length + overhead();
}

namespace {

class CWAP2TransmitterSealer final : public CWRTPPacketSealer
{
public:
    explicit CWAP2TransmitterSealer(const QByteArray &key)
        : m_sealer(std::span(reinterpret_cast<const uint8_t *>(key.constData()), size_t(key.size())))
    {
    }
    long sealPacket(const uint8_t *packet, long length, uint8_t *into, long capacity) override
    {
        // The sealer proper counts in `int`: an oversized length is refused before the cast, while
        // an oversized capacity is merely clamped, since understating the room does no harm.
        if (length < 0 || length > INT32_MAX || capacity < 0)
            return -1;
        return m_sealer.sealPacket(packet, int(length), into, int(std::min<long>(capacity, INT32_MAX)));
    }

private:
    CWAP2AudioSealer m_sealer;
};

} // namespace

std::unique_ptr<CWRTPPacketSealer> CWAP2PacketSealerWithKey(const QByteArray &key)
{
    if (key.size() != 32)
        return nullptr;
    return std::make_unique<CWAP2TransmitterSealer>(key);
}
