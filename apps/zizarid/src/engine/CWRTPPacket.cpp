/*
 * Holds one packet's payload forms and hands out the one a receiver's format number selects, as a
 * view into the packet's own buffers.
 */
#include "engine/CWRTPPacket.h"

#include "engine/CWRemoteSpeakerPersonality.h"
#include "foundation/Assert.h"

CWRTPPacket::CWRTPPacket(Data l16, Data unencrypted, Data encrypted)
    : fL16Data(std::move(l16)), fUnencryptedData(std::move(unencrypted)), fEncryptedData(std::move(encrypted))
{
    // The plain form is mandatory: it is the fallback for unknown formats, and sequenceNumber()
    // reads its header.
    FN_PARAMETER_ASSERT(fUnencryptedData.bytes && fUnencryptedData.length >= CWRTPHeaderSize);
    // Keeps a missing buffer from yielding a non-empty span over null.
    if (!fEncryptedData.bytes)
        fEncryptedData.length = 0;
}

std::span<const uint8_t> CWRTPPacket::dataForPersonalityFormat(int32_t format) const
{
    switch (format) {
    case CWAudioFormatEncryptedALAC: return span(fEncryptedData);
    case CWAudioFormatL16: return span(fL16Data);
    default: return span(fUnencryptedData);
    }
}

uint16_t CWRTPPacket::sequenceNumber() const
{
    // Bytes 0x12 and 0x34 give 0x1234.
    return uint16_t((fUnencryptedData.bytes[2] << 8) | fUnencryptedData.bytes[3]);
}
