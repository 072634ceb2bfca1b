#include "dezovurodarazar/SVSRTPAudioConnection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QtEndian>

#include <algorithm>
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
    // A payload that is no frame of the stream (noise, a wrong key) is as good as never sent: it
    // is not played, and its number stays missing, to be counted and asked for like any other.
    const int frames = packet->decodeWithKey(_currentKey(), mSamples);
    if (frames < 0) {
        if (isLogging())
            log(QStringLiteral("Could not decode %1").arg(packet->description()));
        return;
    }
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
    const double now = steadySeconds();
    if (mSyncCount.load(std::memory_order_acquire) != mJudgedSyncCount) {
        mJudgedSyncCount = mSyncCount.load(std::memory_order_acquire);
        // Now that the stream's place is known, a socket that waited for it may have proved itself.
        for (Candidate &c : mCandidates)
            if (!mHasSenderSocket && c.used && _isProven(c, now)) {
                _follow(c, now);
                break;
            }
    }
    size_t tail = mResentTail.load(std::memory_order_relaxed);
    const size_t head = mResentHead.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        const ResentSlot &slot = (*mResent)[tail % kResentSlots];
        const std::span<const uint8_t> packet(slot.bytes.data(), slot.length);
        // Sent again at our request from where the sender now is: a stream of its own that it
        // joins, late or not, but never one that leaps ahead of it.
        if (slot.fromSenderSocket) {
            if (!mHasSenderSocket)
                _judgeByResent(packet, now);
            else if (_continuesStream(packet, now))
                SVSRTPConnection::handlePacket(packet);
        }
        mResentTail.store(tail + 1, std::memory_order_release);
    }
}

void SVSRTPAudioConnection::_probe(Candidate &candidate, double now)
{
    candidate.probeAt = now;
    mProbedAt = now;
    mOwner->audioConnectionAsksForPacket(*this, candidate.lastSeq);
}

std::span<const uint8_t> SVSRTPAudioConnection::_heldCopy(const Candidate &candidate, uint16_t number) const
{
    for (size_t i = mHeldNext; i > 0 && i + kHeldSlots > mHeldNext; --i) {
        const HeldSlot &slot = (*mHeld)[(i - 1) % kHeldSlots];
        if (slot.serial == candidate.serial && slot.length >= SVSRTPAudioPacket::kHeaderLength
            && qFromBigEndian<uint16_t>(slot.bytes.data() + 2) == number)
            return {slot.bytes.data(), slot.length};
    }
    return {};
}

void SVSRTPAudioConnection::_judgeByResent(std::span<const uint8_t> resent, double now)
{
    if (resent.size() < SVSRTPAudioPacket::kHeaderLength)
        return;
    const auto number = qFromBigEndian<uint16_t>(resent.data() + 2);
    Candidate *proven = nullptr;
    for (Candidate &c : mCandidates) {
        if (!c.used)
            continue;
        const std::span<const uint8_t> copy = _heldCopy(c, number);
        if (copy.empty())
            continue;
        // Number, timestamp and payload: what the sender sent is the sender's alone (the
        // header's first byte and its source id may be written anew).
        const bool same = copy.size() == resent.size() && std::memcmp(copy.data() + 2, resent.data() + 2, 6) == 0
                          && std::memcmp(copy.data() + 12, resent.data() + 12, resent.size() - 12) == 0;
        (same ? c.vouched : c.impostor) = true;
        if (same && !proven)
            proven = &c;
    }
    if (proven && _isProven(*proven, now))
        _follow(*proven, now);
}

double SVSRTPAudioConnection::_aheadAllowance(double now) const
{
    return kFarAheadPackets + std::max(0.0, now - mStreamHeardAt) * kTimestampsPerSec / RTPFramesPerPacket;
}

