// Installed plugins as the tests load them, sample blocks, and float WAV files for lilv's own host.

#include "PluginAudioTestSupport.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>

#include <cstring>

namespace zedareze::test {

// Gives the tests that run installed plugins their units, their input and a way to exchange audio
// with an outside program. Audio is held as one vector per channel and handed on block by block
// through raw pointers into those vectors, so a callback that writes does so in place. The same
// layout is interleaved into a WAV file on writing and split up again on reading.
KSAUDescriptorPtr descriptorOf(const QString &uri)
{
    AudioComponent component = componentOfPlugin(uri);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; the
    // null return tells the caller to stop.
    EXPECT_NE(component, nullptr) << qPrintable(uri);
    if (!component)
        return nullptr;
    // As the catalogue leaves a unit it has found and validated.
    const KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithComponent(component);
    descriptor->setEnabled(true);
    return descriptor;
}

std::vector<std::vector<float>> noise(std::uint32_t channels, std::uint32_t frames, quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    // One generator fills the channels in turn, so later channels depend on `frames` too: with 100
    // frames, the second channel starts at draw 101.
    for (auto &channel : out)
        for (float &s : channel)
            s = float(random.generateDouble() - 0.5);
    return out;
}

std::vector<float *> pointers(std::vector<std::vector<float>> &channels)
{
    std::vector<float *> out;
    for (auto &c : channels)
        out.push_back(c.data());
    return out;
}

void processInBlocks(std::vector<std::vector<float>> &channels, std::uint32_t block,
                     const std::function<void(float *const *samples, std::uint32_t channels, std::uint32_t frames)> &process)
{
    const std::uint32_t frames = std::uint32_t(channels.front().size());
    // `block` must not be zero. 1000 frames in blocks of 256 give three of 256 and a last one of
    // 232.
    for (std::uint32_t at = 0; at < frames; at += block) {
        std::vector<float *> ptrs;
        for (auto &c : channels)
            ptrs.push_back(c.data() + at);
        process(ptrs.data(), std::uint32_t(ptrs.size()), std::min(block, frames - at));
    }
}

void writeFloatWav(const QString &path, const std::vector<std::vector<float>> &channels)
{
    QByteArray data;
    auto put32 = [&](std::uint32_t v) { data.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { data.append(reinterpret_cast<const char *>(&v), 2); };
    const std::uint16_t count = std::uint16_t(channels.size());
    const std::uint32_t frames = std::uint32_t(channels.front().size());
    const std::uint32_t bytes = frames * count * 4;
    data.append("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 bytes of WAVE, 24 of fmt chunk and 8 of
    // data header make the 36.
    put32(36 + bytes);
    data.append("WAVEfmt ");
    put32(16);
    // Format 3 is IEEE float.
    put16(3);
    put16(count);
    put32(44100);
    put32(44100 * 4 * count);
    put16(std::uint16_t(4 * count));
    put16(32);
    data.append("data");
    put32(bytes);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (const auto &channel : channels)
            data.append(reinterpret_cast<const char *>(&channel[f]), 4);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

std::vector<std::vector<float>> readFloatWav(const QString &path, std::uint32_t count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    qsizetype at = 12;
    while (at + 8 <= data.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, data.constData() + at + 4, 4);
        if (data.mid(at, 4) == "data") {
            // A declared size beyond the end of the file is cut to the bytes present, and a
            // partial last frame is dropped: 20 bytes in two channels give 2 frames. The fmt chunk
            // is not read, so `count` has to match the file.
            const std::size_t frames = std::min<qsizetype>(size, data.size() - at - 8) / (4 * count);
            std::vector<std::vector<float>> out(count, std::vector<float>(frames));
            for (std::size_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < count; ++c)
                    std::memcpy(&out[c][f], data.constData() + at + 8 + (f * count + c) * 4, 4);
            return out;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

} // namespace zedareze::test
