/*
 * Takes the reports of the RTP connections, records sequence numbers, resends, syncs and clock
 * deltas, then hands them to the connection that acts on them. A null audio or control pointer
 * ends the forwarding but not the recording. Counters are atomics, while the lists are guarded by
 * rtpLock, which is released before any forwarding call.
 */
#include "RTPRecorder.h"

#include "LoopbackUDPSocket.h"

#include <algorithm>

namespace receivertest {

bool RecordingConsumer::hasSequenceNumber(uint16_t number) const
{
    std::lock_guard guard(lock);
    // Only the 16-bit number is compared, so after a wrap past 65535 an earlier packet with the
    // same number still matches.
    return std::any_of(packets.begin(), packets.end(), [&](const Packet &p) { return p.sequenceNumber == number; });
}

void RecordingConsumer::addPacket(const SVSRTPAudioPacket &packet, std::span<const float> samples)
{
    std::lock_guard guard(lock);
    // The span does not own its samples, so they are copied. Duplicates are kept, in order of
    // arrival.
    packets.push_back({packet.sequenceNumber(), packet.timestamp(), std::vector<float>(samples.begin(), samples.end())});
}

void RecordingConsumer::setPlaybackTimeDelta(double delta)
{
    std::lock_guard guard(lock);
    timeDeltas.push_back(delta);
}

void RecordingConsumer::setCanStartPlaying()
{
    std::lock_guard guard(lock);
    ++starts;
}

RTPRecorder::~RTPRecorder() = default;

void RTPRecorder::controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t timestamp, double time)
{
    // Stored before the count goes up, so a thread that sees syncs rise does not read a timestamp
    // older than that sync.
    lastSyncTimestamp = timestamp;
    ++syncs;
    if (audio)
        audio->setNowPlayingTimestamp(timestamp, time);
}

void RTPRecorder::controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t> packet, bool fromSenderSocket)
{
    {
        std::lock_guard guard(rtpLock);
        resent.push_back(QByteArray(reinterpret_cast<const char *>(packet.data()), qsizetype(packet.size())));
    }
    ++(fromSenderSocket ? resentPackets : resentPacketsFromElsewhere);
    if (audio)
        audio->handleResentPacket(packet, fromSenderSocket);
}

void RTPRecorder::timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &, double delta)
{
    // The value is set before the count, because clockDeltas > 0 is what tells others that a delta
    // exists.
    clockDelta = delta;
    ++clockDeltas;
    if (audio)
        audio->setClockDelta(delta);
    if (afterClockDelta)
        afterClockDelta();
}

void RTPRecorder::audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t number, SVSRTPSequenceRange missing)
{
    {
        // Held for the append only: rtpLock is not recursive, and a log callback made on this
        // thread during the forwarding would lock it again.
        std::lock_guard guard(rtpLock);
        newNumbers.emplace_back(number, missing);
    }
    if (control)
        control->receivedNewSequenceNumber(number, missing);
}

void RTPRecorder::audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t number)
{
    {
        std::lock_guard guard(rtpLock);
        oldNumbers.push_back(number);
    }
    if (control)
        control->receivedOldSequenceNumber(number);
}

RTPTestOwner::RTPTestOwner(const char *senderHost)
    : signaler(SVSSocketCloseSignaler::signaler()), senderAddress(testenv::loopbackAddress(0, senderHost))
{
}

RTPTestOwner::~RTPTestOwner()
{
    signaler->signalClose();
}

void RTPTestOwner::connectionComponentLogMessage(SVSConnectionComponent &, const QString &message)
{
    std::lock_guard guard(rtpLock);
    logLines.append(message);
}

void RTPTestOwner::connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error)
{
    std::lock_guard guard(rtpLock);
    errors.push_back(error);
}

} // namespace receivertest

namespace receivertest {

void RTPRecorder::audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &)
{
    if (control)
        control->senderAudioDidMove();
}

void RTPRecorder::audioConnectionAsksForPacket(SVSRTPAudioConnection &, uint16_t sequenceNumber)
{
    if (control)
        control->askForPacket(sequenceNumber);
}

} // namespace receivertest
