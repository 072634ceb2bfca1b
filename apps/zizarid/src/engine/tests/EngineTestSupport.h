#pragma once
/// Shared helpers of the engine's tests: test signals and AES through OpenSSL directly, so that
/// they check our code rather than reuse it.

#include <QByteArray>

#include <cstdint>
#include <span>
#include <vector>

namespace enginetest {

/// Interleaved stereo float frames that behave like music: a few harmonic notes with vibrato and
/// decaying envelopes, different in each channel, with a little noise.
std::vector<float> musicLikeSignal(size_t frames, uint32_t seed = 1);
/// Interleaved stereo float frames of uniform noise over the whole range (and a bit beyond).
std::vector<float> fullScaleNoise(size_t frames, uint32_t seed = 2);

/// The big-endian 16-bit samples of an L16 payload, as native integers.
std::vector<int16_t> samplesOfL16Payload(std::span<const uint8_t> payload);

/// AES-128-CBC decryption of the payload's whole 16-byte blocks; the tail stays as it is.
QByteArray decryptPayload(const QByteArray &key, const QByteArray &iv, std::span<const uint8_t> payload);
/// AES-128-CBC encryption of whole blocks (no padding).
QByteArray encryptBlocks(const QByteArray &key, const QByteArray &iv, const QByteArray &blocks);

} // namespace enginetest
