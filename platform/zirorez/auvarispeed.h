#pragma once
/// Reading a signal at a pace that may change from block to block without a break: the resampler
/// for following a clock that drifts, where the fixed-rate sampler (ausampler) would start afresh
/// at every change of rates. Windowed-sinc interpolation at fractional positions; it keeps no
/// state (the caller holds the signal and the position), allocates nothing and never blocks, so it
/// runs in render callbacks.
///
/// A whole position read at a step of exactly 1 gives the input samples unchanged, so a path that
/// needs no correction stays bit-exact.

#include <cstdint>

/// Input frames needed on each side of a position: from floor(position) - margin + 1 to
/// floor(position) + margin.
inline constexpr uint32_t auvarispeed_margin = 16;

/// Writes `framesOut` interleaved frames of `channels` channels into `out`, reading `in` (frame 0
/// at `in`, readable from frame -margin + 1 up to floor(position + step x (framesOut - 1)) + margin)
/// at `position`, `position + step`, ... Answers the position after the last frame written.
double auvarispeed_read(const float *in, uint32_t channels, double position, double step, float *out,
                        uint32_t framesOut);

/// Input frames a read of `framesOut` frames from `position` at `step` touches, from
/// floor(position) - margin + 1 on.
uint32_t auvarispeed_input_frames(double position, double step, uint32_t framesOut);
