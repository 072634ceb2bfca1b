#pragma once
/// One RTP audio packet as received: its header fields and its payload, which decodes (and for
/// ALAC first decrypts) into interleaved float stereo. A view on the datagram: nothing is copied.

#include <QString>

#include <cstdint>
#include <optional>
#include <span>

class SVSAudioDecoder;
class SVSRTPAudioKey;

class SVSRTPAudioPacket
{
public:
    /// The RTP header, always taken as 12 bytes.
    static constexpr size_t kHeaderLength = 12;
    /// Big-endian 16-bit PCM, never encrypted.
    static constexpr uint8_t kL16PayloadType = 10;
    /// ALAC, encrypted when the session has a key.
    static constexpr uint8_t kALACPayloadType = 96;

    /// Nothing for 11 bytes or fewer. `decoder` (not retained) decodes ALAC payloads.
    static std::optional<SVSRTPAudioPacket> packetWithData(std::span<const uint8_t> data, SVSAudioDecoder *decoder);

    uint16_t sequenceNumber() const { return mSeqNum; }
    uint8_t payloadType() const { return mPayloadType; }
    uint32_t timestamp() const { return mTimestamp; }
    std::span<const uint8_t> payload() const { return mAudioData; }

    /// Decodes into `samples` (room for `RTPFramesPerPacket` frames, two floats each):
    /// the frame count written, or -1 when the payload does not decode. `key` null: an ALAC
    /// payload is not encrypted.
    int decodeWithKey(const SVSRTPAudioKey *key, std::span<float> samples) const;

    /// "<SVSRTPAudioPacket:0x… seqNum:N timestamp:N>".
    QString description() const;

private:
    SVSRTPAudioPacket() = default;

    uint16_t mSeqNum = 0;
    uint8_t mPayloadType = 0;
    uint32_t mTimestamp = 0;
    std::span<const uint8_t> mAudioData;
    SVSAudioDecoder *mDecoder = nullptr;
};
