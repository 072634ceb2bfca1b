#pragma once
/// The audio-graph node that streams the graph's audio to one Cast device: it runs a session
/// (`CXCastvaleDevice`) from the graph's start to its stop, passes its input on unchanged, and
/// carries the badge, the metadata, the volume, the mute state and the latency offset, replaying
/// them whenever the receiver's stream connection comes up.
///
/// Threads: setters run on the graph's processing thread; what reaches the device goes through a
/// queue of the node's own (in order); audio arrives on the render thread.

#include "Cast/CXCastvaleDevice.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"

#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

class CXCastvaleNode;
class CXCastvaleService;

/// Told on the main thread.
class CXCastvaleNodeDelegate
{
public:
    virtual ~CXCastvaleNodeDelegate() = default;
    /// Whether the receiver has a display, once the session has started.
    virtual void castvaleNode(CXCastvaleNode *node, bool displaySupported) = 0;
};

class CXCastvaleNode : public LMInOutAudioNode, public CXCastvaleDeviceDelegate
{
public:
    CXCastvaleNode();
    ~CXCastvaleNode() override;

    std::shared_ptr<CXCastvaleService> service() const;
    /// The same or an equal service changes nothing; another restarts a started node.
    void setService(const std::shared_ptr<CXCastvaleService> &service);
    void setBadge(const QVariantMap &badge);
    void setMetadata(const QVariantMap &metadata);
    void setVolumeLevel(float level);
    void setVolumeMuted(bool muted);
    void setLatencyOffset(float offset);

    std::shared_ptr<CXCastvaleNodeDelegate> delegate() const { return _delegate.lock(); }
    void setDelegate(const std::weak_ptr<CXCastvaleNodeDelegate> &delegate) { _delegate = delegate; }

    /// The session while the node runs (for tests).
    std::shared_ptr<CXCastvaleDevice> device() const { return _device.load(); }
    bool isReceiverConnected() const { return _isReceiverConnected; }

    // LMInOutAudioNode
    void willStart() override;
    void didStop() override;
    double preferredRate() const override { return 48000.0; }
    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

    // CXCastvaleDeviceDelegate
    void castvaleDeviceDidOpenConnection(CXCastvaleDevice *device) override;
    void castvaleDeviceDidCloseConnection(CXCastvaleDevice *device, const std::optional<Error> &error) override;
    void castvaleDeviceDidStartCasting(CXCastvaleDevice *device, bool displaySupported) override;
    void castvaleDeviceDidStopCasting(CXCastvaleDevice *device, const std::optional<Error> &error) override;

private:
    void castvaleReceiverDidConnect(const Notification &notification);
    /// On the node's queue, with the device while it is there.
    void forward(std::function<void(CXCastvaleDevice &)> block);

    std::shared_ptr<CXCastvaleService> _service;
    std::atomic<std::shared_ptr<CXCastvaleDevice>> _device;
    std::optional<QVariantMap> _badge;
    std::optional<QVariantMap> _metadata;
    float _latencyOffset = 0.0f;
    float _volumeLevel = 1.0f;
    bool _volumeMuted = false;
    std::atomic<bool> _isReceiverConnected{false};
    std::weak_ptr<CXCastvaleNodeDelegate> _delegate;
    NotificationCenter::Token _receiverObserver = 0;
    std::shared_ptr<DispatchQueue> _forwardQueue;
};
