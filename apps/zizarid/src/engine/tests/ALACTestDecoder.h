#pragma once
/// An ALAC decoder set up the way a receiver sets one up: from the SDP "a=fmtp:96 ..." line alone,
/// never from our encoder's own configuration.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

/// The fmtp line of the sender's ALAC stream: 352 frames of 16-bit stereo at 44.1 kHz.
inline const QString kSenderALACFmtpLine = QStringLiteral("a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100");

class ALACTestDecoder
{
public:
    /// "a=fmtp:96 <frameLength> <compatibleVersion> <bitDepth> <pb> <mb> <kb> <channels> <maxRun>
    /// <maxFrameBytes> <avgBitRate> <sampleRate>". Null when the line or the decoder is unusable.
    static std::unique_ptr<ALACTestDecoder> fromFmtpLine(const QString &line);
    ~ALACTestDecoder();

    /// The 36-byte decoder configuration built from the line.
    const QByteArray &cookie() const { return m_cookie; }

    /// Decodes one ALAC payload and appends its interleaved 16-bit samples. False on a decode error.
    bool decode(std::span<const uint8_t> payload, std::vector<int16_t> &interleaved);

private:
    ALACTestDecoder() = default;
    struct State;
    std::unique_ptr<State> m_state;
    QByteArray m_cookie;
};

/// Interleaved 16-bit stereo compressed by the codec library's ALAC encoder at a compression
/// level, 352 frames a packet (whole packets only): how senders other than ours send.
std::vector<std::vector<uint8_t>> codecLibraryALACPackets(const std::vector<int16_t> &interleaved, int level = 2);
