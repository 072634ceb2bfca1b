/*
 * Measures elapsed time between paired events and feeds each result to a counter. The pending send
 * time and the counter form one state that is updated, copied and replaced as a whole, so a reader
 * never sees one without the other. All storages read the same process-wide clock.
 */
#include "shell/CWRoundtripStatisticsStorage.h"

#include "zirorez/au_time.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace {
std::atomic<CWRoundtripStatisticsStorage::Clock> gClock{&au_now};
}

std::shared_ptr<CWRoundtripStatisticsStorage> CWRoundtripStatisticsStorage::storage()
{
    return std::make_shared<CWRoundtripStatisticsStorage>();
}

void CWRoundtripStatisticsStorage::setClock(Clock clock)
{
    gClock.store(clock ? clock : &au_now, std::memory_order_relaxed);
}

CWRoundtripStatisticsStorage::State CWRoundtripStatisticsStorage::freshState()
{
    return State{std::numeric_limits<double>::quiet_NaN(), CWStatisticsCounter()};
}

void CWRoundtripStatisticsStorage::postEvent(std::uint32_t event)
{
    if (event != CWStatisticsEventRequestSent && event != CWStatisticsEventReplyReceived
        && event != CWStatisticsEventReceivedAndSent)
        return;
    // One reading serves the whole event, so with event 3 the end of one interval is exactly the
    // start of the next.
    const double now = gClock.load(std::memory_order_relaxed)();
    m_state.update([&](State &state) {
        if (event == CWStatisticsEventRequestSent) {
            state.mLastSentTime = now;
            return;
        }
        // A send at 10.0 and a reply at 10.25 add 0.25; clearing the time makes a repeated reply
        // add nothing. Event 3 at 5.0, 5.5 and 6.25 adds 0.5 and 0.75, the first one merely
        // starting the series.
        if (!std::isnan(state.mLastSentTime)) {
            state.counter.addValue(now - state.mLastSentTime);
            state.mLastSentTime = std::numeric_limits<double>::quiet_NaN();
        }
        if (event == CWStatisticsEventReceivedAndSent)
            state.mLastSentTime = now;
    });
}

QString CWRoundtripStatisticsStorage::viewableDescription() const
{
    // Copy first, format afterwards: nothing is held while the text is built.
    const CWStatisticsCounter c = counter();
    return QString::asprintf("%d packets, min/avg/max/stddev %f/%f/%f/%f", int(c.count()), c.min(),
                             c.average(), c.max(), c.standardDeviation());
}

void CWRoundtripStatisticsStorage::reset()
{
    // An outstanding send is forgotten too, so its late reply is not counted.
    m_state.store(freshState());
}
