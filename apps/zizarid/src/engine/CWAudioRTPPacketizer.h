#pragma once
/// Turns captured stereo audio into numbered, timestamped RTP audio packets, once for all network
/// speakers. Every packet is built in all three payload forms (L16, ALAC, encrypted ALAC).
///
/// Each packetizer run has its own random AES-128 key and IV; `rsaAESKey` and `aesIV` are the
/// texts the session announces for them. Used from one serial real-time queue only: no lock.

#include "crypto/CommonCryptor.h"
#include "engine/CWALACEncoder.h"
#include "engine/CWAudioKey.h"
#include "engine/CWRTPPacket.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

/// The RTP timestamp of the first packet ever made.
inline constexpr uint32_t CWAudioRTPPacketizerInitialTimestamp = 0x10000000;

class CWAudioRTPPacketizer
{
public:
    using PacketList = std::vector<CWRTPPacketRef>;

    /// A packetizer with the real encoder (44100 Hz); null when the encoder, the random key or the
    /// cryptor cannot be made.
    static std::unique_ptr<CWAudioRTPPacketizer> packetizer(const CWAudioKeyConfiguration &configuration = {});

    /// Prefer `packetizer`; check `isValid` after constructing directly.
    CWAudioRTPPacketizer(std::unique_ptr<CWALACEncoder> encoder, const CWAudioKeyConfiguration &configuration);
    virtual ~CWAudioRTPPacketizer();
    CWAudioRTPPacketizer(const CWAudioRTPPacketizer &) = delete;
    CWAudioRTPPacketizer &operator=(const CWAudioRTPPacketizer &) = delete;

    bool isValid() const { return _cryptor != nullptr && mEncoder != nullptr; }

    /// Converts `frames` interleaved float stereo frames to 16-bit, appends them to the pending
    /// frames and packetizes every whole 352 frames. `packets` is cleared and receives the packets
    /// (its capacity is reused). The optional out-parameters receive the timestamp and sequence
    /// number the next packet will carry. A frame count below 1 changes nothing.
    void packetizeAudio(const float *samples, int64_t frames, PacketList &packets, uint32_t *timestamp = nullptr,
                        uint16_t *sequenceNumber = nullptr);
    /// The same, but the packets are added to those `packets` holds already: a buffer converted in
    /// pieces still makes one list. Grows `packets` past its capacity only when the caller left
    /// no room.
    void appendPacketizedAudio(const float *samples, int64_t frames, PacketList &packets,
                               uint32_t *timestamp = nullptr, uint16_t *sequenceNumber = nullptr);

    /// The wrapped audio key for the "rsaaeskey" SDP line: 342 Base64 characters, no padding.
    /// Empty when the configured public key is unusable (then encrypted ALAC cannot be offered).
    const QString &rsaAESKey() const { return mRSAAESKey; }
    /// The IV for the "aesiv" SDP line: 22 Base64 characters, no padding.
    const QString &aesIV() const { return mAESIVString; }
    /// RSAModulusFingerprint of the public key the audio key is wrapped for; empty with rsaAESKey.
    const QByteArray &receiverKeyFingerprint() const { return mReceiverKeyFingerprint; }
    /// The raw key and IV the payloads are encrypted with. Never log them.
    const QByteArray &audioAESKey() const { return mAESKey; }
    const QByteArray &audioAESIV() const { return mAESIV; }

    /// Frames waiting for the next packet.
    uint32_t pendingFrames() const { return uint32_t(mFrameBuf.size() / 2); }

    /// Moves the numbering on, as a long run would (lets a test reach the wrap points, or start a
    /// stream where it likes). Before the first packet, or from the packetizer's own queue.
    void setNextPacketNumbers(uint32_t timestamp, uint16_t sequenceNumber)
    {
        mRTPTimestamp = timestamp;
        mSeqNum = sequenceNumber;
    }

protected:

    /// Encrypts the whole blocks of a payload in place, after resetting the cipher to the run's IV.
    virtual CCCryptorStatus encryptPayload(uint8_t *payload, size_t length);

private:
    /// A packet of the pool, and the room each of its ALAC forms has.
    struct PooledPacket
    {
        std::shared_ptr<CWRTPPacket> packet;
        uint32_t alacCapacity = 0;
    };

    /// Packets the ring starts with: the resend list's 1000 and room for the transmitters' batches.
    static constexpr size_t kPrefilledPackets = 1100;

    CWRTPPacketRef makePacket(const int16_t *samples);
    static PooledPacket makePooledPacket(uint32_t alacCapacity);
    /// The oldest packet of the pool when no one else holds it any more, else a new one put in
    /// the ring before it; its ALAC forms have room for `alacLength` bytes.
    const std::shared_ptr<CWRTPPacket> &reusablePacket(uint32_t alacLength);

    std::unique_ptr<CWALACEncoder> mEncoder;
    uint16_t mSeqNum = 0;
    std::vector<int16_t> mFrameBuf;
    uint32_t mRTPTimestamp = CWAudioRTPPacketizerInitialTimestamp;
    CCCryptorRef _cryptor = nullptr;
    QByteArray mAESKey;
    QByteArray mAESIV;
    QString mRSAAESKey;
    QString mAESIVString;
    QByteArray mReceiverKeyFingerprint;
    /// Every packet made, oldest first from `mNextPooled` on. Steady operation only recycles
    /// them: the resend list and the transmitters let go of packets in the order they were made,
    /// so the ring grows to the number of packets they keep and no further.
    std::vector<PooledPacket> mPacketPool;
    size_t mNextPooled = 0;
};
