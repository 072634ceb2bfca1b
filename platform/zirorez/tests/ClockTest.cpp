/*
 * Checks the host clock against the system's wall clock and across threads, the conversions
 * between host ticks, seconds and nanoseconds, and the line an auclock draws between sample times
 * and host times. The cases share no state. In the auclock case the expected spans go through
 * au_nanoseconds_to_abstime, so they hold whatever a host tick lasts.
 */
#include "zirorez/au_time.h"
#include "zirorez/auclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <time.h>
#include <vector>

namespace {
double wallClock()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
} // namespace

TEST(AuNow, TracksTheWallClockAndNeverGoesBackwards)
{
    EXPECT_NEAR(au_now(), wallClock(), 0.01);
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread compares only its own successive readings, so this proves order within a
            // thread, not between threads; equal readings pass.
            double last = au_now();
            for (int i = 0; i < 200000; ++i) {
                const double now = au_now();
                if (now < last)
                    backwards = true;
                last = now;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(backwards.load());
    // It moves at the pace of real time (however long the sleep really took).
    const double a = au_now();
    // Taken after `a` and closed before the next au_now(), so the wall interval lies inside the
    // measured one and a long sleep lengthens both alike.
    const double wallBefore = wallClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double wallElapsed = wallClock() - wallBefore;
    EXPECT_NEAR(au_now() - a, wallElapsed, 0.002);
    EXPECT_GE(au_now() - a, 0.05);
}

TEST(AuNow, HostTimeAndSecondsConvertBothWays)
{
    const uint64_t host = au_abstime();
    EXPECT_NEAR(au_abstime_to_seconds(host), au_now(), 0.001);
    const double seconds = au_abstime_to_seconds(host);
    // The unsigned difference is read as signed, so a result just below `host` counts as a small
    // negative number and not a huge one.
    EXPECT_LE(std::llabs(int64_t(au_seconds_to_abstime(seconds) - host)), 1000); // within a microsecond
    EXPECT_EQ(au_abstime_to_nanoseconds(au_nanoseconds_to_abstime(5000000000ull)), 5000000000ull);
    EXPECT_EQ(au_seconds_to_abstime(0.0), 0u); // before boot
}

TEST(AuClock, MapsSampleTimeToHostTimeAndBack)
{
    const uint64_t origin = 1000000000000ull;
    auclock *clock = auclock_create(origin, 1000, 48000.0);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, 1000), origin);
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, 1000 + 48000), origin + au_nanoseconds_to_abstime(1000000000ull));
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, 1000 - 480), origin - au_nanoseconds_to_abstime(10000000ull));
    EXPECT_EQ(auclock_abstime_to_sampletime(clock, origin + au_nanoseconds_to_abstime(500000000ull)), 1000 + 24000);
    // Three days of samples later still within a nanosecond.
    const int64_t later = 1000 + int64_t(48000) * 3 * 86400;
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, later), origin + au_nanoseconds_to_abstime(3ull * 86400 * 1000000000ull));
    // Seven frames last 145833.33 ns, so the trip back finds the same frame only if it undoes the
    // rounding of the trip out.
    EXPECT_EQ(auclock_abstime_to_sampletime(clock, auclock_sampletime_to_abstime(clock, later + 7)), later + 7);
    EXPECT_EQ(auclock_rate(clock), 48000.0);
    // Moved through another point, the line keeps its rate.
    auclock_set_anchor(clock, origin + 5, 50000);
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, 50000), origin + 5);
    EXPECT_EQ(auclock_sampletime_to_abstime(clock, 50000 + 48000), origin + 5 + au_nanoseconds_to_abstime(1000000000ull));
    auclock_destroy(clock);

    EXPECT_EQ(auclock_create(origin, 0, 0.0), nullptr);
    EXPECT_EQ(auclock_create(origin, 0, std::nan("")), nullptr);
}
