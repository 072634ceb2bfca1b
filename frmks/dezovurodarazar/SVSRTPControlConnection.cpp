#include "dezovurodarazar/SVSRTPControlConnection.h"

#include "dezovurodarazar/SVSUDPSocket.h"
#include "zirorez/RTPFramesPerPacket.h"
#include "zirorez/RTPFromTime.h"

#include <QtEndian>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

std::unique_ptr<SVSRTPControlConnection> SVSRTPControlConnection::connectionWithOwner(SVSRTPConnectionOwner *owner, int preferredPort)
{
    std::unique_ptr<SVSRTPControlConnection> connection(new SVSRTPControlConnection(owner, preferredPort));
    return connection->isValid() ? std::move(connection) : nullptr;
}

SVSRTPControlConnection::SVSRTPControlConnection(SVSRTPConnectionOwner *owner, int preferredPort)
    : SVSRTPConnection(owner, preferredPort, false),
      mResendManager(std::make_unique<SVSRTPResendManager>([this](const QString &line) { log(line); },
                                                           [this] { return isLogging(); }))
{
}

void SVSRTPControlConnection::setRemoteAddress(int controlPort)
{
    mRemoteControlPort.store(controlPort);
}

bool SVSRTPControlConnection::acceptsPayloadType(uint8_t payloadType) const
{
    return payloadType == kSyncPayloadType || payloadType == kResentAudioPayloadType;
}

bool SVSRTPControlConnection::_namedPortIsGone(double now) const
{
    const double heard = mNamedHeardAt.load();
    return now - heard >= kNamedQuietSeconds || mAudioMovedAt.load() > heard;
}

int SVSRTPControlConnection::_followedPort(double now) const
{
    const int candidate = mCandidatePort.load();
    if (candidate <= 0 || now - mCandidateHeardAt.load() >= kNamedQuietSeconds || !_namedPortIsGone(now))
        return 0;
    return candidate;
}

void SVSRTPControlConnection::senderAudioDidMove()
{
    mAudioMovedAt.store(steadySeconds());
}

bool SVSRTPControlConnection::admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source)
{
    const double now = arrivalTime();
    const int port = portOfAddress(source);
    // The port the sender named at SETUP is its own, whatever else speaks.
    const int named = mRemoteControlPort.load();
    if (named > 0 && port == named) {
        mNamedHeardAt.store(now);
        return true;
    }
    if (data.size() < 4)
        return false;
    const uint8_t payloadType = data[1] & 0x7F;
    bool keepsTimeline = false;
    if (payloadType == kSyncPayloadType && data.size() == 20 && mHasSyncTimeline) {
        // The sender's timeline runs on at its rate from its last sync: only the sender knows where.
        const uint32_t timestamp = qFromBigEndian<uint32_t>(data.data() + 4);
        const auto expected = uint32_t(mSyncTimestamp + uint32_t(std::llround((now - mSyncArrival) * 44100.0)));
        keepsTimeline = std::abs(int64_t(int32_t(timestamp - expected))) <= kSyncTimelineSlack;
        if (keepsTimeline) {
            mCandidatePort.store(port);
            mCandidateHeardAt.store(now);
        }
    }
    if (port != _followedPort(now))
        return false;
    if (payloadType == kSyncPayloadType && !keepsTimeline)
        return false;
    if (mLoggedFollowedPort != port) {
        mLoggedFollowedPort = port;
        log(QStringLiteral("The sender's control port %1 is gone: hearing it on port %2").arg(named).arg(port));
    }
    return true;
}

void SVSRTPControlConnection::handlePacket(std::span<const uint8_t> data, uint8_t payloadType)
{
    if (payloadType == kResentAudioPayloadType) {
        // The original audio packet follows a 4-byte header of its own.
        mOwner->controlConnectionReceivedResentPacket(*this, data.subspan(4), true);
        return;
    }
    _handleSync(data);
}