bool SVSRTPAudioConnection::_continuesStream(std::span<const uint8_t> data, double now) const
{
    if (data.size() < SVSRTPAudioPacket::kHeaderLength)
        return true; // not a packet: what the audio path makes of it (a log line)
    if (!mSequence.hasLastSeqNum())
        return true;
    const int ahead = int16_t(uint16_t(qFromBigEndian<uint16_t>(data.data() + 2) - mSequence.lastSeqNum()));
    if (ahead <= 0)
        return ahead >= -kBehindPackets;
    return ahead <= _aheadAllowance(now);
}

bool SVSRTPAudioConnection::_liesNearSync(uint32_t timestamp) const
{
    const int64_t fromSync = int32_t(timestamp - mSyncTimestamp.load(std::memory_order_relaxed));
    return fromSync >= -kFirstPacketBeforeSync && fromSync <= kFirstPacketAfterSync;
}

bool SVSRTPAudioConnection::admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source)
{
    const bool fromSender = isSenderSocket(source);
    // Not an audio packet of ours: the audio path logs the sender's; anyone else's is nothing.
    if (data.size() < SVSRTPAudioPacket::kHeaderLength || !acceptsPayloadType(data[1] & 0x7F))
        return fromSender;
    const double now = arrivalTime();
    if (fromSender && _continuesStream(data, now)) {
        mStreamHeardAt = now;
        return true;
    }
    _noteCandidate(data, source, fromSender, now);
    return false;
}

void SVSRTPAudioConnection::_noteCandidate(std::span<const uint8_t> data, const sockaddr_storage &source, bool fromSender,
                                           double now)
{
    if (data.size() > kHeldSlotLength)
        return;
    Candidate *candidate = nullptr;
    for (Candidate &c : mCandidates)
        if (c.used && isSameSocket(c.source, source))
            candidate = &c;
    if (!candidate) {
        // A newcomer takes the place of the socket heard from least recently.
        candidate = &mCandidates[0];
        for (Candidate &c : mCandidates)
            if (!c.used || (candidate->used && c.lastArrival < candidate->lastArrival))
                candidate = &c;
        *candidate = Candidate{};
        candidate->used = true;
        candidate->source = source;
    }
    Candidate &c = *candidate;
    const uint8_t payloadType = data[1] & 0x7F;
    const auto number = qFromBigEndian<uint16_t>(data.data() + 2);
    const auto timestamp = qFromBigEndian<uint32_t>(data.data() + 4);
    const auto step = uint16_t(number - c.lastSeq);
    // Late, or sent again: a sender may resend on its audio socket what it is asked for (and
    // the system's own sender has been seen to resend a packet of its previous stream under that
    // number). The run goes on; a copy that fits it and is not held yet is kept with it.
    const int behind = int16_t(uint16_t(c.lastSeq - number));
    if (c.count > 0 && behind >= 0 && behind <= kBehindPackets) {
        if (behind > 0 && payloadType == c.payloadType && timestamp == uint32_t(c.lastTimestamp - uint32_t(behind) * RTPFramesPerPacket)
            && _heldCopy(c, number).empty())
            _hold(data, c.serial);
        return;
    }
    const bool continues = c.count > 0 && step <= kCandidateGap && payloadType == c.payloadType
                           && timestamp == uint32_t(c.lastTimestamp + uint32_t(step) * RTPFramesPerPacket);
    if (!continues) {
        c.vouched = false;
        c.serial = ++mCandidateSerial;
        c.count = 0;
        c.payloadType = payloadType;
        c.firstTimestamp = timestamp;
        c.firstArrival = now;
        c.fromSender = fromSender;
        // Where a socket that moved would go on: right after the newest packet, as far on as the
        // time since says, and stamped for its place.
        c.fitsWhereItStarts = false;
        if (mHasSenderSocket && mSequence.hasLastSeqNum()) {
            const int ahead = int16_t(uint16_t(number - mSequence.lastSeqNum()));
            c.fitsWhereItStarts = ahead >= 1 && ahead <= _aheadAllowance(now) && payloadType == mStreamPayloadType
                                  && timestamp == uint32_t(mNewestTimestamp + uint32_t(ahead) * RTPFramesPerPacket);
        }
    }
    ++c.count;
    c.lastSeq = number;
    c.lastTimestamp = timestamp;
    c.lastArrival = now;
    _hold(data, c.serial);
    if (_isProven(c, now)) {
        _follow(c, now);
        return;
    }
    // The stream's first socket is the one the sender vouches for. It is asked at once, before
    // any sync (a sender may send a second of audio before its first), and again now and then
    // (the request or its answer may be lost), but for no socket more often than that: whatever
    // another socket sends makes no more requests to the sender than that.
    if (!mHasSenderSocket && !c.impostor && now - c.probeAt >= kQuietSeconds && now - mProbedAt >= kProbeInterval)
        _probe(c, now);
}

