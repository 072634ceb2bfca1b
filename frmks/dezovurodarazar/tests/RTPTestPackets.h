#pragma once
// Audio packets made by hand for the receiver's RTP tests: RTP headers, payloads encrypted the
// way senders encrypt them, and uncompressed ALAC frames written bit by bit.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace receivertest {

/// An RTP audio packet: 12-byte header (type, number, timestamp) and the payload.
std::vector<uint8_t> rtpPacket(uint8_t type, uint16_t number, uint32_t timestamp, std::span<const uint8_t> payload);
/// AES-128-CBC from `iv` over the whole blocks, the tail left as it is.
std::vector<uint8_t> encrypt(const QByteArray &key, const QByteArray &iv, std::span<const uint8_t> plain);
/// An uncompressed stereo ALAC frame of `frames` frames whose header, when `claimed` is not 0,
/// says it holds `claimed` frames; without `endTag` it stops after the samples, as some senders'
/// frames do.
std::vector<uint8_t> verbatimALAC(int frames, uint32_t claimed, const std::function<int16_t(int)> &sample, bool endTag = true);

} // namespace receivertest
