#pragma once
/// Helpers of the engine's network tests: the loopback UDP socket of the shared test support, and
/// RTP packets made by hand.

#include "LoopbackUDPSocket.h"
#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPPacket.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>

#include <netinet/in.h>

namespace enginetest {

using testenv::LoopbackUDPSocket;
using testenv::bindToLoopback;
using testenv::loopbackAddress;
using testenv::unusedTCPPort;

/// A packet whose plain ALAC form is a 12-byte header with the sequence number and timestamp and
/// `payloadLength` bytes of `fill`; its L16 and encrypted forms differ in their first payload byte
/// (0x16 and 0xEE) so that a test sees which form went out.
CWRTPPacketRef makePacket(uint16_t sequenceNumber, uint32_t timestamp = 0, uint8_t fill = 0x5A,
                          uint32_t payloadLength = 32);
/// `count` such packets with consecutive sequence numbers from `firstSequence`.
CWAudioRTPPacketizer::PacketList makePackets(uint16_t firstSequence, int count);
/// The sequence number of an RTP datagram.
uint16_t sequenceOf(const QByteArray &datagram);

} // namespace enginetest
