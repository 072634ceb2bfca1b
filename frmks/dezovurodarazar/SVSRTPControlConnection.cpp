#include "dezovurodarazar/SVSRTPControlConnection.h"

#include "dezovurodarazar/SVSUDPSocket.h"
#include "zirorez/RTPFramesPerPacket.h"
#include "zirorez/RTPFromTime.h"

#include <QtEndian>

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

void SVSRTPControlConnection::handlePacket(std::span<const uint8_t> data, uint8_t payloadType)
{
    if (payloadType == kResentAudioPayloadType) {
        // The original audio packet follows a 4-byte header of its own.
        mOwner->controlConnectionReceivedResentPacket(*this, data.subspan(4));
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
    mOwner->controlConnectionShouldPlayTimestamp(*this, mTimestampFixer.fullTimestampForTimestamp(timestamp), nowPlaying);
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
    std::array<SVSRTPSequenceRange, SVSRTPResendManager::kMaxRanges> ranges;
    const size_t count = mResendManager->sequencesToResend(ranges);
    _resendRanges(std::span(ranges).first(count));
}

void SVSRTPControlConnection::receivedOldSequenceNumber(uint16_t sequenceNumber)
{
    mResendManager->markSequenceNumberReceived(sequenceNumber);
}

void SVSRTPControlConnection::_resendRanges(std::span<const SVSRTPSequenceRange> ranges)
{
    const int port = mRemoteControlPort.load();
    if (ranges.empty() || port <= 0)
        return;
    const sockaddr_storage address = senderAddressWithPort(port);
    // The audio connection's thread: a line only when somebody reads it.
    const bool logging = isLogging();
    for (const SVSRTPSequenceRange &range : ranges) {
        if (logging)
            log(QStringLiteral("Rerequesting packets %1 count %2").arg(range.location).arg(range.length));
        // Marker set, type 0x55: the form senders answer.
        uint8_t request[8] = {0x80, 0xD5, 0x00, 0x01};
        qToBigEndian<uint16_t>(range.location, request + 4);
        qToBigEndian<uint16_t>(uint16_t(range.length), request + 6);
        mSocket->sendDataToAddress(request, address);
    }
}
