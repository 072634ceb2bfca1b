/*
 * State-change notifications drive this code: speakerDidChangeState sorts a speaker by kind into
 * one of three lists and adds its nodes to the graph or takes them out, while
 * deviceSpeakerDidChange only refreshes the latency. Both lead to resetLatency, which reads the
 * lists, so a list is brought up to date before it is called. The lists own their speakers, so a
 * listed speaker stays alive until its idle notification removes it.
 */
#include "speakers/SVDeviceSpeakerManager.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"
#include "foundation/Assert.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeaker.h"
#include "speakers/SVDeviceSpeaker.h"

#include <QVariant>

#include <algorithm>

SVDeviceSpeakerManager::SVDeviceSpeakerManager(LMAudioGraph *graph, std::shared_ptr<LMInOutAudioNode> connectingNode)
    : _connectingNode(std::move(connectingNode)), _graph(graph)
{
    // The members are checked, not the parameters: connectingNode has already been moved from and
    // is null here.
    FN_ASSERT(_graph != nullptr, "Invalid parameter not satisfying: graph != nil");
    FN_ASSERT(_connectingNode != nullptr, "Invalid parameter not satisfying: node != nil");
    m_observer.observe(CWSpeakerDidChangeStateNotification, nullptr,
                       [this](const Notification &notification) { speakerDidChangeState(notification); });
    m_observer.observe(SVDeviceSpeakerDidChangeNotification, nullptr,
                       [this](const Notification &notification) { deviceSpeakerDidChange(notification); });
}

// m_observer is declared last and so destroyed first, before the lists and nodes its handlers use.
SVDeviceSpeakerManager::~SVDeviceSpeakerManager() = default;

void SVDeviceSpeakerManager::resetLatency()
{
    // The preference is taken as it stands, even below a device's own latency. Without network
    // speakers, devices of 0.02 and 0.05 seconds both get 0.05.
    if (!_airplaySpeakers.empty() || !_chromecastSpeakers.empty()) {
        _latency = CWPreferences::sharedPrefs().localPlaybackLatency();
    } else {
        _latency = 0.0;
        for (const auto &speaker : _deviceSpeakers)
            _latency = std::max(_latency, speaker->latency());
    }
    for (const auto &speaker : _deviceSpeakers)
        speaker->setGlobalLatency(_latency);
}

void SVDeviceSpeakerManager::deviceSpeakerDidChange(const Notification &)
{
    // Everything is recomputed, whichever speaker changed, because the maximum can fall as well as
    // rise.
    resetLatency();
}

bool SVDeviceSpeakerManager::contains(const std::vector<std::shared_ptr<CWSpeaker>> &set, const CWSpeaker *speaker)
{
    // Membership goes by object address, not by identifier.
    return std::any_of(set.begin(), set.end(), [speaker](const auto &member) { return member.get() == speaker; });
}

bool SVDeviceSpeakerManager::erase(std::vector<std::shared_ptr<CWSpeaker>> &set, const CWSpeaker *speaker)
{
    // True only if the speaker was listed, so callers can ignore an idle state from one they never
    // added.
    return std::erase_if(set, [speaker](const auto &member) { return member.get() == speaker; }) > 0;
}

void SVDeviceSpeakerManager::speakerDidChangeState(const Notification &notification)
{
    auto *speaker = notification.objectAs<CWSpeaker>();
    if (!speaker)
        return;
    const uint32_t state = notification.userInfo.value(CWSpeakerNewStateKey).toUInt();
    if (state != CWSpeakerStateConnected && state != CWSpeakerStateIdle)
        return;
    const bool connected = state == CWSpeakerStateConnected;
    // Null when no shared pointer owns the speaker. Adding then fails, but removal still works by
    // raw pointer. It also keeps the speaker alive below after its list entry is erased.
    const std::shared_ptr<CWSpeaker> strong = speaker->weak_from_this().lock();

    if (auto *device = dynamic_cast<SVDeviceSpeaker *>(speaker)) {
        auto deviceSpeaker = std::static_pointer_cast<SVDeviceSpeaker>(strong);
        const auto found = std::find_if(_deviceSpeakers.begin(), _deviceSpeakers.end(),
                                        [device](const auto &member) { return member.get() == device; });
        if (connected) {
            // A repeated connected state must not add the nodes twice, and a device lacking either
            // node is not listed, so its latency does not count.
            if (found != _deviceSpeakers.end() || !deviceSpeaker || !device->syncNode() || !device->outputNode())
                return;
            _deviceSpeakers.push_back(deviceSpeaker);
            // The delay is set before the nodes join the graph. The chain is then linked from its
            // far end, with the source connected last.
            resetLatency();
            _graph->addNode(device->syncNode());
            _graph->addNode(device->outputNode());
            device->syncNode()->output()->connectToInput(device->outputNode()->input());
            _connectingNode->output()->connectToInput(device->syncNode()->input());
        } else {
            if (found == _deviceSpeakers.end())
                return;
            _deviceSpeakers.erase(found);
            if (device->outputNode())
                _graph->removeNode(device->outputNode());
            if (device->syncNode())
                _graph->removeNode(device->syncNode());
            // Runs after the erase, so the maximum covers the remaining devices only.
            resetLatency();
        }
        return;
    }

    if (speaker->speakerType() == CWSpeakerTypeRemote) {
        if (connected) {
            if (contains(_airplaySpeakers, speaker) || !strong)
                return;
            _airplaySpeakers.push_back(strong);
            // Only the first network speaker of either kind switches the latency rule, and only
            // the last to leave switches it back.
            if (_airplaySpeakers.size() == 1 && _chromecastSpeakers.empty())
                resetLatency();
        } else if (erase(_airplaySpeakers, speaker) && _airplaySpeakers.empty() && _chromecastSpeakers.empty()) {
            resetLatency();
        }
        return;
    }

    if (speaker->speakerType() == CWSpeakerTypeChromecast) {
        auto *cast = dynamic_cast<SVCastNodeSpeaker *>(speaker);
        // A Cast speaker that offers no node still counts for the latency but leaves the graph
        // unchanged.
        const std::shared_ptr<LMInOutAudioNode> node = cast ? cast->castvaleNode() : nullptr;
        if (connected) {
            if (contains(_chromecastSpeakers, speaker) || !strong)
                return;
            _chromecastSpeakers.push_back(strong);
            if (node) {
                _graph->addNode(node);
                _connectingNode->output()->connectToInput(node->input());
            }
            if (_chromecastSpeakers.size() == 1 && _airplaySpeakers.empty())
                resetLatency();
        } else if (erase(_chromecastSpeakers, speaker)) {
            if (node)
                _graph->removeNode(node);
            if (_chromecastSpeakers.empty() && _airplaySpeakers.empty())
                resetLatency();
        }
    }
}
