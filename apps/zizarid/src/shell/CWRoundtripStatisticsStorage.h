#pragma once
/// Round trips: a send (event 0) starts a measurement, a reply (1) ends it and adds the elapsed
/// time; event 3 ends an outstanding measurement and starts the next one. A reply without an
/// outstanding send is not counted; a second send restarts the measurement.

#include "shell/CWStatisticsCounter.h"
#include "shell/CWStatisticsStorage.h"
#include "shell/SeqLocked.h"

#include <memory>

class CWRoundtripStatisticsStorage final : public CWStatisticsStorage
{
public:
    /// Seconds on a clock that never goes backwards; by default the audio clock, `au_now`.
    using Clock = double (*)();

    static std::shared_ptr<CWRoundtripStatisticsStorage> storage();

    void postEvent(std::uint32_t event) override;
    /// "%d packets, min/avg/max/stddev %f/%f/%f/%f".
    QString viewableDescription() const override;
    void reset() override;

    /// A consistent copy of the round trips counted so far.
    CWStatisticsCounter counter() const { return m_state.load().counter; }

    /// The clock every round-trip storage reads; tests put a clock of their own, null puts back
    /// the audio clock.
    static void setClock(Clock clock);

private:
    struct State
    {
        /// Not-a-number while no send is outstanding.
        double mLastSentTime;
        CWStatisticsCounter counter;
    };
    static State freshState();

    SeqLocked<State> m_state{freshState()};
};