void SVSRTPAudioConnection::_hold(std::span<const uint8_t> data, uint32_t serial)
{
    HeldSlot &slot = (*mHeld)[mHeldNext++ % kHeldSlots];
    std::memcpy(slot.bytes.data(), data.data(), data.size());
    slot.length = data.size();
    slot.serial = serial;
}

bool SVSRTPAudioConnection::_isProven(const Candidate &candidate, double now) const
{
    // What the sender itself resends the same is its own, wherever the stream lies.
    if (!mHasSenderSocket && candidate.vouched && !candidate.impostor)
        return true;
    if (candidate.count < kProofPackets)
        return false;
    if (mHasSenderSocket) {
        // While the sender's socket goes on, nobody else is the sender, however well they fit.
        if (now - mStreamHeardAt < kQuietSeconds)
            return false;
        return candidate.fromSender || candidate.fitsWhereItStarts;
    }
    // The first socket: only the syncs from the sender's control port say where the stream lies.
    if (candidate.impostor || mSyncCount.load(std::memory_order_acquire) == 0 || !_liesNearSync(candidate.lastTimestamp))
        return false;
    if (candidate.lastArrival - candidate.firstArrival < kQuietSeconds)
        return false;
    for (const Candidate &other : mCandidates)
        if (&other != &candidate && other.used && !other.impostor && now - other.lastArrival < kQuietSeconds
            && _liesNearSync(other.lastTimestamp))
            return false; // two sockets send the stream: whoever stops first is not the sender
    return true;
}

void SVSRTPAudioConnection::_follow(Candidate &candidate, double now)
{
    const bool moved = mHasSenderSocket;
    // A socket that went on where the stream was keeps its numbers (what was lost between is
    // asked for); anywhere else is a new place, from which nothing before counts as missing.
    if (!(moved && !candidate.fromSender && candidate.fitsWhereItStarts))
        mSequence.reset();
    setSenderSocket(candidate.source);
    mStreamHeardAt = now;
    if (isLogging())
        log(QStringLiteral("The sender's audio comes from port %1 now").arg(portOfAddress(candidate.source)));
    const uint32_t serial = candidate.serial;
    for (Candidate &c : mCandidates)
        c = Candidate{};
    // What it sent meanwhile, in the order it came.
    for (size_t i = mHeldNext > kHeldSlots ? mHeldNext - kHeldSlots : 0; i < mHeldNext; ++i) {
        HeldSlot &slot = (*mHeld)[i % kHeldSlots];
        if (slot.serial != serial)
            continue;
        slot.serial = 0;
        takeHeldPacket(std::span<const uint8_t>(slot.bytes.data(), slot.length));
    }
    if (moved)
        mOwner->audioConnectionSenderSocketDidMove(*this);
}

void SVSRTPAudioConnection::setClockDelta(double clockDelta)
{
    mClockDelta.store(clockDelta);
    _updateDeltas();
}

void SVSRTPAudioConnection::setNowPlayingTimestamp(int64_t timestamp, double time)
{
    mSyncTimestamp.store(uint32_t(timestamp), std::memory_order_relaxed);
    mSyncCount.fetch_add(1, std::memory_order_release);
    // Packets that came before it may wait for it: the sender is asked about them now, not only
    // once another packet comes (a sender that sent one packet and its sync sends no more unasked).
    _wake();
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
