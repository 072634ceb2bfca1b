#include "dezovurodarazar/SVSRTPAudioConnection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QtEndian>

#include <cstring>
#include <utility>

std::unique_ptr<SVSRTPAudioConnection> SVSRTPAudioConnection::connectionWithOwner(SVSRTPConnectionOwner *owner,
                                                                                  std::shared_ptr<SVSRTPAudioPacketConsumer> consumer,
                                                                                  int preferredPort)
{
    std::unique_ptr<SVSRTPAudioConnection> connection(new SVSRTPAudioConnection(owner, std::move(consumer), preferredPort));
    if (!connection->isValid() || !connection->mDecoder || connection->mWakeDescriptor < 0)
        return nullptr;
    return connection;
}

SVSRTPAudioConnection::SVSRTPAudioConnection(SVSRTPConnectionOwner *owner, std::shared_ptr<SVSRTPAudioPacketConsumer> consumer,
                                             int preferredPort)
    : SVSRTPConnection(owner, preferredPort, true), mPlayer(std::move(consumer)),
      mDecoder(SVSAudioDecoder::decoderWithPacketFrameCount(int(RTPFramesPerPacket))),
      mResent(std::make_unique<std::array<ResentSlot, kResentSlots>>()),
      mHeld(std::make_unique<std::array<HeldSlot, kHeldSlots>>())
{
    mWakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SVSRTPAudioConnection::~SVSRTPAudioConnection()
{
    stop();
    if (mWakeDescriptor >= 0)
        ::close(mWakeDescriptor);
}

void SVSRTPAudioConnection::stop()
{
    if (mPlayer)
        mPlayer->stop();
    SVSRTPConnection::stop();
}

bool SVSRTPAudioConnection::acceptsPayloadType(uint8_t payloadType) const
{
    return payloadType == SVSRTPAudioPacket::kALACPayloadType || payloadType == SVSRTPAudioPacket::kL16PayloadType;
}

void SVSRTPAudioConnection::handlePacket(std::span<const uint8_t> data, uint8_t)
{
    const auto packet = SVSRTPAudioPacket::packetWithData(data, mDecoder.get());
    if (!packet) {
        log(QStringLiteral("Bad audio packet data %1")
                .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size())).toHex())));
        return;
    }
    mPacketsReceived.fetch_add(1, std::memory_order_relaxed);
    const uint16_t number = packet->sequenceNumber();
    if (mSequence.isNewPacket(number)) {
        const SVSRTPSequenceRange missing = mSequence.missingRangeForNewPacket(number);
        mPacketsLost.fetch_add(missing.length, std::memory_order_relaxed);
        mSequence.noteNumber(number);
        mNewestTimestamp = packet->timestamp();
        mStreamPayloadType = packet->payloadType();
        mOwner->audioConnectionReceivedNewSequenceNumber(*this, number, missing);
    } else {
        mOwner->audioConnectionReceviedOldSequenceNumber(*this, number);
    }
    const int frames = packet->decodeWithKey(_currentKey(), mSamples);
    if (frames < 0) {
        // Its audio is as gone as a packet that never came.
        mPacketsLost.fetch_add(1, std::memory_order_relaxed);
        log(QStringLiteral("Could not decode %1").arg(packet->description()));
        return;
    }
    if (mPlayer)
        mPlayer->addPacket(*packet, std::span<const float>(mSamples).first(size_t(frames) * 2));
}

const SVSRTPAudioKey *SVSRTPAudioConnection::_currentKey()
{
    const uint32_t generation = mKeyGeneration.load(std::memory_order_acquire);
    if (generation != mUsedKeyGeneration) {
        std::unique_lock guard(mKeyLock, std::try_to_lock);
        if (guard.owns_lock()) {
            // Made here, once a session, so that the key in use is only ever touched here.
            mKey = SVSRTPAudioKey::keyWithKey(mAESKey, mAESIV);
            mUsedKeyGeneration = generation;
        }
    }
    return mKey.get();
}

void SVSRTPAudioConnection::setAESKey(const QByteArray &key)
{
    std::lock_guard guard(mKeyLock);
    mAESKey = key;
    mKeyGeneration.fetch_add(1, std::memory_order_release);
}

void SVSRTPAudioConnection::setAESIV(const QByteArray &iv)
{
    std::lock_guard guard(mKeyLock);
    mAESIV = iv;
    mKeyGeneration.fetch_add(1, std::memory_order_release);
}

void SVSRTPAudioConnection::handleResentPacket(std::span<const uint8_t> packet, bool fromSenderSocket)
{
    const size_t head = mResentHead.load(std::memory_order_relaxed);
    if (packet.size() > kResentSlotLength || head - mResentTail.load(std::memory_order_acquire) >= kResentSlots)
        return;
    ResentSlot &slot = (*mResent)[head % kResentSlots];
    std::memcpy(slot.bytes.data(), packet.data(), packet.size());
    slot.length = packet.size();
    slot.fromSenderSocket = fromSenderSocket;
    mResentHead.store(head + 1, std::memory_order_release);
    _wake();
}

void SVSRTPAudioConnection::_wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(mWakeDescriptor, &one, sizeof one);
}

