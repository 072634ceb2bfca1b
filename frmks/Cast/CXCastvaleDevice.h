#pragma once
/// One session with one Cast device: the channel, the heartbeat and receiver buses, the Castvale
/// receiver application (launched when another runs), the format, the stream server and the
/// receiver's invitation to connect to it. Then the graph's audio, converted to the device's rate
/// and stamped with receiver time, and the badge, metadata, volume, mute and latency offset.
/// Another application taking the device ends the session with "User Abort".
///
/// Threads: the session's state lives on its serial queue "CXCastvaleDevice"; blocking requests
/// run on a command queue of its own and come back to it; delegate calls run on the delegate queue,
/// notifications on the main thread.

#include "Cast/CXDeviceChannel.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"
#include "zirorez/CaptureStampFollower.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class CXCastvaleDevice;
class CXCastvaleMessageBus;
class CXCastvaleServer;
class CXCastvaleService;
class CXDefaultMessageBus;
class LMAudioBuffer;
struct auclock;
struct ausampler;

/// Told on the device's delegate queue; every call is optional.
class CXCastvaleDeviceDelegate
{
public:
    virtual ~CXCastvaleDeviceDelegate() = default;
    virtual void castvaleDeviceDidOpenConnection(CXCastvaleDevice *device) {}
    /// The error, or none for a clean close.
    virtual void castvaleDeviceDidCloseConnection(CXCastvaleDevice *device, const std::optional<Error> &error) {}
    virtual void castvaleDeviceDidStartCasting(CXCastvaleDevice *device, bool displaySupported) {}
    virtual void castvaleDeviceDidStopCasting(CXCastvaleDevice *device, const std::optional<Error> &error) {}
};

class CXCastvaleDevice : public CXDeviceChannelDelegate, public std::enable_shared_from_this<CXCastvaleDevice>
{
public:
    /// How long after its CONNECT was accepted the receiver application has to open its stream
    /// (plus the pre-delay it was told to wait). It connects at once when it can: one that never
    /// does (a firewall on the stream port, an application that died) would otherwise leave the
    /// speaker on and silent, with nothing said, for as long as the device answers its PINGs.
    static constexpr double streamConnectTimeout = 5.0;

    static std::shared_ptr<CXCastvaleDevice> initWithService(std::shared_ptr<CXCastvaleService> service);
    ~CXCastvaleDevice() override;
    CXCastvaleDevice(const CXCastvaleDevice &) = delete;
    CXCastvaleDevice &operator=(const CXCastvaleDevice &) = delete;

    std::shared_ptr<CXCastvaleDeviceDelegate> delegate() const;
    /// Delegate calls queued for an earlier delegate are dropped.
    void setDelegate(const std::weak_ptr<CXCastvaleDeviceDelegate> &delegate);

    void openConnection();
    void closeConnection();
    void startCasting();
    void stopCasting() {}

    /// From the audio thread: waits for the session's queue.
    void processAudio(LMAudioBuffer &buffer, int64_t sampleTime);

    /// Badge and metadata go only to a receiver with a display; their images go as PNG.
    void setBadge(const QVariantMap &badge);
    void setMetadata(const QVariantMap &metadata);
    /// 0 to 1 (NaN: 1).
    void setVolumeLevel(float level);
    void setVolumeMuted(bool muted);
    /// -1 to 1 seconds (NaN: 0).
    void setLatencyOffset(float offset);

    const std::shared_ptr<CXCastvaleService> &service() const { return _service; }
    bool displaySupported() const { return _displaySupported.load(); }
    uint32_t channels() const { return _channels; }
    float rate() const;
    /// The stream server while casting (for tests). On the queue.
    std::shared_ptr<CXCastvaleServer> server() const { return _server; }
    const std::shared_ptr<DispatchQueue> &queue() const { return _queue; }

    /// When a session with this device's service name last stopped or closed (seconds of `au_now`;
    /// 0 for none).
    double getStopTime() const;
    void setStopTime(double time);

    // The rules of the start, for whoever checks them.
    /// The first "lpcm" entry with 2 channels (and a usable rate), or none.
    static std::optional<QVariantMap> chooseFormat(const QVariantList &formats);
    /// Seconds a receiver needs before it takes a stream again: a "Chromecast Ultra" stopped less
    /// than 6 seconds ago waits for the rest of them.
    static double predelay(const QString &model, double secondsSinceStop);
    /// The image drawn into a square of `dimension` pixels, as PNG without a colour profile; empty
    /// when there is no image.
    static QByteArray squarePNG(const QVariant &image, int dimension);

    // CXDeviceChannelDelegate, on the queue.
    void deviceChannelDidConnect(CXDeviceChannel *channel) override;
    void deviceChannel(CXDeviceChannel *channel, const std::optional<Error> &didClose) override;

private:
    explicit CXCastvaleDevice(std::shared_ptr<CXCastvaleService> service);

    void _dispatchAsyncDelegate(std::function<void(CXCastvaleDeviceDelegate &)> block);
    /// The block runs on the command queue with the channel, while it is still the current one.
    void _dispatchAsyncDeviceCommand(std::function<void(CXCastvaleDevice &, const std::shared_ptr<CXDeviceChannel> &)> block);
    /// Back on the queue, while the channel is still the current one.
    void _dispatchDeviceQueue(const std::shared_ptr<CXDeviceChannel> &channel, std::function<void(CXCastvaleDevice &)> block);
    void postNotification(const QString &name, const QVariantMap &extra);

    void _deviceStatusChanged(const QVariantMap &status);
    void _launched(const std::optional<QVariantMap> &status, const std::optional<Error> &error);
    void _formatsReceived(const std::optional<QVariantList> &formats, bool displaySupported, const std::optional<Error> &error);
    void _castvaleDeviceDidStart(bool displaySupported);
    /// Ends the session with a connection error unless its receiver has opened the stream within
    /// `seconds`. On the queue.
    void _expectStreamWithin(double seconds);
    void _castvaleDeviceDidStop(const std::optional<Error> &error);
    void _castvaleDeviceDidClose(const std::optional<Error> &error);
    void _castvaleDeviceDidEnd(const std::optional<Error> &error, bool closed);

    std::shared_ptr<DispatchQueue> _queue;
    std::weak_ptr<CXCastvaleDeviceDelegate> _delegate; // on the delegate queue
    std::atomic<uint32_t> _delegateGeneration{0};
    std::shared_ptr<DispatchQueue> _delegateQueue;
    std::shared_ptr<DispatchQueue> _commandQueue;
    std::shared_ptr<CXCastvaleService> _service;
    std::shared_ptr<CXDeviceChannel> _deviceChannel;
    mutable std::mutex _channelLock; // the current channel, read by commands
    std::weak_ptr<CXDeviceChannel> _currentChannel;
    QVariantMap _deviceStatus;
    std::shared_ptr<CXDefaultMessageBus> _defaultMB;
    std::shared_ptr<CXCastvaleMessageBus> _castvaleMB;
    QString _transportID, _sessionID;
    std::optional<QVariantMap> _deviceFormat;
    std::shared_ptr<CXCastvaleServer> _server;
    auclock *_clock = nullptr;
    // The capture's frames to host time: through the least delayed stamps; later, a little with
    // each buffer, once a second of them all came more than a millisecond late (the receiver plays
    // each packet at its time stamp, so a move made at once would be a skip).
    CaptureStampFollower _captureFollower{1.0, 0.001};
    ausampler *_sampler = nullptr;
    std::atomic<bool> _displaySupported{true};
    uint32_t _channels = 2;
    std::atomic<float> _rate{48000.0f};
};
