#pragma once
// The end-to-end check of the application's tests: a sound-server client plays a music-like
// signal with silence around it, and the receiver must play it from its start, bit for bit.

#include "peers/ShairportReceiver.h"

namespace apptest {

/// Plays `seconds` of signal into the default sink, handling this thread's events meanwhile;
/// reports gtest failures when the receiver did not play it bit for bit from its start within 30 s.
void expectReceiverPlaysSignal(peers::ShairportReceiver &receiver, double seconds);

} // namespace apptest
