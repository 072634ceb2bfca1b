#pragma once
/// The WebSocket server the Castvale receiver application connects back to: one client, the
/// audio as 16-bit big-endian stereo packets and the control values in the Castvale packet
/// format, and the clock from host time to the receiver's 48 kHz sample clock, built from
/// TIMESTAMP round trips.
///
/// Threads: all state belongs to the session's queue (`queue`); the WebSocket objects live on the
/// server's own real-time work loop. The work loop never waits for the queue: its reports reach
/// the queue asynchronously and are dropped once the server is being destroyed, so a teardown
/// from the queue (which waits for the work loop) cannot meet a report waiting the other way.

#include "foundation/DispatchQueue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class CXCastvaleDevice;
class CXWorkLoop;
class LMAudioBuffer;
struct auclock;

/// The fixed part of every packet (version, total length, JSON length, data length).
inline constexpr size_t CXCastvalePacketHeaderSize = 16;
inline constexpr uint32_t CXCastvalePacketVersion = 1;

class CXCastvaleServer : public std::enable_shared_from_this<CXCastvaleServer>
{
public:
    /// Pending status checks kept while the receiver does not answer them; the oldest go first.
    static constexpr int statusCheckLimit = 32;
    /// The largest text message taken from the receiver.
    static constexpr qint64 incomingMessageLimit = 65536;

    /// A server listening on every IPv4 address, on a port the system picks. Only a client from
    /// `peerAddress` (a socket address of CXSocketAddress.h; empty: any) whose upgrade asks for
    /// `path()` is served.
    static std::shared_ptr<CXCastvaleServer> initWithQueue(std::shared_ptr<DispatchQueue> queue,
                                                          std::weak_ptr<CXCastvaleDevice> device,
                                                          QByteArray peerAddress = {});
    ~CXCastvaleServer();
    CXCastvaleServer(const CXCastvaleServer &) = delete;
    CXCastvaleServer &operator=(const CXCastvaleServer &) = delete;

    std::shared_ptr<CXCastvaleDevice> device() const { return _device.lock(); }
    /// Whether a client is served. On the queue.
    bool connected() const { return _wsclient != 0; }
    uint16_t port() const { return _port; }
    /// The request path the receiver must ask for: "/" and a random token of this server.
    QString path() const { return _path; }

    /// The receiver's sample time for a host time: 0 before the clock exists. The stream's
    /// packets follow on from each other: the answer is the expected time of the next packet
    /// unless the clock's own answer is `jumpSamples` or more from it (a line started afresh, or
    /// moved at once by a backlog the capture dropped); a smaller difference is worked off by the
    /// next `sendAudio`, which then adds or drops a frame or two. On the queue.
    uint64_t receiverSampleTime(uint64_t hostTime);
    /// Sends the buffer's frames (stereo) as one audio packet stamped `timestamp`; when the last
    /// `receiverSampleTime` found the stream off the clock by `deadBandSamples` or more, the
    /// packet carries up to 0.4 % frames more or fewer (the audio stretched or squeezed across
    /// it) to bring the stream back. On the queue.
    void sendAudio(LMAudioBuffer &buffer, uint64_t timestamp);
    /// Where the stream leaves its own time line for the clock's: a tenth of a second, the move
    /// the capture line makes at once.
    static const uint64_t jumpSamples;
    /// Off the clock by less than this, the stream is on time: the stamps' own rounding.
    static constexpr int64_t deadBandSamples = 2;
    void sendBadge(const QVariantMap &badge, const QByteArray &iconData);
    void sendMetadata(const QVariantMap &metadata, const QByteArray &artworkData);
    void sendVolumeLevel(float level);
    void sendVolumeMuted(bool muted);
    void sendLatencyOffset(float offset);

