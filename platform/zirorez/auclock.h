#pragma once
/// A straight line between a sample clock and host time, fixed by one point (a host time and
/// the sample time at that moment) and the sample rate: it says when a sample time happens and
/// which sample time a host time is.

#include <cstdint>

struct auclock;

auclock *auclock_create(uint64_t abstime, int64_t sampleTime, double rate);
void auclock_destroy(auclock *clock);
/// Moves the line to go through another point, at the same rate; allocates nothing.
void auclock_set_anchor(auclock *clock, uint64_t abstime, int64_t sampleTime);
uint64_t auclock_sampletime_to_abstime(const auclock *clock, int64_t sampleTime);
int64_t auclock_abstime_to_sampletime(const auclock *clock, uint64_t abstime);
double auclock_rate(const auclock *clock);
