#pragma once
/// Hangs the nodes of connected device speakers and Cast speakers on the source's audio graph and
/// keeps one common latency for all device speakers, so that every output sounds together.
/// AirPlay speakers take their audio elsewhere (the speaker audio processor); the manager only
/// counts them, because while one is connected the local outputs wait for the network's latency.
///
/// Latency rule: with an AirPlay or Cast speaker connected, the common latency is the preference
/// `localPlaybackLatency`; otherwise the largest latency of the connected device speakers (0 with
/// none). Every connected device speaker is delayed to it.
///
/// Main thread only. It observes the state changes of all speakers from creation to destruction.

#include "foundation/NotificationCenter.h"

#include <memory>
#include <vector>

class CWSpeaker;
class LMAudioGraph;
class LMInOutAudioNode;
class SVDeviceSpeaker;

/// A Cast speaker as the manager sees it: the node it plays through while connected.
class SVCastNodeSpeaker
{
public:
    virtual ~SVCastNodeSpeaker() = default;
    virtual std::shared_ptr<LMInOutAudioNode> castvaleNode() const = 0;
};

class SVDeviceSpeakerManager
{
public:
    /// Neither may be null (asserted). `connectingNode`'s output feeds the speakers.
    SVDeviceSpeakerManager(LMAudioGraph *graph, std::shared_ptr<LMInOutAudioNode> connectingNode);
    ~SVDeviceSpeakerManager();
    SVDeviceSpeakerManager(const SVDeviceSpeakerManager &) = delete;
    SVDeviceSpeakerManager &operator=(const SVDeviceSpeakerManager &) = delete;

    /// Recomputes the common latency and delays every connected device speaker to it.
    void resetLatency();
    void deviceSpeakerDidChange(const Notification &notification);
    void speakerDidChangeState(const Notification &notification);

    /// Seconds.
    double latency() const { return _latency; }

private:
    static bool contains(const std::vector<std::shared_ptr<CWSpeaker>> &set, const CWSpeaker *speaker);
    static bool erase(std::vector<std::shared_ptr<CWSpeaker>> &set, const CWSpeaker *speaker);

    std::vector<std::shared_ptr<CWSpeaker>> _airplaySpeakers;
    std::vector<std::shared_ptr<CWSpeaker>> _chromecastSpeakers;
    std::vector<std::shared_ptr<SVDeviceSpeaker>> _deviceSpeakers;
    std::shared_ptr<LMInOutAudioNode> _connectingNode;
    LMAudioGraph *_graph;
    double _latency = 0.0;
    NotificationObserver m_observer;
};