    // The packet format, for the server and whoever checks it.
    /// 16 + J rounded up to 4 + D rounded up to 4.
    static size_t packetLength(size_t jsonLength, size_t dataLength);
    /// Writes a whole packet into `out` (which holds packetLength bytes); padding is zero.
    static void writePacket(uint8_t *out, QByteArrayView json, const uint8_t *data, size_t dataLength);
    /// Room for any audio packet's JSON.
    static constexpr size_t kAudioJSONCapacity = 128;
    /// An audio packet's JSON, written into `out` (kAudioJSONCapacity bytes) as the JSON writer
    /// writes {"frames", "sequenceID", "status", "timestamp", "type": "AUDIO_LPCM"} (keys sorted,
    /// compact) without building the object; answers its length.
    static size_t writeAudioJSON(char *out, uint32_t frames, uint32_t sequenceID, bool status, uint64_t timestamp);
    /// Float samples to 16-bit big-endian: at least 0.9999694 gives 32767, at most -1 gives -32768,
    /// others x * 32768 truncated; NaN gives 0.
    static void convertSamples(const float *in, size_t count, uint8_t *out);
    /// Each sample of `convertSamples`.
    static int16_t convertSample(float x);

    // What the clock sync keeps, for tests.
    bool hasClock() const { return _clock != nullptr; }
    QVariantList timestamps() const { return _timestamps; }
    int statusCheckCount() const { return int(_statusChecks.size()); }
    uint32_t sequenceID() const { return _timeStampSequenceID; }
    /// How the stream kept to the clock: frames added and dropped, and the jumps it made.
    uint64_t framesAdded() const { return _framesAdded; }
    uint64_t framesDropped() const { return _framesDropped; }
    uint64_t jumps() const { return _jumps; }
    // The work loop's reports, on the queue (clients are numbers of the work loop's).
    void _webSocketDidAddClient(uint64_t client);
    void _webSocketWillRemoveClient(uint64_t client);
    /// A text message of a client: JSON of the receiver's.
    void _webSocketClientDidRead(uint64_t client, const QByteArray &text);
    /// The timer's work: a TIMESTAMP request while the clock is being built.
    void _requestTimestamp();

private:
    struct Sockets;
    CXCastvaleServer(std::shared_ptr<DispatchQueue> queue, std::weak_ptr<CXCastvaleDevice> device);

    bool _sendPacket(const QVariantMap &json);
    bool _sendPacket(const QVariantMap &json, const QByteArray &data);
    bool _sendPacket(const QVariantMap &json, const uint8_t *data, size_t dataLength,
                     std::shared_ptr<QVariantMap> check);
    bool _sendPacket(QByteArrayView json, const uint8_t *data, size_t dataLength, std::shared_ptr<QVariantMap> check);
    bool _sendTFAData(uint8_t *buffer, size_t size, std::shared_ptr<QVariantMap> check);
    void _processStatus(const QVariantMap &message);
    void _processTimestamp(const QVariantMap &message);
    void startTimestampTimer();
    void stopTimestampTimer();
    void postReceiverNotification(const QString &name);
    /// Runs the block on the queue later, unless the server is gone or going by then.
    void hopToQueue(std::function<void(CXCastvaleServer &)> block);

    std::shared_ptr<DispatchQueue> _queue;
    std::unique_ptr<CXWorkLoop> _workloop;
    std::unique_ptr<Sockets> _wsock; // lives on the work loop
    uint64_t _wsclient = 0;          // the served client, 0 for none
    bool _timeStampTimer = false;    // the timer runs on the work loop while this is set
    uint32_t _timeStampSequenceID = 0;
    uint64_t _timeStampRequestTime = 0;
    QVariantList _timestamps;
    QList<std::shared_ptr<QVariantMap>> _statusChecks;
    uint64_t _statusCheckDeadline = 0;
    uint64_t _nextSampleTime = 0; // 0: no packet sent to this client yet
    int64_t _streamOffset = 0;    // the clock's time less the stream's, for the next packet to work off
    double _correctionBudget = 0; // frames the next packets may add or drop
    uint64_t _framesAdded = 0;
    uint64_t _framesDropped = 0;
    uint64_t _jumps = 0;
    auclock *_clock = nullptr;
    std::weak_ptr<CXCastvaleDevice> _device;
    uint16_t _port = 0;
    QString _path;
    std::shared_ptr<std::atomic<bool>> _closing = std::make_shared<std::atomic<bool>>(false);
};
