#pragma once
/// Where a session's audio connection hands its decoded packets: the packet player, which plays
/// them at the sender's time. The connection passes the player's settings on to it.

#include "dezovurodarazar/SVSRTPAudioPacket.h"

#include <span>

class SVSRTPAudioPacketConsumer
{
public:
    virtual ~SVSRTPAudioPacketConsumer() = default;

    /// On the audio thread: one packet (numbers and 32-bit timestamp as received) and its audio,
    /// interleaved float stereo, at most `RTPFramesPerPacket` frames. Must not allocate
    /// or block.
    virtual void addPacket(const SVSRTPAudioPacket &packet, std::span<const float> samples) = 0;
    /// Seconds to add to a packet's sender time to get our time: clock delta plus timestamp delta.
    virtual void setPlaybackTimeDelta(double delta) = 0;
    /// After every sync: playback may begin.
    virtual void setCanStartPlaying() = 0;
    virtual void stop() = 0;
    virtual void flush() = 0;

    virtual float monitorVolume() const = 0;
    virtual void setMonitorVolume(float volume) = 0;
    virtual float playbackVolume() const = 0;
    virtual void setPlaybackVolume(float volume) = 0;
    virtual void setPlaybackDevice(uint32_t deviceID) = 0;
    virtual void audioSessionInterrupted() = 0;
    /// Whether it plays again.
    virtual bool audioSessionResumed() = 0;
};
