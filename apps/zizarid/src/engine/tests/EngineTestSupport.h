#pragma once
/// Shared helpers of the engine's tests: test signals and AES through OpenSSL directly, so that
/// they check our code rather than reuse it.

#include <QByteArray>

#include <cstdint>
#include <optional>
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

/// Where a receiver's output joins a sent signal (both interleaved stereo).
struct SignalJoin
{
    size_t playedFrame = 0;   // the first frame of the output that is the signal's
    size_t signalFrame = 0;   // the frame of the signal it is
    size_t matchedFrames = 0; // frames equal from there on, up to the first difference
};
/// A receiver whose drop simulation also ate its first sync or timing packets starts playing late,
/// part-way into the signal; from that frame on its output must still equal the signal. Finds the
/// output's first sounding frame (louder than a receiver's dither) in the signal by a window of 256
/// frames, goes back over the equal frames before it (a quiet start), and counts the equal frames
/// from there; nothing when the output is silent or its start is not in the signal.
std::optional<SignalJoin> joinPlayedToSignal(std::span<const int16_t> played, std::span<const int16_t> signal);

} // namespace enginetest
