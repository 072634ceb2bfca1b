/*
 * Float audio is converted to 16-bit samples that collect in mFrameBuf until a packet's worth is
 * there. makePacket then encodes each full block, takes a packet from the pool ring, writes the
 * three forms under one sequence number and timestamp, and steps both numbers on. The constructor
 * sets up key, IV, cryptor and wrapped key in that order and may stop early, so isValid has to
 * hold before audio is passed in. Samples short of a full packet wait for the next call.
 */
#include "engine/CWAudioRTPPacketizer.h"

#include "crypto/CommonRandom.h"
#include "crypto/RSAPublicKey.h"
#include "foundation/Assert.h"
#include "virirez/FNDebugCenter.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Counts single samples, not frames: 352 stereo frames are 704 values.
constexpr uint32_t kPacketSamples = RTPFramesPerPacket * 2;
// Has to cover the header and the 704 two-byte samples that makePacket writes, 1408 bytes of
// payload.
constexpr uint32_t kL16PacketLength = CWRTPHeaderSize + RTPFramesPerPacket * CWALACEncoderShortFrameSize;
constexpr uint8_t kSSRC[4] = {0x62, 0x74, 0x05, 0xB9};
/// The largest ALAC form the codec makes: an uncompressed frame that also carries its sample
/// count (4 bytes more than ours). Bigger ones (a test encoder's) grow their packet's buffers.
constexpr uint32_t kTypicalALACCapacity = CWRTPHeaderSize + CWALACEncoderVerbatimFrameBytes + 4;

int16_t sampleFromFloat(float sample)
{
    // NaN fails both range checks below and would reach the integer cast, where its result is
    // undefined.
    if (std::isnan(sample))
        return 0;
    // Scaling 1.0 would give 32768, one more than int16_t holds, so the top is clamped before the
    // cast.
    if (sample > 0.9999694f)
        return 32767;
    if (sample < -1.0f)
        return -32768;
    // The cast drops the fraction: 0.5 gives 16384, and exactly -1.0 gives -32768, which still
    // fits.
    return int16_t(sample * 32768.0f);
}

void writeHeader(uint8_t *packet, uint8_t payloadType, uint16_t sequenceNumber, uint32_t timestamp)
{
    // RTP version 2 with no padding, extension or contributing sources. The header takes 12 bytes,
    // with its numbers in network byte order.
    packet[0] = 0x80;
    packet[1] = payloadType;
    qToBigEndian(sequenceNumber, packet + 2);
    qToBigEndian(timestamp, packet + 4);
    std::memcpy(packet + 8, kSSRC, sizeof kSSRC);
}

QString base64WithoutPadding(const QByteArray &bytes)
{
    // 16 bytes encode to 24 characters, two of them padding, which leaves 22.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

} // namespace

std::unique_ptr<CWAudioRTPPacketizer> CWAudioRTPPacketizer::packetizer(const CWAudioKeyConfiguration &configuration)
{
    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    if (!encoder) {
        qWarning("CWAudioRTPPacketizer: no ALAC encoder");
        return nullptr;
    }
    auto packetizer = std::make_unique<CWAudioRTPPacketizer>(std::move(encoder), configuration);
    // A receiver key that could not be used does not fail this check; it shows as an empty
    // rsaAESKey.
    if (!packetizer->isValid())
        return nullptr;
    return packetizer;
}

