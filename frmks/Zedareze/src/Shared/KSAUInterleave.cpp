/*
 * Converts float sample blocks between one array per channel and a single interleaved array. The
 * four C entry points share two file-local loops that work through one channel at a time; the
 * signed ones filter their counts first.
 */
#include "Shared/KSAUInterleave.h"

#include <cstddef>

namespace {

// Strided copies on the audio path; no allocation, no checks beyond the counts.
void interleave(const float *const *channels, size_t channelCount, size_t frameCount, float *interleaved)
{
    for (size_t c = 0; c < channelCount; ++c) {
        const float *source = channels[c];
        // With 2 channels, channel 1 starts at index 1, so its frame 3 lands at 1 + 3 * 2 = 7.
        float *target = interleaved + c;
        for (size_t f = 0; f < frameCount; ++f)
            target[f * channelCount] = source[f];
    }
}

void deinterleave(const float *interleaved, size_t channelCount, size_t frameCount, float *const *channels)
{
    // Source and targets must not overlap: with 2 channels, writing channel 0's frame 1 in place
    // would overwrite channel 1's frame 0 before it is read.
    for (size_t c = 0; c < channelCount; ++c) {
        const float *source = interleaved + c;
        float *target = channels[c];
        for (size_t f = 0; f < frameCount; ++f)
            target[f] = source[f * channelCount];
    }
}

} // namespace

extern "C" {

void KSAUInterleaveBuffer(const float *const *channels, int32_t channelCount, int32_t frameCount, float *interleaved)
{
    // Tested before the casts, since a negative count would turn into a huge size_t.
    if (channelCount > 0 && frameCount > 0)
        interleave(channels, size_t(channelCount), size_t(frameCount), interleaved);
}

void KSAUDeinterleaveBuffer(const float *interleaved, int32_t channelCount, int32_t frameCount, float *const *channels)
{
    if (channelCount > 0 && frameCount > 0)
        deinterleave(interleaved, size_t(channelCount), size_t(frameCount), channels);
}

void KSAUInterleaveBufferUnsigned(const float *const *channels, uint32_t channelCount, uint32_t frameCount, float *interleaved)
{
    // Widening keeps unsigned counts intact, and a zero simply ends the loops at once.
    interleave(channels, channelCount, frameCount, interleaved);
}

void KSAUDeinterleaveBufferUnsigned(const float *interleaved, uint32_t channelCount, uint32_t frameCount, float *const *channels)
{
    deinterleave(interleaved, channelCount, frameCount, channels);
}

} // extern "C"
