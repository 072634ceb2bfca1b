#pragma once
/// A streaming sample-rate converter with exact frame counts. For each block the caller first
/// asks how many frames a block of `framesIn` input frames becomes (`ausampler_write_frames_out`
/// with the two rates), then has the sampler write exactly that many. Counts add up over any
/// sequence of block sizes: after N input frames in total the sampler has written exactly
/// floor(N x rateOut / rateIn) frames. The signal runs on across calls without a break, with a
/// constant delay (`ausampler_delay`). Equal rates copy the samples unchanged. A change of rates
/// starts afresh.
///
/// Making the converter for a pair of rates, and its first blocks, allocate memory; a sampler
/// made ready with `ausampler_prepare` converts blocks at those rates without allocating.
///
/// Samples are 32-bit floats, `channels` per frame (interleaved), or separate channel arrays.

#include <cstdint>

struct ausampler;

ausampler *ausampler_create(uint32_t channels);
void ausampler_destroy(ausampler *sampler);
/// Forgets the signal so far (the next block starts a new one).
void ausampler_reset(ausampler *sampler);

/// Sets the rates and makes everything that converting blocks of up to `largestBlock` frames at
/// them needs, so that those writes allocate nothing (the interleaved ones; the non-interleaved
/// ones keep scratch room that grows with their largest block). The signal starts afresh, with
/// counts from zero. Not for a real-time thread. False when the rates are unusable.
bool ausampler_prepare(ausampler *sampler, double rateIn, double rateOut, uint32_t largestBlock);

/// How late (frames at the output rate) an input frame comes out: a frame given as input frame n
/// is output frame n x rateOut / rateIn + this. 0 for equal rates or before any rates were given.
double ausampler_delay(const ausampler *sampler);
/// The delay a sampler set to these rates has, fresh or prepared: exactly for whole rates, to
/// within a frame otherwise. For a caller that must account for a sampler not made yet.
double ausampler_delay_for_rates(double rateIn, double rateOut);

/// The number of frames the next write of `framesIn` frames at these rates will give.
uint32_t ausampler_write_frames_out(ausampler *sampler, uint32_t framesIn, double rateIn, double rateOut);
/// Converts `framesIn` frames into `out`, which must hold the count that
/// ausampler_write_frames_out gave for `framesIn` (asked for again when it was not asked for
/// this block). Answers the frames written; 0 when no rates were ever given.
uint32_t ausampler_write_interleaved(ausampler *sampler, const float *in, uint32_t framesIn, float *out);
uint32_t ausampler_write_noninterleaved(ausampler *sampler, const float *const *in, uint32_t framesIn,
                                        float *const *out);