CWAudioRTPPacketizer::CWAudioRTPPacketizer(std::unique_ptr<CWALACEncoder> encoder,
                                           const CWAudioKeyConfiguration &configuration)
    : mEncoder(std::move(encoder))
{
    // Room for a few large capture buffers, so that steady operation never grows it.
    mFrameBuf.reserve(8192 * 2);
    // The resend list keeps 1000 packets and the transmitters a few batches more: made here, the
    // ring has them all before the first packet, so the stream's thread never allocates while
    // the resend list fills (its first eight seconds).
    mPacketPool.reserve(2048);
    // Prefilling stays below the 2048 reserved entries, so reusablePacket can insert 948 more
    // before the vector has to reallocate.
    for (size_t i = 0; i < kPrefilledPackets; ++i)
        mPacketPool.push_back(makePooledPacket(kTypicalALACCapacity));

    // The size alone decides: 16 bytes are taken as they are, an empty array quietly means a
    // random key, and any other length, such as 15, means a random key with a warning.
    if (configuration.fixedAudioKey.size() == 16) {
        mAESKey = configuration.fixedAudioKey;
        mAESIV = configuration.fixedAudioKey;
    } else {
        if (!configuration.fixedAudioKey.isEmpty())
            qWarning("CWAudioRTPPacketizer: the fixed audio key is not 16 bytes; using a random key");
        mAESKey = QByteArray(16, '\0');
        mAESIV = QByteArray(16, '\0');
        const CCRNGStatus keyStatus = CCRandomGenerateBytes(mAESKey.data(), size_t(mAESKey.size()));
        const CCRNGStatus ivStatus = CCRandomGenerateBytes(mAESIV.data(), size_t(mAESIV.size()));
        // Returning here leaves _cryptor null, which is how isValid reports the failure.
        if (keyStatus != kCCSuccess || ivStatus != kCCSuccess) {
            qWarning("CCRandomGenerateBytes: %i", int(keyStatus != kCCSuccess ? keyStatus : ivStatus));
            return;
        }
    }
    mAESIVString = base64WithoutPadding(mAESIV);

    // No padding option is set, so the cipher puts out as many bytes as it takes in;
    // encryptPayload therefore passes whole blocks.
    const CCCryptorStatus status = CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES128, 0, mAESKey.constData(),
                                                   size_t(mAESKey.size()), mAESIV.constData(), &_cryptor);
    if (status != kCCSuccess) {
        qWarning("CCCryptorCreate: %i", int(status));
        _cryptor = nullptr;
        return;
    }

    // Failures from here on are not fatal: the cryptor exists, so packets are still made, and the
    // wrapped key and fingerprint both stay empty.
    Error error;
    const auto publicKey = RSAPublicKey::keyWithPEM(configuration.receiverPublicKeyPEM, &error);
    QByteArray wrapped;
    if (!publicKey) {
        qWarning("CWAudioRTPPacketizer: receiver public key unusable: %s", qUtf8Printable(error.localizedDescription()));
    } else if (const ErrorOr failure = publicKey->encryptOAEPSHA1(
                   std::span(reinterpret_cast<const uint8_t *>(mAESKey.constData()), size_t(mAESKey.size())), wrapped)) {
        qWarning("CWAudioRTPPacketizer: could not wrap the audio key: %s", qUtf8Printable(failure->localizedDescription()));
    } else {
        mRSAAESKey = base64WithoutPadding(wrapped);
        mReceiverKeyFingerprint = publicKey->fingerprint();
    }
}

CWAudioRTPPacketizer::~CWAudioRTPPacketizer()
{
    CCCryptorRelease(_cryptor);
}

void CWAudioRTPPacketizer::packetizeAudio(const float *samples, int64_t frames, PacketList &packets,
                                          uint32_t *timestamp, uint16_t *sequenceNumber)
{
    // The list is emptied even when `frames` is below 1, while the out-parameters are then left
    // untouched.
    packets.clear();
    appendPacketizedAudio(samples, frames, packets, timestamp, sequenceNumber);
}

void CWAudioRTPPacketizer::appendPacketizedAudio(const float *samples, int64_t frames, PacketList &packets,
                                                 uint32_t *timestamp, uint16_t *sequenceNumber)
{
    if (frames < 1)
        return;
    FN_PARAMETER_ASSERT(samples != nullptr);

    const size_t pending = mFrameBuf.size();
    // New samples go right behind the pending ones. The write pointer is taken after the resize,
    // which may move the storage.
    mFrameBuf.resize(pending + size_t(frames) * 2);
    int16_t *converted = mFrameBuf.data() + pending;
    for (size_t i = 0; i < size_t(frames) * 2; ++i)
        converted[i] = sampleFromFloat(samples[i]);

    // With 100 frames pending and 1000 new ones, 2200 samples make 3 packets and 44 frames stay
    // behind.
    const size_t count = mFrameBuf.size() / kPacketSamples;
    for (size_t n = 0; n < count; ++n)
        packets.push_back(makePacket(mFrameBuf.data() + n * kPacketSamples));

    const size_t used = count * kPacketSamples;
    if (used > 0) {
        // At most 351 frames remain; they move to the front so that the next call continues the
        // same packet.
        std::memmove(mFrameBuf.data(), mFrameBuf.data() + used, (mFrameBuf.size() - used) * sizeof(int16_t));
        mFrameBuf.resize(mFrameBuf.size() - used);
    }

    if (timestamp)
        *timestamp = mRTPTimestamp;
    if (sequenceNumber)
        *sequenceNumber = mSeqNum;
}

CCCryptorStatus CWAudioRTPPacketizer::encryptPayload(uint8_t *payload, size_t length)
{
    // Each packet starts again from the run's IV, so a receiver can decrypt it even when the one
    // before was lost or arrives later.
    CCCryptorStatus status = CCCryptorReset(_cryptor, mAESIV.constData());
    if (status != kCCSuccess) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "CCCryptorReset: %i", int(status));
        return status;
    }
    // Bytes after the last whole block stay unencrypted: of 100 bytes, 96 are encrypted and 4 are
    // left as they were.
    const size_t whole = length - length % kCCBlockSizeAES128;
    size_t moved = 0;
    status = CCCryptorUpdate(_cryptor, payload, whole, payload, whole, &moved);
    // A short output counts as failure even when the status is success, because the payload would
    // be partly encrypted.
    if (status != kCCSuccess || moved != whole) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "CCCryptorUpdate: %i", int(status));
        return status != kCCSuccess ? status : kCCUnspecifiedError;
    }
    return kCCSuccess;
}

