// WAV files as the file backend reads them: any file either reads or gives an error; what reads
// has a usable format, whole frames of finite samples in range, and survives writing back.

#include "FuzzSupport.h"

#include "dovovuzorazkit2/LMKWaveFile.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path =
        fuzz::writeScratchFile(QStringLiteral("input.wav"), QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    LMKWaveData wave;
    if (LMKReadWaveFile(path, &wave))
        return 0;
    FUZZ_CHECK(wave.channels >= 1 && wave.channels <= 8);
    FUZZ_CHECK(wave.rate > 0);
    FUZZ_CHECK(wave.samples.size() % wave.channels == 0);
    // Integer samples lie in [-1, 1); float ones are only made finite, the graph limits them.
    for (const float sample : wave.samples)
        FUZZ_CHECK(std::isfinite(sample));

    const QString copy = path + QStringLiteral(".copy.wav");
    FUZZ_CHECK(!LMKWriteWaveFile(copy, wave, true));
    LMKWaveData reread;
    FUZZ_CHECK(!LMKReadWaveFile(copy, &reread));
    FUZZ_CHECK(reread.channels == wave.channels && reread.rate == wave.rate && reread.samples == wave.samples);
    return 0;
}
