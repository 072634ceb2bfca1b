#pragma once
/// The ALAC encoder for one packet of 352 stereo 16-bit frames at a time, as AirPlay receivers
/// expect. Every packet is an uncompressed ALAC frame (the form an ALAC encoder itself falls back
/// to when compressing gains nothing), which every ALAC decoder reads: the codec library's
/// compressing encoder took about 25 us and five allocations a packet, a quarter of everything
/// sending to one speaker cost, to save bandwidth (1.4 Mbit/s a speaker uncompressed) that a
/// local network does not lack. The codec library is opened only for the stream configuration
/// (the "magic cookie") it agrees with.

#include "zirorez/RTPFramesPerPacket.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

/// Bytes per 16-bit stereo input frame.
inline constexpr uint32_t CWALACEncoderShortFrameSize = 4;
/// The largest encoded packet.
inline constexpr uint32_t CWALACEncoderMaximumOutputBytes = 3521;

/// Size of an uncompressed packet: a 23-bit element header, 16 bits a sample, a 3-bit end tag.
inline constexpr uint32_t CWALACEncoderVerbatimFrameBytes = (23 + RTPFramesPerPacket * 32 + 3 + 7) / 8;
static_assert(CWALACEncoderVerbatimFrameBytes <= CWALACEncoderMaximumOutputBytes);

/// Status of a request the encoder refuses (wrong frame count, no encoder).
inline constexpr int32_t CWALACEncoderParamError = -50;

class CWALACEncoder
{
public:
    /// Opens the encoder: 16-bit stereo at the given rate, 352 frames a packet. Null when the
    /// codec library has no ALAC encoder or refuses the format.
    static std::unique_ptr<CWALACEncoder> encoderWithSampleRate(double sampleRate);
    virtual ~CWALACEncoder();
    CWALACEncoder(const CWALACEncoder &) = delete;
    CWALACEncoder &operator=(const CWALACEncoder &) = delete;

    /// Encodes one packet of native-endian interleaved stereo 16-bit input into `outputBuffer`
    /// (CWALACEncoderMaximumOutputBytes long) as an uncompressed frame. *numberOfBytes holds the
    /// input byte count on entry and the encoded count (CWALACEncoderVerbatimFrameBytes) on return.
    /// 0 on success. Allocates nothing.
    virtual int32_t encodeData(const uint8_t *input, uint8_t *outputBuffer, uint32_t *numberOfBytes);

    /// The 36-byte decoder configuration ("magic cookie") of this encoder's stream, with the
    /// packet's frame length.
    QByteArray magicCookie() const;

    /// Writes one packet of interleaved stereo input as an uncompressed ALAC frame, which every
    /// decoder reads, and returns its size (CWALACEncoderVerbatimFrameBytes). The packetizer also
    /// writes it itself when an encoder (a test's) fails on a packet, so that the packet still
    /// carries its audio in its place on the timeline.
    static uint32_t writeVerbatimFrame(const int16_t *interleaved, uint8_t *outputBuffer);

protected:
    /// For test doubles that replace encodeData.
    CWALACEncoder();

private:
    struct Codec;
    std::unique_ptr<Codec> _encoder;
};