CWAudioRTPPacketizer::PooledPacket CWAudioRTPPacketizer::makePooledPacket(uint32_t alacCapacity)
{
    // The buffers start uninitialised; makePacket fills them and sets the lengths before a packet
    // is handed out.
    auto packet = std::make_shared<CWRTPPacket>(
        CWRTPPacket::Data{kL16PacketLength, std::make_unique_for_overwrite<uint8_t[]>(kL16PacketLength)},
        CWRTPPacket::Data{alacCapacity, std::make_unique_for_overwrite<uint8_t[]>(alacCapacity)},
        CWRTPPacket::Data{alacCapacity, std::make_unique_for_overwrite<uint8_t[]>(alacCapacity)});
    return PooledPacket{std::move(packet), alacCapacity};
}

const std::shared_ptr<CWRTPPacket> &CWAudioRTPPacketizer::reusablePacket(uint32_t alacLength)
{
    // A use count of 1 means that the pool holds the sole reference, so rewriting the packet
    // disturbs no reader.
    if (mNextPooled < mPacketPool.size() && mPacketPool[mNextPooled].packet.use_count() == 1) {
        // Everyone else has let go: their last reads of it happen before the rewrite.
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
        // Room for what the codec can make of 352 frames, so that the buffers never need to grow.
        mPacketPool.insert(mPacketPool.begin() + ptrdiff_t(mNextPooled),
                           makePooledPacket(std::max(alacLength, kTypicalALACCapacity)));
    }
    // Looked up after the insertion, which may move the entries. If slot 5 was still held, the new
    // packet takes slot 5, the held one shifts to 6, and 6 is tried next.
    PooledPacket &pooled = mPacketPool[mNextPooled];
    mNextPooled = (mNextPooled + 1) % mPacketPool.size();
    // One capacity stands for both ALAC buffers, so they have to grow together.
    if (pooled.alacCapacity < alacLength) {
        pooled.packet->fUnencryptedData.bytes = std::make_unique_for_overwrite<uint8_t[]>(alacLength);
        pooled.packet->fEncryptedData.bytes = std::make_unique_for_overwrite<uint8_t[]>(alacLength);
        pooled.alacCapacity = alacLength;
    }
    return pooled.packet;
}

CWRTPPacketRef CWAudioRTPPacketizer::makePacket(const int16_t *samples)
{
    uint8_t encoded[CWALACEncoderMaximumOutputBytes];
    // Goes in as the size of the input in bytes and comes back as the size of the encoded frame.
    uint32_t encodedLength = RTPFramesPerPacket * CWALACEncoderShortFrameSize;
    const int32_t status = mEncoder->encodeData(reinterpret_cast<const uint8_t *>(samples), encoded, &encodedLength);
    if (status != 0) {
        // Keep the slot on the timeline: an uncompressed frame carries the same audio.
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s: no bytes encoded", __func__);
        encodedLength = CWALACEncoder::writeVerbatimFrame(samples, encoded);
    }

    const uint32_t alacLength = CWRTPHeaderSize + encodedLength;
    const std::shared_ptr<CWRTPPacket> &pooled = reusablePacket(alacLength);
    CWRTPPacket &packet = *pooled;

    uint8_t *l16 = packet.fL16Data.bytes.get();
    packet.fL16Data.length = kL16PacketLength;
    writeHeader(l16, CWRTPPayloadTypeL16, mSeqNum, mRTPTimestamp);
    for (uint32_t i = 0; i < kPacketSamples; ++i)
        qToBigEndian(samples[i], l16 + CWRTPHeaderSize + i * 2);

    uint8_t *alac = packet.fUnencryptedData.bytes.get();
    packet.fUnencryptedData.length = alacLength;
    writeHeader(alac, CWRTPPayloadTypeALAC, mSeqNum, mRTPTimestamp);
    std::memcpy(alac + CWRTPHeaderSize, encoded, encodedLength);

    uint8_t *encrypted = packet.fEncryptedData.bytes.get();
    // Copying the whole ALAC packet first supplies the header and the tail bytes that
    // encryptPayload leaves alone.
    std::memcpy(encrypted, alac, alacLength);
    // Never let a half-encrypted payload out: on failure the packet has no encrypted form.
    packet.fEncryptedData.length =
        encryptPayload(encrypted + CWRTPHeaderSize, encodedLength) == kCCSuccess ? alacLength : 0;

    // Both numbers advance even when encoding or encryption failed, and wrap as unsigned values:
    // 65535 is followed by 0. The initial timestamp 0x10000000 is followed by 0x10000160.
    ++mSeqNum;
    mRTPTimestamp += RTPFramesPerPacket;
    return pooled;
}
