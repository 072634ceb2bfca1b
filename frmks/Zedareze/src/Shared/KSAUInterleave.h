#pragma once
/// Interleaving per-channel float blocks into one block (frame by frame, channel after channel)
/// and back, as sample blocks cross between processes. Values pass through unchanged.

#include <cstdint>

extern "C" {
/// Channel c's `frameCount` samples go to interleaved[c], [c + channelCount], ... Counts of 0 or
/// less copy nothing.
void KSAUInterleaveBuffer(const float *const *channels, int32_t channelCount, int32_t frameCount, float *interleaved);
void KSAUDeinterleaveBuffer(const float *interleaved, int32_t channelCount, int32_t frameCount, float *const *channels);
/// The same with unsigned counts.
void KSAUInterleaveBufferUnsigned(const float *const *channels, uint32_t channelCount, uint32_t frameCount, float *interleaved);
void KSAUDeinterleaveBufferUnsigned(const float *interleaved, uint32_t channelCount, uint32_t frameCount, float *const *channels);
}
