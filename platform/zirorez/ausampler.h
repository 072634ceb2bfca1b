#pragma once
/// A streaming sample-rate converter with exact frame counts. For each block the caller first
/// asks how many frames a block of `framesIn` input frames becomes (`ausampler_write_frames_out`
/// with the two rates), then has the sampler write exactly that many. Counts add up over any
/// sequence of block sizes: after N input frames in total the sampler has written exactly
/// floor(N x rateOut / rateIn) frames. The signal runs on across calls without a break, with a
/// constant delay. Equal rates copy the samples unchanged. A change of rates starts afresh.
///
/// Samples are 32-bit floats, `channels` per frame (interleaved), or separate channel arrays.

#include <cstdint>

struct ausampler;

ausampler *ausampler_create(uint32_t channels);
void ausampler_destroy(ausampler *sampler);
/// Forgets the signal so far (the next block starts a new one).
void ausampler_reset(ausampler *sampler);

/// The number of frames the next write of `framesIn` frames at these rates will give.
uint32_t ausampler_write_frames_out(ausampler *sampler, uint32_t framesIn, double rateIn, double rateOut);
/// Converts `framesIn` frames into `out`, which must hold the count that
/// ausampler_write_frames_out gave for `framesIn` (asked for again when it was not asked for
/// this block). Answers the frames written; 0 when no rates were ever given.
uint32_t ausampler_write_interleaved(ausampler *sampler, const float *in, uint32_t framesIn, float *out);
uint32_t ausampler_write_noninterleaved(ausampler *sampler, const float *const *in, uint32_t framesIn,
                                        float *const *out);
