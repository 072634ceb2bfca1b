/*
 * Builds RTP packets by hand and reads sequence numbers back out of datagrams, so that network
 * tests need neither an encoder nor a cipher.
 */
#include "NetworkTestSupport.h"

#include <QtEndian>

#include <algorithm>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

CWRTPPacketRef makePacket(uint16_t sequenceNumber, uint32_t timestamp, uint8_t fill, uint32_t payloadLength)
{
    const auto form = [&](uint8_t first) {
        CWRTPPacket::Data data;
        data.length = CWRTPHeaderSize + payloadLength;
        // make_unique zero-fills the array, so header bytes 8 to 11, which nothing here sets, stay
        // zero.
        data.bytes = std::make_unique<uint8_t[]>(data.length);
        uint8_t *b = data.bytes.get();
        b[0] = 0x80;
        b[1] = 0x60;
        qToBigEndian(sequenceNumber, b + 2);
        qToBigEndian(timestamp, b + 4);
        // An empty payload has no first byte to mark, so all three forms are then identical.
        if (payloadLength > 0) {
            std::fill(b + CWRTPHeaderSize, b + data.length, fill);
            b[CWRTPHeaderSize] = first;
        }
        return data;
    };
    return std::make_shared<const CWRTPPacket>(form(0x16), form(fill), form(0xEE));
}

CWAudioRTPPacketizer::PacketList makePackets(uint16_t firstSequence, int count)
{
    CWAudioRTPPacketizer::PacketList list;
    // The cast wraps at 16 bits: from 65535 the second packet gets 0.
    for (int i = 0; i < count; ++i)
        list.push_back(makePacket(uint16_t(firstSequence + i)));
    return list;
}

uint16_t sequenceOf(const QByteArray &datagram)
{
    // A datagram shorter than four bytes gives 0, the same as a real sequence number 0.
    return datagram.size() >= 4 ? qFromBigEndian<uint16_t>(datagram.constData() + 2) : 0;
}

} // namespace enginetest
