#include "dezovurodarazar/SVSRTPTimingConnection.h"

#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSUDPSocket.h"
#include "virirez/FNThreads.h"
#include "zirorez/RTPFromTime.h"
#include "zirorez/au_time.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

std::unique_ptr<SVSRTPTimingConnection> SVSRTPTimingConnection::connectionWithAddress(int timingPort, SVSRTPConnectionOwner *owner,
                                                                                      int preferredPort)
{
    std::unique_ptr<SVSRTPTimingConnection> connection(new SVSRTPTimingConnection(owner, preferredPort, timingPort));
    if (!connection->isValid() || connection->mTimingAddress.ss_family == AF_UNSPEC || timingPort <= 0 || timingPort > 65535)
        return nullptr;
    return connection;
}

SVSRTPTimingConnection::SVSRTPTimingConnection(SVSRTPConnectionOwner *owner, int preferredPort, int timingPort)
    : SVSRTPConnection(owner, preferredPort, false), mClock(au_now), mClockDelta(std::numeric_limits<double>::quiet_NaN())
{
    mTimingAddress = senderAddressWithPort(timingPort);
    // A reply is timed by when it came, not by when this thread (not a real-time one) got to it.
    if (mSocket)
        mSocket->enableArrivalStamps();
    // The sender answers from the port it named: nothing else on its host is listened to.
    setSenderSocket(mTimingAddress);
    log(QStringLiteral("Creating timing connection to %1")
            .arg(SVSSocket::humanReadableStringForAddress(QByteArray(reinterpret_cast<const char *>(&mTimingAddress), sizeof mTimingAddress))));
}

SVSRTPTimingConnection::~SVSRTPTimingConnection()
{
    if (mSendingThread.joinable())
        mSendingThread.join();
}

void SVSRTPTimingConnection::run()
{
    SVSRTPConnection::run();
    if (!mSendingThread.joinable())
        mSendingThread = std::thread(&SVSRTPTimingConnection::_sendingThread, this);
}

void SVSRTPTimingConnection::stop()
{
    if (mSendingThread.joinable())
        mSendingThread.join();
    SVSRTPConnection::stop();
}

void SVSRTPTimingConnection::_sendingThread()
{
    ks_setThreadName(QStringLiteral("SVSRTPTimingPing"));
    const auto signaler = mOwner->closeSignalerForConnectionComponent(*this);
    do {
        _sendPing();
    } while (signaler->waitForTimeout(1.0));
}

void SVSRTPTimingConnection::sendInitialPings()
{
    const auto signaler = mOwner->closeSignalerForConnectionComponent(*this);
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && !signaler->waitForTimeout(0.003))
            return;
        _sendPing();
    }
}

void SVSRTPTimingConnection::_sendPing()
{
    const uint16_t sequence = ++mSeqNum;
    uint8_t request[32] = {0x80, 0xD2, 0x00, 0x07};
    uint64_t sent = RTPFromTime(mClock());
    // A send time of 0 marks a free slot; a real clock never gives it, but never let it match.
    if (sent == 0)
        sent = 1;
    std::memcpy(request + 24, &sent, 8);
    mRecentRequests[sequence % kRecentRequests].store(sent);
    log(QStringLiteral("Sending timing packet %1")
            .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(request), sizeof request).toHex())));
    mSocket->sendDataToAddress(request, mTimingAddress);
}

bool SVSRTPTimingConnection::acceptsPayloadType(uint8_t payloadType) const
{
    return payloadType == kTimingReplyPayloadType;
}

void SVSRTPTimingConnection::handlePacket(std::span<const uint8_t> data, uint8_t)
{
    if (data.size() != 32) {
        log(QStringLiteral("bad timing packet %1")
                .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size())).toHex())));
        return;
    }
    _processTimingPacket(data);
}

void SVSRTPTimingConnection::_processTimingPacket(std::span<const uint8_t> data)
{
    uint64_t originate = 0, received = 0, transmitted = 0;
    std::memcpy(&originate, data.data() + 8, 8);
    std::memcpy(&received, data.data() + 16, 8);
    std::memcpy(&transmitted, data.data() + 24, 8);
    // Only an answer to one of our own recent requests measures anything: senders also send
    // timing packets of their own accord, whose times would skew the clock.
    bool answersUs = false;
    for (auto &slot : mRecentRequests) {
        uint64_t expected = originate;
        if (originate != 0 && slot.compare_exchange_strong(expected, 0)) {
            answersUs = true;
            break;
        }
    }
    const double now = mClock() - (mClockIsArrivalTime ? packetArrivalAge() : 0.0);
    const double o = TimeFromRTP(originate), r = TimeFromRTP(received), x = TimeFromRTP(transmitted);
    log(QStringLiteral("got timing packet  refTime:%1 recvTime:%2 sentTime:%3%4")
            .arg(o, 0, 'f', 6)
            .arg(r, 0, 'f', 6)
            .arg(x, 0, 'f', 6)
            .arg(answersUs ? QString() : QStringLiteral(" (not an answer to our request, ignored)")));
    if (!answersUs)
        return;
    const double measured = (r + x) / 2 - (o + now) / 2;
    // Time from our request to its reply, less the time the sender held it.
    const double roundTrip = (now - o) - (x - r);
    if (!std::isfinite(measured) || !std::isfinite(roundTrip))
        return;
    // A reply that says the sender held it longer than the whole round trip is as unsure as one
    // that took that long.
    mMeasurements[mMeasurementCount++ % kClockFilterLength] = {measured, std::fabs(roundTrip), now};
    // The first reply is the delta (the session waits for it); from then on the best of the latest.
    const size_t kept = std::min(mMeasurementCount, kClockFilterLength);
    const Measurement *best = nullptr;
    double bestBound = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < kept; ++i) {
        const Measurement &m = mMeasurements[i];
        const double bound = m.roundTrip / 2 + kClockDriftBound * std::max(0.0, now - m.receivedAt);
        if (bound < bestBound || (bound == bestBound && m.receivedAt > best->receivedAt)) {
            bestBound = bound;
            best = &m;
        }
    }
    // The best reply's offset is known only to within its bound: a delta inside that agrees with it
    // and stays (every change of the delta moves the timeline audio plays by).
    const double current = mClockDelta.load();
    const double delta = !std::isnan(current) && std::fabs(best->offset - current) <= bestBound ? current : best->offset;
    mClockDelta.store(delta);
    mOwner->timingConnectionDidGetNewClockDelta(*this, delta);
}