void SVSRTPAudioConnection::handleWake()
{
    if (mSyncCount.load(std::memory_order_acquire) != mJudgedSyncCount)
        _judgeHeldPackets();
    size_t tail = mResentTail.load(std::memory_order_relaxed);
    const size_t head = mResentHead.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        const ResentSlot &slot = (*mResent)[tail % kResentSlots];
        const std::span<const uint8_t> packet(slot.bytes.data(), slot.length);
        // A packet resent from another socket is one of the stream's only when it fits it.
        if (slot.fromSenderSocket || _fitsStream(packet))
            SVSRTPConnection::handlePacket(packet);
        mResentTail.store(tail + 1, std::memory_order_release);
    }
}

bool SVSRTPAudioConnection::_fitsStream(std::span<const uint8_t> data) const
{
    if (data.size() < 12 || !mSequence.hasLastSeqNum() || (data[1] & 0x7F) != mStreamPayloadType)
        return false;
    const auto ahead = int16_t(uint16_t(qFromBigEndian<uint16_t>(data.data() + 2) - mSequence.lastSeqNum()));
    if (ahead < -kProofPacketsBehind || ahead > kProofPacketsAhead)
        return false;
    return qFromBigEndian<uint32_t>(data.data() + 4) == uint32_t(mNewestTimestamp + uint32_t(int32_t(ahead) * int32_t(RTPFramesPerPacket)));
}

bool SVSRTPAudioConnection::provesStream(std::span<const uint8_t> data, const sockaddr_storage &source)
{
    if (data.size() < 12)
        return false;
    if (mSequence.hasLastSeqNum())
        return _fitsStream(data);
    // Nothing taken yet: where the stream lies only its syncs say. Until the first comes the
    // packet waits (the sender's first packets may come before its first sync).
    if (mSyncCount.load(std::memory_order_acquire) == 0) {
        if (data.size() <= kResentSlotLength && mHeldCount < kHeldSlots) {
            HeldSlot &slot = (*mHeld)[mHeldCount++];
            std::memcpy(slot.bytes.data(), data.data(), data.size());
            slot.length = data.size();
            slot.source = source;
        }
        return false;
    }
    const int64_t fromSync = int32_t(qFromBigEndian<uint32_t>(data.data() + 4) - mSyncTimestamp.load(std::memory_order_relaxed));
    return fromSync >= -kFirstPacketBeforeSync && fromSync <= kFirstPacketAfterSync;
}

void SVSRTPAudioConnection::_judgeHeldPackets()
{
    mJudgedSyncCount = mSyncCount.load(std::memory_order_acquire);
    const size_t count = std::exchange(mHeldCount, 0);
    for (size_t i = 0; i < count; ++i) {
        const HeldSlot &slot = (*mHeld)[i];
        const std::span<const uint8_t> packet(slot.bytes.data(), slot.length);
        if (!isSenderSocket(slot.source)) {
            if (!provesStream(packet, slot.source))
                continue;
            setSenderSocket(slot.source);
        }
        mOwner->connectionComponentReceivedPacket(*this);
        SVSRTPConnection::handlePacket(packet);
    }
}

void SVSRTPAudioConnection::setClockDelta(double clockDelta)
{
    mClockDelta.store(clockDelta);
    _updateDeltas();
}

void SVSRTPAudioConnection::setNowPlayingTimestamp(int64_t timestamp, double time)
{
    mSyncTimestamp.store(uint32_t(timestamp), std::memory_order_relaxed);
    if (mSyncCount.fetch_add(1, std::memory_order_release) == 0)
        _wake(); // packets may be waiting for it
    if (mSyncFilterReset.exchange(false))
        mSyncFilter.reset();
    mTimestampDelta.store(mSyncFilter.add(double(timestamp) / kTimestampsPerSec - time));
    _updateDeltas();
    if (mPlayer)
        mPlayer->setCanStartPlaying();
}

void SVSRTPAudioConnection::_updateDeltas()
{
    if (mPlayer)
        mPlayer->setPlaybackTimeDelta(mClockDelta.load() + mTimestampDelta.load());
}

float SVSRTPAudioConnection::monitorVolume() const
{
    return mPlayer ? mPlayer->monitorVolume() : 1.0f;
}

void SVSRTPAudioConnection::setMonitorVolume(float volume)
{
    if (mPlayer)
        mPlayer->setMonitorVolume(volume);
}

float SVSRTPAudioConnection::playbackVolume() const
{
    return mPlayer ? mPlayer->playbackVolume() : 1.0f;
}

void SVSRTPAudioConnection::setPlaybackVolume(float volume)
{
    if (mPlayer)
        mPlayer->setPlaybackVolume(volume);
}

void SVSRTPAudioConnection::setPlaybackDevice(uint32_t deviceID)
{
    if (mPlayer)
        mPlayer->setPlaybackDevice(deviceID);
}

void SVSRTPAudioConnection::audioSessionInterrupted()
{
    if (mPlayer)
        mPlayer->audioSessionInterrupted();
}

bool SVSRTPAudioConnection::audioSessionResumed()
{
    return mPlayer && mPlayer->audioSessionResumed();
}

void SVSRTPAudioConnection::flush()
{
    mSyncFilterReset = true;
    if (mPlayer)
        mPlayer->flush();
}
