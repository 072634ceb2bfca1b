#pragma once
/// What the receiving application gives a session to watch the audio it plays: the block is
/// called from the playback path with interleaved stereo float frames, so it must neither block
/// nor allocate.

#include <cstdint>
#include <functional>

using SVSMetersBlock = std::function<void(const float *interleavedStereo, uint32_t frames)>;
