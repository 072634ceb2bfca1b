/*
 * Maps sample times and host times onto each other by scaling the distance from a stored anchor by
 * the rate. Creation admits only a positive finite rate and moving the anchor leaves it alone, so
 * the conversions divide and multiply by it unchecked.
 */
#include "zirorez/auclock.h"

#include "zirorez/au_time.h"

#include <cmath>

struct auclock
{
    uint64_t abstime;
    int64_t sampleTime;
    double rate;
};

auclock *auclock_create(uint64_t abstime, int64_t sampleTime, double rate)
{
    // The negated comparison rejects NaN along with zero and negative rates.
    if (!(rate > 0) || !std::isfinite(rate))
        return nullptr;
    return new auclock{abstime, sampleTime, rate};
}

void auclock_destroy(auclock *clock)
{
    delete clock;
}

void auclock_set_anchor(auclock *clock, uint64_t abstime, int64_t sampleTime)
{
    if (!clock)
        return;
    clock->abstime = abstime;
    clock->sampleTime = sampleTime;
}

uint64_t auclock_sampletime_to_abstime(const auclock *clock, int64_t sampleTime)
{
    if (!clock)
        return 0;
    // Long double keeps nanosecond precision over days of samples.
    const long double offset = (long double)(sampleTime - clock->sampleTime) * 1e9L / (long double)clock->rate;
    const long double ns = (long double)au_abstime_to_nanoseconds(clock->abstime) + offset;
    // A sample time that falls before host time zero gives 0, as a negative value has no unsigned
    // form.
    return ns <= 0 ? 0 : au_nanoseconds_to_abstime(uint64_t(std::llroundl(ns)));
}

int64_t auclock_abstime_to_sampletime(const auclock *clock, uint64_t abstime)
{
    if (!clock)
        return 0;
    // Each operand is converted before subtracting, so a host time before the anchor gives a
    // negative delta instead of wrapping.
    const long double delta = (long double)au_abstime_to_nanoseconds(abstime) -
                              (long double)au_abstime_to_nanoseconds(clock->abstime);
    // At 44100 Hz, 10 ms past the anchor is 10000000 * 44100 / 1e9 = 441 samples after its sample
    // time.
    return clock->sampleTime + int64_t(std::llroundl(delta * (long double)clock->rate / 1e9L));
}

double auclock_rate(const auclock *clock)
{
    return clock ? clock->rate : 0;
}