void SVSRTPControlConnection::_handleSync(std::span<const uint8_t> data)
{
    if (data.size() > 20) {
        log(QStringLiteral("Bad sync packet length %1").arg(data.size()));
        return;
    }
    if (data.size() < 20) {
        log(QStringLiteral("Bad sync packet data %1")
                .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size())).toHex())));
        return;
    }
    const uint32_t timestamp = qFromBigEndian<uint32_t>(data.data() + 4);
    uint64_t ntp = 0;
    std::memcpy(&ntp, data.data() + 8, 8);
    const double nowPlaying = TimeFromRTP(ntp);
    const uint32_t nextTimestamp = qFromBigEndian<uint32_t>(data.data() + 16);
    log(QStringLiteral("Received sync header, timestamp %1  nowPlaying %2  nextTimestamp %3  latency %4")
            .arg(timestamp)
            .arg(nowPlaying, 0, 'f', 6)
            .arg(nextTimestamp)
            .arg(uint32_t(nextTimestamp - timestamp)));
    mHasSyncTimeline = true;
    mSyncTimestamp = timestamp;
    mSyncArrival = steadySeconds();
    // Extended on the timeline of the audio packets: the next one's timestamp is theirs, and what
    // plays now lies the sender's latency before it, below 0 when the stream began less than that
    // latency after timestamp 0 (the first packets then wait for the timeline to reach them).
    const int64_t next = int64_t(mTimestampFixer.fullTimestampForTimestamp(nextTimestamp));
    mOwner->controlConnectionShouldPlayTimestamp(*this, next - int64_t(uint32_t(nextTimestamp - timestamp)), nowPlaying);
    mResendManager->setSequenceNumberLatency(int((uint32_t(nextTimestamp - timestamp) + RTPFramesPerPacket - 1) / RTPFramesPerPacket));
}

void SVSRTPControlConnection::receivedNewSequenceNumber(uint16_t sequenceNumber, SVSRTPSequenceRange missingSequenceRange)
{
    mResendManager->setCurrentSequenceNumber(sequenceNumber);
    if (missingSequenceRange.length > 0)
        mResendManager->addMissingSequenceRange(missingSequenceRange);
    // The packet itself is here, whatever range came with it (a range of the whole number space
    // wraps onto it).
    mResendManager->markSequenceNumberReceived(sequenceNumber);
    // What was asked for where the sender no longer listens is asked for again where it does.
    const int followed = _followedPort(steadySeconds());
    if (followed != mRequestedFollowedPort) {
        mRequestedFollowedPort = followed;
        if (followed > 0)
            mResendManager->askAgainForAll();
    }
    std::array<SVSRTPSequenceRange, SVSRTPResendManager::kMaxRanges> ranges;
    const size_t count = mResendManager->sequencesToResend(ranges);
    _resendRanges(std::span(ranges).first(count), followed);
}

void SVSRTPControlConnection::askForPacket(uint16_t sequenceNumber)
{
    const SVSRTPSequenceRange range{sequenceNumber, 1};
    _resendRanges(std::span(&range, 1), _followedPort(steadySeconds()));
}

void SVSRTPControlConnection::receivedOldSequenceNumber(uint16_t sequenceNumber)
{
    mResendManager->markSequenceNumberReceived(sequenceNumber);
}

void SVSRTPControlConnection::_resendRanges(std::span<const SVSRTPSequenceRange> ranges, int followedPort)
{
    const int named = mRemoteControlPort.load();
    if (ranges.empty() || (named <= 0 && followedPort <= 0))
        return;
    // The audio connection's thread: a line only when somebody reads it.
    const bool logging = isLogging();
    for (const SVSRTPSequenceRange &range : ranges) {
        if (logging)
            log(QStringLiteral("Rerequesting packets %1 count %2").arg(range.location).arg(range.length));
        // Marker set, type 0x55: the form senders answer.
        uint8_t request[8] = {0x80, 0xD5, 0x00, 0x01};
        qToBigEndian<uint16_t>(range.location, request + 4);
        qToBigEndian<uint16_t>(uint16_t(range.length), request + 6);
        // The named port always: while it lives, it is the sender's, whatever else spoke.
        if (named > 0)
            mSocket->sendDataToAddress(request, senderAddressWithPort(named));
        if (followedPort > 0 && followedPort != named)
            mSocket->sendDataToAddress(request, senderAddressWithPort(followedPort));
    }
}
