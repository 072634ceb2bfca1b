#pragma once
/// One RTP audio packet, built once in every payload form a receiver may want: raw big-endian
/// 16-bit PCM (L16), ALAC, and ALAC with an AES-encrypted payload. Immutable once made, shared by
/// every speaker's transmitter and the resend list, readable from any thread.

#include <cstdint>
#include <memory>
#include <span>

class CWRTPPacket
{
public:
    /// One payload form: the whole RTP packet (header and payload).
    struct Data
    {
        uint32_t length = 0;
        std::unique_ptr<uint8_t[]> bytes;
    };

    /// Takes the three forms. An empty encrypted form marks a packet whose encryption failed: it
    /// is never sent to a receiver that wants encrypted audio.
    CWRTPPacket(Data l16, Data unencrypted, Data encrypted);

    /// The form for an audio format number: 1 encrypted ALAC, 3 L16, anything else plain ALAC.
    /// Empty when that form is unusable.
    std::span<const uint8_t> dataForPersonalityFormat(int32_t format) const;

    /// The sequence number of the header (bytes 2-3, big-endian).
    uint16_t sequenceNumber() const;

private:
    // The packetizer rewrites a packet of its pool once no one else holds it.
    friend class CWAudioRTPPacketizer;

    static std::span<const uint8_t> span(const Data &data) { return {data.bytes.get(), data.length}; }

    Data fL16Data;
    Data fUnencryptedData;
    Data fEncryptedData;
};

using CWRTPPacketRef = std::shared_ptr<const CWRTPPacket>;

/// Bytes of the RTP header of an audio packet.
inline constexpr uint32_t CWRTPHeaderSize = 12;
/// Payload types of the audio forms.
inline constexpr uint8_t CWRTPPayloadTypeALAC = 96;
inline constexpr uint8_t CWRTPPayloadTypeL16 = 10;
