#pragma once
/// The engine's clock: seconds since the Unix epoch as a double that never goes backwards (the
/// wall clock read once, then advanced by the monotonic clock). Timing replies, sync packets and
/// the connect time-out read it; `RTPFromTime` turns it into NTP time.

/// Seconds now on the engine's clock.
double CWClockNow();
