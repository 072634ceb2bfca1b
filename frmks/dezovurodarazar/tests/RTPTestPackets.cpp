/*
 * Builds byte vectors for receiver tests: a fixed header with a payload behind it, a payload
 * encrypted through CommonCryptor, and an ALAC frame put together by a small bit writer. The
 * functions share no state, so a test can use one alone or pass a frame through encryption and
 * then into a packet.
 */
#include "RTPTestPackets.h"

#include "crypto/CommonCryptor.h"

#include <QtEndian>

namespace receivertest {

std::vector<uint8_t> rtpPacket(uint8_t type, uint16_t number, uint32_t timestamp, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> packet(12);
    // 0x80 is RTP version 2 without padding, extension or contributing sources, so the header is
    // exactly 12 bytes. Bytes 8 to 11, the SSRC, stay zero.
    packet[0] = 0x80;
    packet[1] = type;
    qToBigEndian(number, packet.data() + 2);
    qToBigEndian(timestamp, packet.data() + 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<uint8_t> encrypt(const QByteArray &key, const QByteArray &iv, std::span<const uint8_t> plain)
{
    std::vector<uint8_t> out(plain.begin(), plain.end());
    CCCryptorRef cryptor = nullptr;
    if (CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES128, 0, key.constData(), 16, iv.constData(), &cryptor) != kCCSuccess)
        return {}; // an empty payload never equals what a test expects
    size_t moved = 0;
    // With 20 bytes of input, 16 are encrypted; the last 4 are already in `out` from the copy
    // above.
    const size_t whole = plain.size() / 16 * 16;
    if (CCCryptorUpdate(cryptor, plain.data(), whole, out.data(), out.size(), &moved) != kCCSuccess)
        out.clear();
    CCCryptorRelease(cryptor);
    return out;
}

/// Writes bits most significant first, as an ALAC frame is read.
class BitWriter
{
public:
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A byte is added when its first bit comes, so an unfinished last byte ends in zero
            // bits.
            if (mBit == 0)
                mBytes.push_back(0);
            if ((value >> i) & 1)
                mBytes.back() |= uint8_t(0x80 >> mBit);
            mBit = (mBit + 1) % 8;
        }
    }
    const std::vector<uint8_t> &bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    int mBit = 0;
};

std::vector<uint8_t> verbatimALAC(int frames, uint32_t claimed, const std::function<int16_t(int)> &sample, bool endTag)
{
    BitWriter w;
    w.put(1, 3);              // channel pair element
    w.put(0, 4);              // element instance
    w.put(0, 12);             // unused
    w.put(claimed != 0, 1);   // has an explicit frame count
    w.put(0, 2);              // no extra bits
    w.put(1, 1);              // not compressed
    if (claimed != 0)
        w.put(claimed, 32);
    for (int i = 0; i < frames * 2; ++i)
        w.put(uint16_t(sample(i)), 16);
    if (endTag)
        w.put(7, 3); // end
    return w.bytes();
}

} // namespace receivertest
