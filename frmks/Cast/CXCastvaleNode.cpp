/*
 * Feeds the audio that passes through a graph node to a cast session and keeps that session in
 * step with the node's settings. willStart() creates the device and opens its connection, the
 * device's callbacks then start casting, and didStop() takes the session down. Setters store their
 * value in a block run through processingThreadRunBlockOnGraph() and forward it only while the
 * receiver is connected; castvaleReceiverDidConnect() replays the stored values, so one set
 * earlier is not lost. Audio takes a shorter way, straight from processAudio() to the device.
 */
#include "Cast/CXCastvaleNode.h"

#include "Cast/CXCastvale.h"
#include "Cast/CXCastvaleService.h"

#include <cmath>

namespace {

// A NaN always counts as a change.
bool differs(float a, float b)
{
    return std::isnan(a) || std::isnan(b) || a != b;
}

} // namespace

CXCastvaleNode::CXCastvaleNode() : _forwardQueue(std::make_shared<DispatchQueue>(QStringLiteral("CXCastvaleNode"))) {}

CXCastvaleNode::~CXCastvaleNode()
{
    if (_receiverObserver)
        NotificationCenter::defaultCenter().removeObserver(_receiverObserver);
}

std::shared_ptr<CXCastvaleService> CXCastvaleNode::service() const
{
    std::shared_ptr<CXCastvaleService> service;
    // The block writes to a local by reference, so it must have finished when the call returns;
    // the asynchronous setters below pass false and capture by value instead.
    const_cast<CXCastvaleNode *>(this)->processingThreadRunBlockOnGraph([&] { service = _service; }, true);
    return service;
}

void CXCastvaleNode::setService(const std::shared_ptr<CXCastvaleService> &service)
{
    bool started = false;
    bool changed = false;
    processingThreadRunBlockOnGraph([&] {
        if (service == _service || (service && _service && service->isEqual(*_service)))
            return;
        _service = service;
        changed = true;
    }, true, &started);
    // Called after the block has returned, with _service already replaced, because willStart()
    // builds the new session from that field.
    if (changed && started)
        restart();
}

void CXCastvaleNode::forward(std::function<void(CXCastvaleDevice &)> block)
{
    // The device is chosen now, not when the block runs: a block queued for an old session can't
    // reach its successor, and a session that has gone by then drops it. The weak pointer keeps a
    // waiting block from prolonging the session.
    std::weak_ptr<CXCastvaleDevice> weak = _device.load();
    _forwardQueue->async([weak, block = std::move(block)] {
        if (const std::shared_ptr<CXCastvaleDevice> device = weak.lock())
            block(*device);
    });
}

void CXCastvaleNode::setBadge(const QVariantMap &badge)
{
    processingThreadRunBlockOnGraph([this, badge] {
        _badge = badge;
        if (_isReceiverConnected)
            forward([badge](CXCastvaleDevice &device) { device.setBadge(badge); });
    }, false);
}

void CXCastvaleNode::setMetadata(const QVariantMap &metadata)
{
    processingThreadRunBlockOnGraph([this, metadata] {
        _metadata = metadata;
        if (_isReceiverConnected)
            forward([metadata](CXCastvaleDevice &device) { device.setMetadata(metadata); });
    }, false);
}

void CXCastvaleNode::setVolumeLevel(float level)
{
    processingThreadRunBlockOnGraph([this, level] {
        // The default level is 1.0, so setting 1.0 first sends nothing here; the receiver still
        // gets it from the replay on connection.
        if (!differs(level, _volumeLevel))
            return;
        _volumeLevel = level;
        if (_isReceiverConnected)
            forward([level](CXCastvaleDevice &device) { device.setVolumeLevel(level); });
    }, false);
}

void CXCastvaleNode::setVolumeMuted(bool muted)
{
    processingThreadRunBlockOnGraph([this, muted] {
        if (muted == _volumeMuted)
            return;
        _volumeMuted = muted;
        if (_isReceiverConnected)
            forward([muted](CXCastvaleDevice &device) { device.setVolumeMuted(muted); });
    }, false);
}

