/*
 * Turns the callbacks of a control or timing connection into a counter and two lists that a fuzz
 * target can compare with the datagram it sent in. A target calls reset(), lets the connection
 * handle one datagram and then reads the records. The remaining callbacks do nothing or give fixed
 * answers, so they carry no state from one input to the next.
 */
#pragma once
// The session as the RTP fuzz targets need it: a close signaler, the sender at 127.0.0.1, and a
// note of what the connection under test reported. Nothing runs on threads of its own.

#include "dezovurodarazar/SVSRTPConnection.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"

#include <netinet/in.h>

#include <cmath>
#include <vector>

namespace fuzz {

class RTPFuzzOwner : public SVSRTPConnectionOwner
{
public:
    RTPFuzzOwner() : mSignaler(SVSSocketCloseSignaler::signaler())
    {
        // Zero-initialised, so the port stays 0; just the family and the address are filled in.
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mSender = QByteArray(reinterpret_cast<const char *>(&sender), sizeof sender);
    }

    int syncs = 0;
    std::vector<QByteArray> resent;
    std::vector<double> clockDeltas;

    // The targets keep one static owner for the whole run, so without this call the records of an
    // earlier input would fail the checks of the next.
    void reset()
    {
        syncs = 0;
        resent.clear();
        clockDeltas.clear();
    }

    QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &) override { return mSender; }
    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &) override { return mSignaler; }
    void connectionComponentReceivedPacket(SVSConnectionComponent &) override {}
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &) override {}
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return false; }
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &) override {}
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &) override {}
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return false; }
    QString dodovevazuRemoteAuthToken() override { return {}; }

    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t, double) override { ++syncs; }
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t> packet, bool) override
    {
        // Copies the bytes, because the span merely borrows them. A datagram of just the 4-byte
        // header should arrive as an empty packet and still add an entry.
        resent.push_back(QByteArray(reinterpret_cast<const char *>(packet.data()), qsizetype(packet.size())));
    }
    void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &, double delta) override { clockDeltas.push_back(delta); }
    void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t, SVSRTPSequenceRange) override {}
    void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t) override {}

private:
    std::shared_ptr<SVSSocketCloseSignaler> mSignaler;
    QByteArray mSender;
};

} // namespace fuzz
