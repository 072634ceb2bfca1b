#pragma once
/// The audio frames in one RTP audio packet of an AirPlay 1 stream, for the sender and the receiver alike.

#include <cstdint>

/// Every audio packet carries this many stereo frames (about 8 ms at 44100 Hz): the ALAC frame
/// length both ends configure, the step of the RTP timestamp from one packet to the next, and the
/// most a decoded packet can hold.
inline constexpr uint32_t RTPFramesPerPacket = 352;