void CXCastvaleNode::setLatencyOffset(float offset)
{
    processingThreadRunBlockOnGraph([this, offset] {
        if (!differs(offset, _latencyOffset))
            return;
        _latencyOffset = offset;
        if (_isReceiverConnected)
            forward([offset](CXCastvaleDevice &device) { device.setLatencyOffset(offset); });
    }, false);
}

void CXCastvaleNode::willStart()
{
    if (!_service)
        return;
    const std::shared_ptr<CXCastvaleDevice> device = CXCastvaleDevice::initWithService(_service);
    // Shares the node's ownership while pointing at its delegate base. The delegate and the
    // observer are both in place before openConnection(), so an early callback finds them.
    device->setDelegate(std::shared_ptr<CXCastvaleDeviceDelegate>(shared_from_this(), static_cast<CXCastvaleDeviceDelegate *>(this)));
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    _receiverObserver = NotificationCenter::defaultCenter().addObserver(
        CXCastvaleReceiverDidConnectNotification, device.get(), [weak](const Notification &notification) {
            if (const std::shared_ptr<LMInOutAudioNode> node = weak.lock())
                static_cast<CXCastvaleNode *>(node.get())->castvaleReceiverDidConnect(notification);
        });
    _device.store(device);
    device->openConnection();
}

void CXCastvaleNode::didStop()
{
    if (_receiverObserver)
        NotificationCenter::defaultCenter().removeObserver(_receiverObserver);
    _receiverObserver = 0;
    // The exchange hides the device from processAudio() first; a render call already under way
    // holds its own reference. The delegate is cleared before closing, so that this deliberate
    // close does not come back as stopWithError().
    if (const std::shared_ptr<CXCastvaleDevice> device = _device.exchange(nullptr)) {
        device->setDelegate({});
        device->closeConnection();
    }
    // Badge and metadata belong to one session and are dropped, while volume, mute and latency
    // offset survive into the next start.
    _badge.reset();
    _metadata.reset();
    _isReceiverConnected = false;
}

void CXCastvaleNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input)
{
    if (const std::shared_ptr<CXCastvaleDevice> device = _device.load())
        device->processAudio(*buffer, buffer->sampleTime());
    writeAudio(buffer);
}

void CXCastvaleNode::castvaleReceiverDidConnect(const Notification &)
{
    // Setting the flag and copying the values in one block leaves no gap: a setter that ran before
    // is in the copy, and one that runs later forwards its own value behind this replay.
    processingThreadRunBlockOnGraph([this] {
        _isReceiverConnected = true;
        const std::optional<QVariantMap> badge = _badge;
        const std::optional<QVariantMap> metadata = _metadata;
        const float offset = _latencyOffset, level = _volumeLevel;
        const bool muted = _volumeMuted;
        forward([=](CXCastvaleDevice &device) {
            if (badge)
                device.setBadge(*badge);
            if (metadata)
                device.setMetadata(*metadata);
            device.setLatencyOffset(offset);
            device.setVolumeLevel(level);
            device.setVolumeMuted(muted);
        });
    }, false);
}

void CXCastvaleNode::castvaleDeviceDidOpenConnection(CXCastvaleDevice *device)
{
    device->startCasting();
}

void CXCastvaleNode::castvaleDeviceDidCloseConnection(CXCastvaleDevice *, const std::optional<Error> &error)
{
    stopWithError(error);
}

void CXCastvaleNode::castvaleDeviceDidStartCasting(CXCastvaleDevice *, bool displaySupported)
{
    // The delegate is looked up on the main thread when the block runs, and the weak pointer lets
    // the node go away in between.
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    DispatchQueue::main().async([weak, displaySupported] {
        const std::shared_ptr<LMInOutAudioNode> node = weak.lock();
        if (!node)
            return;
        auto *self = static_cast<CXCastvaleNode *>(node.get());
        if (const std::shared_ptr<CXCastvaleNodeDelegate> delegate = self->delegate())
            delegate->castvaleNode(self, displaySupported);
    });
}

void CXCastvaleNode::castvaleDeviceDidStopCasting(CXCastvaleDevice *, const std::optional<Error> &error)
{
    stopWithError(error);
}
