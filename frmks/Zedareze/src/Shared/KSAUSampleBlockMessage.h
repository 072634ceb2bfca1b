#pragma once
/// The 136-byte message that carries one block of interleaved float samples between the two ends
/// of a sample port, and the checks each end makes before it touches the samples. The samples
/// themselves lie in the sender's shared sample region; the message names their slot.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr uint32_t KSAUSampleBlockMessageBits = 0x80001413;
inline constexpr size_t KSAUSampleBlockMessageSize = 136;
/// Room for a message and more, so that an oversized one shows as too long instead of cut.
inline constexpr size_t KSAUSampleBlockReceiveBufferSize = 272;
inline constexpr int32_t KSAUSampleBlockMaxChannels = 64;
inline constexpr int32_t KSAUSampleBlockMaxFrames = 65536;
inline constexpr uint8_t KSAUSampleBlockDescriptorOutOfLine = 1;

/// Little-endian on the wire, at these offsets: 0 header bits, 4 message size, 8 destination,
/// 12 reply wanted (non-zero), 16 voucher, 20 message id, 24 descriptor count, 28 sample offset in
/// the region, 36 deallocate, 37 copy option, 38 pad, 39 descriptor type, 40 sample bytes,
/// 44 channels, 48 frames, 52 region slot, 56 rate (float64), 64 sequence number, 72-135 zero.
struct KSAUSampleBlockMessage
{
    uint32_t headerBits = KSAUSampleBlockMessageBits;
    uint32_t messageSize = KSAUSampleBlockMessageSize;
    uint32_t destinationPort = 0;
    uint32_t replyPort = 0;
    uint32_t voucherPort = 0;
    uint32_t messageID = 0;
    uint32_t descriptorCount = 1;
    uint64_t sampleOffset = 0;
    uint8_t deallocate = 0;
    uint8_t copyOption = 0;
    uint8_t pad = 0;
    uint8_t descriptorType = KSAUSampleBlockDescriptorOutOfLine;
    uint32_t sampleBytes = 0;
    int32_t channels = 0;
    int32_t frames = 0;
    uint32_t slot = 0;
    double rate = 0;
    uint64_t sequence = 0;

    void encode(std::span<uint8_t, KSAUSampleBlockMessageSize> bytes) const;
    /// A message of exactly 136 bytes with the fixed fields of a sample block; none otherwise.
    static std::optional<KSAUSampleBlockMessage> decode(std::span<const uint8_t> bytes);

    /// Whether the block's shape is one the framework processes: 1-64 channels, 1-65536 frames, a
    /// finite positive rate and exactly channels x frames x 4 bytes.
    bool hasValidShape() const;
};

/// Whether a block of this shape may be sent (the same limits as above).
bool KSAUSampleBlockShapeIsValid(int32_t channels, int32_t frames, double rate);
