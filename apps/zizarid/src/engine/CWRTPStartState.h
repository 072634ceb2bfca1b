#pragma once
/// What an AirPlay session learns and sends about its RTP streams: the receiver's ports from SETUP
/// and the time signature sent with RECORD.

#include <cstdint>

/// The time signature of RECORD: where the stream starts.
struct CWRTPTimeSignature
{
    /// Normal play time, seconds.
    float normalPlayTime = 0.0f;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
};

struct CWRTPStartState
{
    /// The receiver's audio data port (6000 until SETUP answers).
    uint16_t networkPort = 6000;
    uint16_t controlPort = 0;
    uint16_t timingPort = 0;
    CWRTPTimeSignature timeSignature;
};
