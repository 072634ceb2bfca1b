/*
 * Turns the description of a sample block into its fixed little-endian bytes and back, and judges
 * whether its shape can be processed. encode and decode use the same offsets through put and get,
 * so a field moved in one must move in the other. decode checks only the length and the fixed
 * fields; channels, frames, rate and byte count are left to hasValidShape, which has to pass
 * before they are relied on.
 */
#include "Shared/KSAUSampleBlockMessage.h"

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

// The type of the value sets how many bytes are written, so a field's type is part of the format.
// Offsets need no alignment: the 8-byte sample offset sits at 28.
template<typename T>
void put(std::span<uint8_t, KSAUSampleBlockMessageSize> bytes, size_t offset, T value)
{
    qToLittleEndian(value, bytes.data() + offset);
}

// Checks no bounds; decode compares the length before the first call.
template<typename T>
T get(std::span<const uint8_t> bytes, size_t offset)
{
    return qFromLittleEndian<T>(bytes.data() + offset);
}

} // namespace

void KSAUSampleBlockMessage::encode(std::span<uint8_t, KSAUSampleBlockMessageSize> bytes) const
{
    // Clears the tail from byte 72 on, which no put reaches and which would otherwise carry
    // whatever the caller's buffer held.
    std::memset(bytes.data(), 0, bytes.size());
    put(bytes, 0, headerBits);
    put(bytes, 4, messageSize);
    put(bytes, 8, destinationPort);
    put(bytes, 12, replyPort);
    put(bytes, 16, voucherPort);
    put(bytes, 20, messageID);
    put(bytes, 24, descriptorCount);
    put(bytes, 28, sampleOffset);
    bytes[36] = deallocate;
    bytes[37] = copyOption;
    bytes[38] = pad;
    bytes[39] = descriptorType;
    put(bytes, 40, sampleBytes);
    put(bytes, 44, channels);
    put(bytes, 48, frames);
    put(bytes, 52, slot);
    // The rate travels as its exact bit pattern: 48000.0 is 0x40E7700000000000, so byte 63 holds
    // 0x40.
    uint64_t rateBits;
    std::memcpy(&rateBits, &rate, sizeof rateBits);
    put(bytes, 56, rateBits);
    put(bytes, 64, sequence);
}

std::optional<KSAUSampleBlockMessage> KSAUSampleBlockMessage::decode(std::span<const uint8_t> bytes)
{
    if (bytes.size() != KSAUSampleBlockMessageSize)
        return std::nullopt;
    KSAUSampleBlockMessage message;
    message.headerBits = get<uint32_t>(bytes, 0);
    message.messageSize = get<uint32_t>(bytes, 4);
    message.destinationPort = get<uint32_t>(bytes, 8);
    message.replyPort = get<uint32_t>(bytes, 12);
    message.voucherPort = get<uint32_t>(bytes, 16);
    message.messageID = get<uint32_t>(bytes, 20);
    message.descriptorCount = get<uint32_t>(bytes, 24);
    message.sampleOffset = get<uint64_t>(bytes, 28);
    message.deallocate = bytes[36];
    message.copyOption = bytes[37];
    message.pad = bytes[38];
    message.descriptorType = bytes[39];
    message.sampleBytes = get<uint32_t>(bytes, 40);
    message.channels = get<int32_t>(bytes, 44);
    message.frames = get<int32_t>(bytes, 48);
    message.slot = get<uint32_t>(bytes, 52);
    const uint64_t rateBits = get<uint64_t>(bytes, 56);
    std::memcpy(&message.rate, &rateBits, sizeof rateBits);
    message.sequence = get<uint64_t>(bytes, 64);
    if (message.headerBits != KSAUSampleBlockMessageBits || message.messageSize != KSAUSampleBlockMessageSize
        || message.descriptorCount != 1 || message.descriptorType != KSAUSampleBlockDescriptorOutOfLine)
        return std::nullopt;
    return message;
}

bool KSAUSampleBlockShapeIsValid(int32_t channels, int32_t frames, double rate)
{
    // The finite test is needed beside `rate > 0`, which infinity would pass.
    return channels >= 1 && channels <= KSAUSampleBlockMaxChannels && frames >= 1 && frames <= KSAUSampleBlockMaxFrames
           && std::isfinite(rate) && rate > 0;
}

// The shape is tested first, so negative counts never reach the unsigned casts. For 2 channels and
// 512 frames, sampleBytes must be exactly 4096.
bool KSAUSampleBlockMessage::hasValidShape() const
{
    // In 64 bits: 64 x 65536 x 4 is 2^24, but the product of unchecked fields would overflow 32.
    return KSAUSampleBlockShapeIsValid(channels, frames, rate)
           && uint64_t(sampleBytes) == uint64_t(channels) * uint64_t(frames) * sizeof(float);
}
