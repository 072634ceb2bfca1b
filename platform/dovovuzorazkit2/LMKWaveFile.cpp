/*
 * Converts between WAV files and interleaved float samples, building or parsing the whole file in
 * memory. Reading walks the chunks to find the format and the data, checks them, and only then
 * decodes, so the order of the two chunks does not matter. Writing assembles the header and
 * samples in one byte array and stores it in a single write. Both share the little-endian helpers
 * and the 32768 scale for 16-bit samples.
 */
#include "dovovuzorazkit2/LMKWaveFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {
uint32_t le32(const char *p)
{
    // Each byte goes through uint8_t first: where char is signed, a byte of 0x80 or more would
    // otherwise extend its sign over the higher bytes.
    return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
           uint32_t(uint8_t(p[3])) << 24;
}
uint16_t le16(const char *p)
{
    return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8);
}
void put32(QByteArray &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}
void put16(QByteArray &b, uint16_t v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}
Error badFile(const QString &path, const QString &why)
{
    return Error(NSCocoaErrorDomain, 259,
                 {{NSLocalizedDescriptionKey, QStringLiteral("\"%1\" is not a usable WAV file: %2").arg(path, why)}});
}
} // namespace

// Touches `out` only after every check has passed, so a failed read leaves the caller's data as it
// was. A data chunk of no bytes is a success with no samples.
ErrorOr LMKReadWaveFile(const QString &path, LMKWaveData *out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error::posix(ENOENT, QStringLiteral("Cannot open \"%1\"").arg(path));
    // Checked before readAll, which would otherwise bring a file of any size into memory.
    if (file.size() > (qint64(1) << 30))
        return badFile(path, QStringLiteral("too large"));
    const QByteArray bytes = file.readAll();
    const char *p = bytes.constData();
    const qsizetype size = bytes.size();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return badFile(path, QStringLiteral("no RIFF/WAVE header"));
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const char *data = nullptr;
    uint32_t dataSize = 0;
    for (qsizetype pos = 12; pos + 8 <= size;) {
        const uint32_t chunkSize = le32(p + pos + 4);
        const qsizetype body = pos + 8;
        // The loop condition keeps size - body from going negative, so the cast holds. Past this
        // test the chunk lies wholly inside `bytes`, which the reads below and the decoding rely
        // on.
        if (chunkSize > uint64_t(size - body))
            return badFile(path, QStringLiteral("truncated chunk"));
        if (std::memcmp(p + pos, "fmt ", 4) == 0 && chunkSize >= 16) {
            format = le16(p + body);
            channels = le16(p + body + 2);
            rate = le32(p + body + 4);
            bits = le16(p + body + 14);
            if (format == 0xFFFE && chunkSize >= 26) // extensible: the sub-format's first two bytes
                format = le16(p + body + 24);
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            data = p + body;
            dataSize = chunkSize;
        }
        // Chunks start at even offsets, so an odd one is followed by a pad byte its size leaves
        // out: 5 bytes at body 20 put the next chunk at 26.
        pos = body + chunkSize + (chunkSize & 1);
    }
    if (!data || channels == 0 || channels > 8 || rate == 0 || rate > 768000)
        return badFile(path, QStringLiteral("missing or unusable format"));
    const bool pcm16 = format == 1 && bits == 16;
    const bool pcm24 = format == 1 && bits == 24;
    const bool f32 = format == 3 && bits == 32;
    if (!pcm16 && !pcm24 && !f32)
        return badFile(path, QStringLiteral("unsupported sample format"));
    // The format test above leaves 16, 24 or 32 bits, so this is 2, 3 or 4 and never a zero
    // divisor.
    const uint32_t bytesPerSample = bits / 8;
    // Rounds down to whole frames: 1003 bytes of 16-bit stereo hold 501 samples, of which 250
    // frames, or 500 samples, are kept.
    const size_t count = dataSize / bytesPerSample / channels * channels;
    out->channels = channels;
    out->rate = rate;
    out->samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const char *s = data + i * bytesPerSample;
        if (pcm16) {
            out->samples[i] = float(int16_t(le16(s))) / 32768.0f;
        } else if (pcm24) {
            // The three bytes fill the top of the word so that their sign bit lands in bit 31, and
            // the shift by 8 carries it down: 00 00 80 becomes -8388608, which is -1.0.
            int32_t v = int32_t(uint32_t(uint8_t(s[0])) << 8 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 24);
            out->samples[i] = float(v >> 8) / 8388608.0f;
        } else {
            const uint32_t bitsValue = le32(s);
            float v;
            std::memcpy(&v, &bitsValue, 4);
            // NaN and infinity become silence, so that they cannot spread into later arithmetic on
            // the samples.
            out->samples[i] = std::isfinite(v) ? v : 0.0f;
        }
    }
    return std::nullopt;
}

ErrorOr LMKWriteWaveFile(const QString &path, const LMKWaveData &wave, bool float32)
{
    if (wave.channels == 0 || wave.rate <= 0)
        return badFile(path, QStringLiteral("no channels or rate"));
    const uint16_t bits = float32 ? 32 : 16;
    const uint32_t dataSize = uint32_t(wave.samples.size() * (bits / 8));
    QByteArray b;
    b.reserve(int(44 + dataSize));
    b.append("RIFF");
    // Counts all that follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data header
    // and the samples. 100 frames of 16-bit stereo give 436 in a file of 444 bytes.
    put32(b, 36 + dataSize);
    b.append("WAVEfmt ");
    put32(b, 16);
    put16(b, float32 ? 3 : 1);
    put16(b, uint16_t(wave.channels));
    put32(b, uint32_t(wave.rate));
    put32(b, uint32_t(wave.rate) * wave.channels * (bits / 8));
    put16(b, uint16_t(wave.channels * (bits / 8)));
    put16(b, bits);
    b.append("data");
    put32(b, dataSize);
    for (float v : wave.samples) {
        if (float32) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            put32(b, u);
        } else {
            // The reader's scale: a 16-bit sample read and written again is the same sample.
            const long q = std::clamp(std::lrint(double(v) * 32768.0), -32768L, 32767L);
            // Already clamped: 1.0 scales to 32768 and is stored as 32767, while -1.0 fits as
            // -32768.
            put16(b, uint16_t(int16_t(q)));
        }
    }
    QFile file(path);
    // A short write counts as a failure too, though the truncated file stays behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(b) != b.size())
        return Error::posix(EIO, QStringLiteral("Cannot write \"%1\"").arg(path));
    return std::nullopt;
}
