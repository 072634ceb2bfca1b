#pragma once
/// Reading and writing WAV files of 16-bit integer or 32-bit float PCM, as interleaved floats.

#include "foundation/Error.h"

#include <QString>

#include <cstdint>
#include <vector>

struct LMKWaveData
{
    uint32_t channels = 0;
    double rate = 0;
    std::vector<float> samples; // interleaved

    uint32_t frames() const { return channels ? uint32_t(samples.size() / channels) : 0; }
};

/// Reads a RIFF/WAVE file (PCM 16-bit, PCM 24-bit or IEEE float 32-bit). Limited to 1 GiB.
ErrorOr LMKReadWaveFile(const QString &path, LMKWaveData *out);
/// Writes 16-bit PCM (`float32` false) or 32-bit float samples.
ErrorOr LMKWriteWaveFile(const QString &path, const LMKWaveData &data, bool float32 = false);
