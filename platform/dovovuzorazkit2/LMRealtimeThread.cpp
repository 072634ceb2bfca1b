/*
 * Changes the calling thread only, so each thread that wants this calls it itself; a null name
 * keeps the old one.
 */
#include "dovovuzorazkit2/LMRealtimeThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>

void LMSetCurrentThreadRealtime(const char *name)
{
    if (name) {
        // Linux allows 15 characters and the terminator and refuses longer names, so snprintf cuts
        // them to fit.
        char shortName[16];
        std::snprintf(shortName, sizeof shortName, "%s", name);
        pthread_setname_np(pthread_self(), shortName);
    }
    sched_param param{};
    param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 60);
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result != 0) {
        // Shared by all threads: the exchange lets just the first refusal print.
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            std::fprintf(stderr, "audio: real-time scheduling refused (%s); running at normal priority\n",
                         std::strerror(result));
    }
}
