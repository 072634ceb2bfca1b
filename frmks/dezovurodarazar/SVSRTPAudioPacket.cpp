/*
 * Reads the header fields of a received datagram in network byte order, keeps the rest as a view,
 * and later turns that payload into float samples, itself for L16 or through the decoder given at
 * parsing.
 */
#include "dezovurodarazar/SVSRTPAudioPacket.h"

#include "dezovurodarazar/SVSAudioDecoder.h"

#include <QtEndian>

std::optional<SVSRTPAudioPacket> SVSRTPAudioPacket::packetWithData(std::span<const uint8_t> data, SVSAudioDecoder *decoder)
{
    if (data.size() < kHeaderLength)
        return std::nullopt;
    SVSRTPAudioPacket packet;
    // The top bit of this byte is the RTP marker, not part of the type: 0xE0 becomes 0x60, which
    // is 96.
    packet.mPayloadType = data[1] & 0x7F;
    packet.mSeqNum = qFromBigEndian<uint16_t>(data.data() + 2);
    packet.mTimestamp = qFromBigEndian<uint32_t>(data.data() + 4);
    packet.mAudioData = data.subspan(kHeaderLength);
    packet.mDecoder = decoder;
    return packet;
}

int SVSRTPAudioPacket::decodeWithKey(const SVSRTPAudioKey *key, std::span<float> samples) const
{
    if (mPayloadType == kL16PayloadType) {
        // Big-endian 16-bit stereo, never encrypted; a trailing odd byte or lone sample is left
        // out, and no more than one packet's frames are taken.
        const size_t frames = std::min(mAudioData.size() / 4, std::min(samples.size() / 2, size_t(RTPFramesPerPacket)));
        for (size_t i = 0; i < frames * 2; ++i)
            samples[i] = float(qFromBigEndian<int16_t>(mAudioData.data() + 2 * i)) * (1.0f / 32768.0f);
        return int(frames);
    }
    // Every type other than L16 comes here, not just 96, so the caller has to filter types
    // beforehand.
    if (!mDecoder)
        return -1;
    return mDecoder->decodeData(mAudioData, key, samples);
}

QString SVSRTPAudioPacket::description() const
{
    return QStringLiteral("<SVSRTPAudioPacket:%1 seqNum:%2 timestamp:%3>").arg(quintptr(this), 0, 16).arg(mSeqNum).arg(mTimestamp);
}
