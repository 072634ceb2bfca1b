#pragma once
/// A two-channel level meter with ballistics, fed from the audio thread and read from any other:
/// RMS averaged over about 300 ms, peaks that fall back by 20 dB a second, and a clip flag held
/// for 2 s after a sample reached full scale. Readings hold for 0.2 s after the last audio (it comes
/// in bursts), then keep falling while no audio comes.
/// One thread feeds a meter; any number may read it. Neither side blocks or allocates.

#include <cstdint>

struct aumeter;

aumeter *aumeter_create();
void aumeter_destroy(aumeter *meter);
void aumeter_reset(aumeter *meter);

/// Feeds `frames` frames of two separate channels at `rate`.
void aumeter_process_ni2ch(aumeter *meter, const float *left, const float *right, uint32_t frames, double rate);

/// Peak level 0..1 (linear) of each channel.
void aumeter_get_peak_metered(aumeter *meter, float *left, float *right);
/// RMS level 0..1 (linear).
void aumeter_get_rms_metered(aumeter *meter, float *left, float *right);
/// RMS level in dB relative to full scale, not below -120.
void aumeter_get_rms_decibels(aumeter *meter, float *left, float *right);
/// 1.0 while the channel clipped within the hold time, else 0.
void aumeter_get_clip(aumeter *meter, float *left, float *right);
