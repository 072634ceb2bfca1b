/*
 * Makes repeatable stereo test signals, unpacks and en- or decrypts payloads, and finds where
 * played output joins the signal that was sent. The signals come out as floats, while the
 * comparison works on 16-bit samples, both interleaved with left before right. Both AES helpers go
 * through one CBC routine that handles whole blocks only. Sample indexes are therefore twice the
 * frame indexes throughout, and the join search has to keep to even ones.
 */
#include "EngineTestSupport.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace enginetest {

std::vector<float> musicLikeSignal(size_t frames, uint32_t seed)
{
    // A fixed seed makes the same signal on each call, so a test can build it again for
    // comparison.
    std::mt19937 random(seed);
    std::normal_distribution<float> hiss(0.0f, 0.002f);
    std::vector<float> out(frames * 2);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 369.99, 293.66};
    const size_t noteLength = 11025; // a quarter second a note
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 44100.0;
        const size_t note = i / noteLength;
        const double since = double(i % noteLength) / 44100.0;
        // Falls from 1 to about 0.37 over a note's quarter second, then jumps back to 1 at the
        // next.
        const double envelope = std::exp(-since * 4.0);
        const double vibrato = 1.0 + 0.003 * std::sin(2 * std::numbers::pi * 5.5 * t);
        for (int ch = 0; ch < 2; ++ch) {
            // The right channel plays two notes ahead: 220 Hz on the left goes with 329.63 Hz on
            // the right at the start.
            const double f = notes[(note + size_t(ch) * 2) % std::size(notes)] * vibrato;
            double v = 0;
            for (int h = 1; h <= 5; ++h)
                v += std::sin(2 * std::numbers::pi * f * h * t + ch) / (h * h);
            v += 0.2 * std::sin(2 * std::numbers::pi * 55.0 * t); // a steady bass under the notes
            // The five harmonics add up to at most 1.46 and the bass to 0.2, so 0.45 keeps the
            // tone within 0.75 of full scale.
            out[i * 2 + size_t(ch)] = float(0.45 * envelope * v) + hiss(random);
        }
    }
    return out;
}

std::vector<float> fullScaleNoise(size_t frames, uint32_t seed)
{
    std::mt19937 random(seed);
    // About one sample in 21 falls outside -1 to 1, so the conversion to integers must cope with
    // values over full scale.
    std::uniform_real_distribution<float> uniform(-1.05f, 1.05f);
    std::vector<float> out(frames * 2);
    for (float &v : out)
        v = uniform(random);
    return out;
}

std::vector<int16_t> samplesOfL16Payload(std::span<const uint8_t> payload)
{
    // An odd last byte is dropped. The bytes FF FE become 0xFFFE, which is -2.
    std::vector<int16_t> out(payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t((payload[i * 2] << 8) | payload[i * 2 + 1]);
    return out;
}

namespace {

QByteArray cbc(bool encrypt, const QByteArray &key, const QByteArray &iv, const uint8_t *data, size_t length)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                      reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0);
    // With padding off, the update call delivers all whole blocks itself and no final call is
    // needed. With it on, decryption would hold back the last block. The length must be a multiple
    // of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray out(qsizetype(length), '\0');
    int n = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, data, int(length));
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(n);
    return out;
}

} // namespace

QByteArray decryptPayload(const QByteArray &key, const QByteArray &iv, std::span<const uint8_t> payload)
{
    // Of a 100-byte payload, 96 bytes are decrypted and the last 4 copied as they are.
    const size_t whole = payload.size() - payload.size() % 16;
    QByteArray out = cbc(false, key, iv, payload.data(), whole);
    out.append(reinterpret_cast<const char *>(payload.data() + whole), qsizetype(payload.size() - whole));
    return out;
}

QByteArray encryptBlocks(const QByteArray &key, const QByteArray &iv, const QByteArray &blocks)
{
    return cbc(true, key, iv, reinterpret_cast<const uint8_t *>(blocks.constData()), size_t(blocks.size()));
}

std::optional<SignalJoin> joinPlayedToSignal(std::span<const int16_t> played, std::span<const int16_t> signal)
{
    constexpr size_t window = 256 * 2;
    // Receivers dither the silence they play before the stream begins, by a bit or two.
    const auto firstSound = std::find_if(played.begin(), played.end(), [](int16_t s) { return std::abs(s) > 64; });
    if (firstSound == played.end())
        return std::nullopt;
    SignalJoin join;
    // Halving rounds down, so a first sound in the right channel still starts at its frame's left
    // sample.
    join.playedFrame = size_t(firstSound - played.begin()) / 2;
    const auto probe = played.subspan(join.playedFrame * 2);
    if (probe.size() < window || signal.size() < window)
        return std::nullopt;
    const auto probeWindow = probe.first(window);
    // Steps by two samples so that left is compared with left. The first match wins, which in a
    // repeating signal is the earliest place.
    for (size_t at = 0; at + window <= signal.size(); at += 2) {
        if (!std::equal(probeWindow.begin(), probeWindow.end(), signal.begin() + qsizetype(at)))
            continue;
        // The signal's first frames may be quieter than the dither: walk back over equal frames.
        size_t signalAt = at / 2, playedAt = join.playedFrame;
        const auto sameFrame = [&](size_t p, size_t s) {
            return played[p * 2] == signal[s * 2] && played[p * 2 + 1] == signal[s * 2 + 1];
        };
        while (signalAt > 0 && playedAt > 0 && sameFrame(playedAt - 1, signalAt - 1))
            --signalAt, --playedAt;
        join.signalFrame = signalAt;
        join.playedFrame = playedAt;
        // Counts only as far as both have frames, so the lambda stays within either buffer.
        const size_t frames = std::min(played.size() / 2 - playedAt, signal.size() / 2 - signalAt);
        while (join.matchedFrames < frames && sameFrame(playedAt + join.matchedFrames, signalAt + join.matchedFrames))
            ++join.matchedFrames;
        return join;
    }
    return std::nullopt;
}

} // namespace enginetest
