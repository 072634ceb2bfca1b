/*
 * Shifts between the 1970 and 1900 epochs and packs seconds and fraction into one word, swapping
 * bytes last when encoding and first when decoding.
 */
#include "zirorez/RTPFromTime.h"

#include <endian.h>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kSecondsFrom1900To1970 = 2208988800.0;
constexpr double kTwoTo32 = 4294967296.0;
} // namespace

uint64_t RTPFromTime(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    const double whole = std::floor(seconds);
    // Modulo 2^32 (the era wraps in 2036) without converting an out-of-range double.
    double era = std::fmod(whole + kSecondsFrom1900To1970, kTwoTo32);
    // fmod keeps the dividend's sign, so one second before 1900 gives -1, which becomes 4294967295
    // here.
    if (era < 0)
        era += kTwoTo32;
    const auto upper = uint32_t(era);
    // A time of -1e-20 has a fraction that rounds to 1.0; the cap keeps it within 32 bits.
    const auto lower = uint32_t(std::min((seconds - whole) * kTwoTo32, kTwoTo32 - 1));
    return htobe64((uint64_t(upper) << 32) | lower);
}

double TimeFromRTP(uint64_t ntp)
{
    const uint64_t host = be64toh(ntp);
    return double(uint32_t(host >> 32)) + double(uint32_t(host)) / kTwoTo32 - kSecondsFrom1900To1970;
}
