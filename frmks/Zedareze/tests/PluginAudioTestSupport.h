#pragma once
// What the tests that run installed plugins share: a plugin's catalogue entry, blocks of noise,
// and 32-bit float WAV files to compare with what lv2apply makes of the same input.

#include "Catalogue/KSAUDescriptor.h"

#include <QString>

#include <functional>
#include <vector>

namespace zedareze::test {

/// The catalogue entry of an installed plugin, enabled as the catalogue leaves one it validated.
KSAUDescriptorPtr descriptorOf(const QString &uri);
/// `channels` blocks of `frames` samples in [-0.5, 0.5), the same for the same seed.
std::vector<std::vector<float>> noise(std::uint32_t channels, std::uint32_t frames, quint32 seed);
std::vector<float *> pointers(std::vector<std::vector<float>> &channels);
/// Hands the channels to `process` in blocks of at most `block` frames, as an audio thread would.
void processInBlocks(std::vector<std::vector<float>> &channels, std::uint32_t block,
                     const std::function<void(float *const *samples, std::uint32_t channels, std::uint32_t frames)> &process);
/// A 44.1 kHz float WAV file of the channels.
void writeFloatWav(const QString &path, const std::vector<std::vector<float>> &channels);
/// The `count` channels of a float WAV file; empty when it cannot be read.
std::vector<std::vector<float>> readFloatWav(const QString &path, std::uint32_t count);

} // namespace zedareze::test
