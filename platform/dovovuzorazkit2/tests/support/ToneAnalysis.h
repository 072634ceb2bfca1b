#pragma once
// Tone measurements for audio tests: the level of one frequency in a signal (Goertzel over a
// Hann window), test signals, and alignment of a captured signal against what was played.

#include "dovovuzorazkit2/LMKFileAudioBackend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tones {

/// Amplitude (peak, linear) of `frequency` in `count` samples taken every `stride` floats from
/// `samples`. A sine of amplitude A reads about A.
double amplitude(const float *samples, size_t count, size_t stride, double frequency, double rate);
/// The same in dB relative to full scale (amplitude 1.0); -200 for silence.
double levelDb(const float *samples, size_t count, size_t stride, double frequency, double rate);
/// One channel of interleaved samples, from frame `first`, `count` frames long.
double channelLevelDb(const std::vector<float> &interleaved, uint32_t channels, uint32_t channel, size_t first,
                      size_t count, double frequency, double rate);

/// A file-backend input generator: channel c plays the sum of the tones of entry c (or of the
/// last entry), frequency and amplitude pairs, phase-continuous across calls.
struct Tone {
    double frequency;
    double amplitude;
};
LMKFileAudioBackend::Generator toneGenerator(std::vector<std::vector<Tone>> perChannel);

/// Interleaved stereo samples of one tone, both channels alike.
std::vector<float> stereoTone(double frequency, double amplitude, size_t frames, double rate);

/// The first frame (of one channel of interleaved samples) from which a window of `window`
/// frames holds `frequency` at least at `thresholdDb`; -1 when it never does. Steps of `hop`.
int64_t toneOnset(const std::vector<float> &interleaved, uint32_t channels, uint32_t channel, double frequency,
                  double rate, double thresholdDb, size_t window = 1024, size_t hop = 64);

/// The offset d (0..maxLag) at which b[i + d] matches a[i] best (one channel, interleaved input),
/// by normalised cross-correlation over `length` frames from `from` in a.
int64_t bestLag(const std::vector<float> &a, const std::vector<float> &b, uint32_t channels, size_t from, size_t length,
                size_t maxLag, double *correlation = nullptr);

} // namespace tones
