/*
 * Serves one cast receiver over a WebSocket and streams 16-bit audio and control messages to it.
 * Sockets and the timer live on the work loop inside Sockets, while incoming messages and clock
 * sync are handled on the queue; hop() and dispatchAsync() carry blocks between the two. Once a
 * client joins, timestamp exchanges run until five good ones fix a clock that maps host time to
 * the receiver's sample time. For each buffer receiverSampleTime() has to come before sendAudio(),
 * because it leaves the stream's offset there. Outgoing packets all end in _sendTFAData(), which
 * owns the buffer from then on.
 */
#include "Cast/CXCastvaleServer.h"

#include "Cast/CXCastvale.h"
#include "Cast/CXLog.h"
#include "Cast/CXSocketAddress.h"
#include "Cast/CXWorkLoop.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "foundation/JSONSerialization.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNTFA.h"
#include "virirez/FNThreads.h"
#include "zirorez/CaptureStampFollower.h"
#include "zirorez/au_time.h"
#include "zirorez/auclock.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <utility>

namespace {

// Nothing here resamples, so buffers must already arrive at this rate; the node asks for the same
// 48000 in preferredRate().
constexpr double kReceiverRate = 48000.0;
// Five seconds in nanoseconds, converted to host time units where the deadline is set.
constexpr uint64_t kStatusCheckInterval = 5'000'000'000ull;
// The number of accepted exchanges that are averaged into the clock.
constexpr int kClockSamples = 5;
// The most a packet's frame count is changed to bring the stream back to the clock, as a share of
// its frames: 0.4 %, a change of pitch no one hears, and four times the pace at which the capture
// line moves later.
constexpr double kMaxCorrection = 0.004;
// Far beyond any receiver's uptime, and five of them still add up without overflow.
constexpr uint64_t kLargestSampleTime = uint64_t(1) << 60;

// A packet buffer of the real-time allocator, freed when its last holder lets go.
using TFABuffer = std::shared_ptr<uint8_t>;
TFABuffer adoptTFABuffer(uint8_t *buffer)
{
    return TFABuffer(buffer, [](uint8_t *block) { TFA_free(block); });
}

void putBE32(uint8_t *out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

size_t roundUp4(size_t length)
{
    // Adding 3 and clearing the two low bits moves up to the next multiple of four: 5 becomes 8,
    // while 8 stays 8.
    return (length + 3) & ~size_t(3);
}

/// A whole non-negative number of the receiver's JSON (an integer, or a double holding one).
bool unsignedValue(const QVariant &value, uint64_t *out)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (value.toLongLong() < 0)
            return false;
        *out = uint64_t(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        *out = value.toULongLong();
        return true;
    case QMetaType::Double: {
        const double number = value.toDouble();
        // The upper bound is 2^63. NaN, infinities and out-of-range values are refused before the
        // cast, which would be undefined for them; 7.0 passes as 7 and 7.5 fails.
        if (!std::isfinite(number) || number < 0 || number >= 9223372036854775808.0 || std::floor(number) != number)
            return false;
        *out = uint64_t(number);
        return true;
    }
    // A missing key yields an invalid QVariant and lands here, so callers treat an absent field
    // like a malformed one.
    default:
        return false;
    }
}

double milliseconds(uint64_t abstime)
{
    return double(au_abstime_to_nanoseconds(abstime)) / 1e6;
}

} // namespace

// The WebSocket side, on the work loop: a TCP listener that takes connections from the device's
// address only, the WebSocket handshake, and the one served client.
struct CXCastvaleServer::Sockets : QObject
{
    // A block to run once the running total of written bytes reaches target.
    struct Completion {
        qint64 target;
        std::function<void()> block;
    };

    QTcpServer listener;
    QWebSocketServer websockets{QStringLiteral("Zizarid"), QWebSocketServer::NonSecureMode};
    std::map<uint64_t, QPointer<QWebSocket>> clients;
    // The id of the served client, 0 for none. This is the work loop's view; the queue keeps its
    // own in _wsclient, which follows a little later through hop().
    uint64_t served = 0;
    uint64_t nextClient = 1;
    // Bytes written to the served client since it was taken on; completion targets are measured
    // against it, so both are reset together.
    qint64 written = 0;
    std::deque<Completion> completions;
    QTimer timer;
    std::optional<QHostAddress> peer;
    QString path;
    // Runs a block on the server's queue, if the server still exists by then.
    std::function<void(std::function<void(CXCastvaleServer &)>)> hop;

    ~Sockets() override
    {
        // Clients first: each owns its TCP socket, which must not outlive it under another parent.
        timer.stop();
        for (auto &[client, socket] : clients) {
            if (socket) {
                // Without this, abort() could emit disconnected and run the handler that erases
                // from the map being iterated.
                socket->disconnect(this);
                socket->abort();
                delete socket.data();
            }
        }
        clients.clear();
        websockets.close();
        listener.close();
    }

    QWebSocket *servedSocket() const
    {
        const auto found = clients.find(served);
        return found == clients.end() ? nullptr : found->second.data();
    }

    void accept()
    {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            // The peer address is reduced to its IPv4 form before the comparison, so both sides
            // are compared in the same notation.
            if (peer && !QHostAddress(socket->peerAddress().toIPv4Address()).isEqual(*peer)) {
                CXLogf("Castvale client refused: %s\n", qUtf8Printable(socket->peerAddress().toString()));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            socket->setParent(nullptr); // the WebSocket layer takes it over
            websockets.handleConnection(socket);
        }
    }

    void upgraded()
    {
        while (QWebSocket *socket = websockets.nextPendingConnection()) {
            socket->setParent(this);
            socket->setMaxAllowedIncomingMessageSize(CXCastvaleServer::incomingMessageLimit);
            socket->setMaxAllowedIncomingFrameSize(CXCastvaleServer::incomingMessageLimit);
            if (socket->requestUrl().path() != path || served != 0) {
                // Another client than the receiver the session invited.
                CXLogf("Castvale client refused: %s %s\n", qUtf8Printable(socket->peerAddress().toString()),
                       served != 0 ? "(a client is served)" : "(wrong path)");
                socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
                socket->deleteLater();
                continue;
            }
            // Ids start at 1 and are not reused, so a block still on its way for an earlier client
            // can be told from one for the current client.
            const uint64_t client = nextClient++;
            clients[client] = socket;
            served = client;
            written = 0;
            completions.clear();
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, client](const QString &text) {
                const QByteArray bytes = text.toUtf8();
                hop([client, bytes](CXCastvaleServer &server) { server._webSocketClientDidRead(client, bytes); });
            });
            QObject::connect(socket, &QWebSocket::bytesWritten, this, [this, client](qint64 bytes) {
                // A late signal from another client must not count towards the served client's
                // total.
                if (client != served)
                    return;
                written += bytes;
                while (!completions.empty() && completions.front().target <= written) {
                    // Taken out and popped before it runs, so the loop holds no reference into the
                    // deque while foreign code executes.
                    const auto block = std::move(completions.front().block);
                    completions.pop_front();
                    block();
                }
            });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this, client, socket] {
                // Cleanup on the loop comes first, then the queue is told. Completions still
                // waiting are discarded without being run, since their bytes will not be written.
                // A successor is announced by a later hop, so the queue is handed the removal
                // before the new client.
                clients.erase(client);
                socket->deleteLater();
                if (client != served)
                    return;
                served = 0;
                completions.clear();
                timer.stop();
                hop([client](CXCastvaleServer &server) { server._webSocketWillRemoveClient(client); });
            });
            hop([client](CXCastvaleServer &server) { server._webSocketDidAddClient(client); });
        }
    }

    void write(uint64_t client, const TFABuffer &buffer, size_t size, std::function<void()> completion)
    {
        // The client may have changed since the packet was queued on the other side; a packet for
        // an earlier one is dropped here.
        QWebSocket *socket = client == served ? servedSocket() : nullptr;
        if (!socket)
            return;
        // fromRawData() wraps the bytes without copying them, so the caller's reference to the
        // buffer has to last through this call.
        socket->sendBinaryMessage(QByteArray::fromRawData(reinterpret_cast<const char *>(buffer.get()), qsizetype(size)));
        // What has been written plus what is still pending, this message included, is the total at
        // which the message is out. With 1000 bytes written and 300 pending the block runs when
        // written reaches 1300.
        if (completion)
            completions.push_back({written + socket->bytesToWrite(), std::move(completion)});
    }
};

std::shared_ptr<CXCastvaleServer> CXCastvaleServer::initWithQueue(std::shared_ptr<DispatchQueue> queue,
                                                                 std::weak_ptr<CXCastvaleDevice> device,
                                                                 QByteArray peerAddress)
{
    // A factory rather than the constructor does the wiring, because the handlers need a weak
    // pointer to the finished shared object.
    std::shared_ptr<CXCastvaleServer> server(new CXCastvaleServer(std::move(queue), std::move(device)));
    std::weak_ptr<CXCastvaleServer> weak = server;
    std::shared_ptr<std::atomic<bool>> closing = server->_closing;
    std::shared_ptr<DispatchQueue> target = server->_queue;
    // Two 64-bit random numbers make 16 bytes, so the path is a slash and 32 hex digits.
    // upgraded() accepts a request at exactly this path and no other.
    quint64 token[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    server->_path = QStringLiteral("/") + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(token), sizeof token).toHex());
    std::optional<QHostAddress> peer;
    if (!peerAddress.isEmpty())
        peer = QHostAddress(CXAddressString::initWithSocketAddress(peerAddress, false));
    // Qt sockets and timers belong to the thread that creates them, so they are built on the work
    // loop. The call waits, which makes the reference captures valid and _port ready when this
    // function returns.
    server->_workloop->dispatchSync([&] {
        FNThreadSetRealtime();
        auto sockets = std::make_unique<Sockets>();
        sockets->peer = peer;
        sockets->path = server->_path;
        // The closing flag is looked at twice, when posting and again when the block runs, as the
        // server may begin to close in between. The flag is shared and so outlives the server, and
        // the weak pointer covers the last release.
        sockets->hop = [weak, closing, target](std::function<void(CXCastvaleServer &)> block) {
            if (closing->load())
                return;
            target->async([weak, closing, block = std::move(block)] {
                if (closing->load())
                    return;
                if (const std::shared_ptr<CXCastvaleServer> strong = weak.lock())
                    block(*strong);
            });
        };
        Sockets *raw = sockets.get();
        QObject::connect(&raw->listener, &QTcpServer::newConnection, raw, [raw] { raw->accept(); });
        QObject::connect(&raw->websockets, &QWebSocketServer::newConnection, raw, [raw] { raw->upgraded(); });
        // The constant is in seconds and QTimer wants milliseconds. The timer is only set up here;
        // startTimestampTimer() sets it going when a client joins.
        raw->timer.setInterval(int(CXTimestampInterval * 1000));
        raw->timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&raw->timer, &QTimer::timeout, raw, [raw] {
            raw->hop([](CXCastvaleServer &server) { server._requestTimestamp(); });
        });
        // Port 0 lets the system choose a free port, which is read back on the next line.
        raw->listener.listen(QHostAddress::AnyIPv4, 0);
        server->_port = raw->listener.serverPort();
        server->_wsock = std::move(sockets);
    });
    return server;
}

CXCastvaleServer::CXCastvaleServer(std::shared_ptr<DispatchQueue> queue, std::weak_ptr<CXCastvaleDevice> device)
    : _queue(std::move(queue)),
      _workloop(std::make_unique<CXWorkLoop>(QStringLiteral("com.rizudoza.CXCastvaleServer"))),
      _device(std::move(device))
{
}

CXCastvaleServer::~CXCastvaleServer()
{
    // Set first, so that blocks already on the queue stop at their check while the rest is taken
    // down.
    _closing->store(true);
    if (_clock)
        auclock_destroy(_clock);
    _clock = nullptr;
    // The work loop never waits for the queue, so waiting for it here cannot close a circle.
    _workloop->dispatchSync([this] { _wsock.reset(); });
    // Only after the sockets are gone on their own thread may the loop end. Blocks posted with the
    // raw Sockets pointer rely on this order too: they have to run ahead of the reset.
    _workloop->exit(true);
}

// Scaled from the capture follower's own constant, so changing that constant moves this limit as
// well.
const uint64_t CXCastvaleServer::jumpSamples = uint64_t(CaptureStampFollower::kStepBeyond * kReceiverRate);

uint64_t CXCastvaleServer::receiverSampleTime(uint64_t hostTime)
{
    // Cleared up front so that each early return leaves no stale offset for sendAudio() to
    // correct.
    _streamOffset = 0;
    if (!_clock)
        return 0;
    const int64_t sampleTime = auclock_abstime_to_sampletime(_clock, hostTime);
    const uint64_t time = uint64_t(sampleTime);
    // Zero means that no packet has gone out to this client yet, so there is no time line to
    // continue and the clock's value is taken as it is.
    if (_nextSampleTime == 0)
        return time;
    // The receiver plays each packet at its stamp: a stamp that does not follow on from the last
    // packet is a hole or an overlap in what it plays. The capture line moves by fractions of a
    // frame (it follows a capture whose deliveries come later a millisecond a second): the stream
    // follows it with whole frames added or dropped, and leaves its time line only for a move the
    // line made at once.
    const int64_t offset = int64_t(time - _nextSampleTime);
    if (offset >= int64_t(jumpSamples) || offset <= -int64_t(jumpSamples)) {
        ++_jumps;
        CXLogf("Stream moved %lld samples to the clock\n", (long long)offset);
        return time;
    }
    // A small difference is handed on, not applied: with the next packet due at 48000 and the
    // clock at 48003, the stamp stays 48000 and sendAudio() learns that 3 frames are wanted.
    _streamOffset = offset;
    return _nextSampleTime;
}

// ---- Packets ----

size_t CXCastvaleServer::packetLength(size_t jsonLength, size_t dataLength)
{
    // Both parts are padded to four bytes: 5 bytes of JSON and 6 of data take the header plus 8
    // plus 8.
    return CXCastvalePacketHeaderSize + roundUp4(jsonLength) + roundUp4(dataLength);
}

void CXCastvaleServer::writePacket(uint8_t *out, QByteArrayView json, const uint8_t *data, size_t dataLength)
{
    const auto jsonLength = size_t(json.size());
    const size_t total = packetLength(jsonLength, dataLength);
    putBE32(out, CXCastvalePacketVersion);
    // The total counts header and padding, while the two lengths after it are the bare ones, so
    // the reader must round them up itself to find the next part.
    putBE32(out + 4, uint32_t(total));
    putBE32(out + 8, uint32_t(jsonLength));
    putBE32(out + 12, uint32_t(dataLength));
    uint8_t *cursor = out + CXCastvalePacketHeaderSize;
    if (jsonLength)
        std::memcpy(cursor, json.data(), jsonLength);
    // The buffer comes uninitialised from the allocator, so the padding is zeroed explicitly.
    std::memset(cursor + jsonLength, 0, roundUp4(jsonLength) - jsonLength);
    cursor += roundUp4(jsonLength);
    if (dataLength)
        std::memcpy(cursor, data, dataLength);
    std::memset(cursor + dataLength, 0, roundUp4(dataLength) - dataLength);
}

size_t CXCastvaleServer::writeAudioJSON(char *out, uint32_t frames, uint32_t sequenceID, bool status, uint64_t timestamp)
{
    char *cursor = out;
    // Only number() is given this bound; text() copies unchecked. The longest result, with
    // ten-digit frames and sequence, false and a twenty-digit timestamp, is 113 bytes, so
    // kAudioJSONCapacity must not fall below that. No terminating zero is written.
    char *const end = out + kAudioJSONCapacity;
    const auto text = [&](std::string_view part) {
        std::memcpy(cursor, part.data(), part.size());
        cursor += part.size();
    };
    const auto number = [&](uint64_t value) { cursor = std::to_chars(cursor, end, value).ptr; };
    text(R"({"frames":)");
    number(frames);
    text(R"(,"sequenceID":)");
    number(sequenceID);
    text(status ? R"(,"status":true,"timestamp":)" : R"(,"status":false,"timestamp":)");
    number(timestamp);
    text(R"(,"type":"AUDIO_LPCM"})");
    return size_t(cursor - out);
}

int16_t CXCastvaleServer::convertSample(float x)
{
    if (std::isnan(x))
        return 0;
    // 1.0 x 32768 would be 32768, one more than int16_t holds, so everything from just below full
    // scale is pinned to 32767. Below that the product is truncated towards zero: 0.5 gives 16384.
    if (double(x) >= 0.9999694)
        return 32767;
    if (x <= -1.0f)
        return -32768;
    return int16_t(x * 32768.0f);
}

void CXCastvaleServer::convertSamples(const float *in, size_t count, uint8_t *out)
{
    for (size_t i = 0; i < count; ++i) {
        const uint16_t sample = uint16_t(convertSample(in[i]));
        // High byte first: sample 258 is written as 1, 2.
        out[2 * i] = uint8_t(sample >> 8);
        out[2 * i + 1] = uint8_t(sample);
    }
}

void CXCastvaleServer::sendAudio(LMAudioBuffer &buffer, uint64_t timestamp)
{
    // Converted on the stack, copied once into the packet.
    constexpr uint32_t kStackFrames = 4096;
    // A longer buffer is cut to 4092 frames. The four frames held back leave room for those a
    // correction may add.
    const uint32_t in = std::min(buffer.frames(), kStackFrames - 4);
    // Frames added (more than the buffer holds) or dropped to work off the stream's offset from
    // the clock, within the budget that grows with the audio sent.
    const int64_t offset = std::exchange(_streamOffset, 0);
    // The share accumulates over packets and is capped at two frames. At 128 frames each packet
    // adds 0.512, so from an empty budget the second one reaches 1.024 and allows one frame.
    _correctionBudget = std::min(_correctionBudget + in * kMaxCorrection, 2.0);
    int64_t change = 0;
    // Offsets inside the dead band are left alone, so the stream is not corrected back and forth
    // for tiny differences. The minimum of 16 frames also keeps the divisor of the stretch step
    // well above zero.
    if ((offset >= deadBandSamples || offset <= -deadBandSamples) && in >= 16) {
        // Truncation allows whole frames only, and the fraction stays in the budget for later
        // packets.
        const auto allowed = int64_t(_correctionBudget);
        change = std::clamp(offset, -allowed, allowed);
        _correctionBudget -= double(change < 0 ? -change : change);
        (change > 0 ? _framesAdded : _framesDropped) += uint64_t(change < 0 ? -change : change);
    }
    // A positive offset means the clock is ahead, and a longer packet moves the stream's end
    // towards it. As the change is at most two frames, the result is at most 4094 and fits the
    // stack array.
    const auto frames = uint32_t(int64_t(in) + change);
    uint8_t samples[kStackFrames * 4];
    const bool stereo = buffer.channels() == 2;
    const float *interleaved = stereo ? buffer.interleavedFrames() : nullptr;
    const float *mono = stereo ? nullptr : buffer.channel(0); // a mono buffer plays on both channels
    // The common case goes through in one pass, since the interleaved order is already that of the
    // packet.
    if (stereo && change == 0) {
        convertSamples(interleaved, size_t(frames) * 2, samples);
    } else {
        const auto sample = [&](uint32_t frame, int channel) { return stereo ? interleaved[2 * frame + channel] : mono[frame]; };
        // Stretched or squeezed across the packet: frame i is read at i x (in - 1) / (frames - 1).
        const double step = change == 0 ? 1.0 : double(in - 1) / double(frames - 1);
        for (uint32_t i = 0; i < frames; ++i) {
            const double position = double(i) * step;
            // Rounding in the product could reach past the end, so the index is held at the last
            // input frame.
            const auto whole = std::min(uint32_t(position), in - 1);
            const auto fraction = float(position - whole);
            for (int channel = 0; channel < 2; ++channel) {
                float x = sample(whole, channel);
                if (fraction > 0 && whole + 1 < in)
                    x += (sample(whole + 1, channel) - x) * fraction;
                // Four bytes a frame, two for each channel, left before right.
                convertSamples(&x, 1, samples + 4 * i + 2 * channel);
            }
        }
    }
    // The changed count is used, not the buffer's, so the next stamp follows on from what the
    // receiver really gets.
    _nextSampleTime = timestamp + frames;
    // Audio packets and clock requests draw on the same counter, which is how _processTimestamp()
    // notices that something was sent after its request.
    const uint32_t sequenceID = ++_timeStampSequenceID;
    const uint64_t now = au_abstime();
    std::shared_ptr<QVariantMap> check;
    // At most one packet in five seconds asks for a status reply; the others go out with status
    // false and no check.
    if (now > _statusCheckDeadline) {
        _statusCheckDeadline = now + au_nanoseconds_to_abstime(kStatusCheckInterval);
        check = std::make_shared<QVariantMap>(QVariantMap{{QStringLiteral("sequenceID"), qint64(sequenceID)},
                                                          {QStringLiteral("timestamp"), quint64(now)}});
        // A receiver that never answers must not make the list grow for ever.
        while (_statusChecks.size() >= statusCheckLimit)
            _statusChecks.removeFirst();
        _statusChecks.append(check);
    }
    // The JSON written straight into a stack buffer: the writer's document and text cost more
    // than converting a cycle's samples.
    char json[kAudioJSONCapacity];
    const size_t jsonLength = writeAudioJSON(json, frames, sequenceID, check != nullptr, timestamp);
    _sendPacket(QByteArrayView(json, qsizetype(jsonLength)), samples, size_t(frames) * 4, check);
}

void CXCastvaleServer::sendBadge(const QVariantMap &badge, const QByteArray &iconData)
{
    QVariantMap json = badge;
    // Inserted into a copy, where it replaces a type the caller may have put in. The image bytes
    // travel as the packet's data part, outside the JSON.
    json.insert(QStringLiteral("type"), QStringLiteral("SET_BADGE"));
    _sendPacket(json, iconData);
}

void CXCastvaleServer::sendMetadata(const QVariantMap &metadata, const QByteArray &artworkData)
{
    QVariantMap json = metadata;
    json.insert(QStringLiteral("type"), QStringLiteral("SET_METADATA"));
    _sendPacket(json, artworkData);
}

void CXCastvaleServer::sendVolumeLevel(float level)
{
    _sendPacket({{QStringLiteral("type"), QStringLiteral("SET_VOLUME_LEVEL")}, {QStringLiteral("level"), double(level)}});
}

void CXCastvaleServer::sendVolumeMuted(bool muted)
{
    _sendPacket({{QStringLiteral("type"), QStringLiteral("SET_VOLUME_MUTED")}, {QStringLiteral("muted"), muted}});
}

void CXCastvaleServer::sendLatencyOffset(float offset)
{
    _sendPacket({{QStringLiteral("type"), QStringLiteral("SET_LATENCY_OFFSET")}, {QStringLiteral("offset"), double(offset)}});
}

bool CXCastvaleServer::_sendPacket(const QVariantMap &json)
{
    return _sendPacket(json, nullptr, 0, nullptr);
}

bool CXCastvaleServer::_sendPacket(const QVariantMap &json, const QByteArray &data)
{
    return _sendPacket(json, reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), nullptr);
}

bool CXCastvaleServer::_sendPacket(const QVariantMap &json, const uint8_t *data, size_t dataLength,
                                   std::shared_ptr<QVariantMap> check)
{
    Error error;
    const QByteArray text = JSONSerialization::dataWithJSONObject(json, JSONSerialization::WritingOption::Compact, &error);
    // An empty text means that the map could not be written as JSON; nothing is sent then.
    if (text.isEmpty())
        return false;
    return _sendPacket(QByteArrayView(text), data, dataLength, std::move(check));
}

bool CXCastvaleServer::_sendPacket(QByteArrayView json, const uint8_t *data, size_t dataLength, std::shared_ptr<QVariantMap> check)
{
    const size_t size = packetLength(size_t(json.size()), dataLength);
    auto *buffer = static_cast<uint8_t *>(TFA_malloc(size));
    if (!buffer)
        return false;
    // The size from packetLength() and the layout written here have to agree, because
    // writePacket() has no bound of its own.
    writePacket(buffer, json, data, dataLength);
    return _sendTFAData(buffer, size, std::move(check));
}

bool CXCastvaleServer::_sendTFAData(uint8_t *buffer, size_t size, std::shared_ptr<QVariantMap> check)
{
    // Ownership is taken before the checks, so the early return frees the buffer as well.
    TFABuffer packet = adoptTFABuffer(buffer);
    if (!_wsclient || !_wsock)
        return false;
    // Copied on this side, because _wsclient belongs to the queue and the block runs on the work
    // loop, where the id is compared with the served client.
    const uint64_t client = _wsclient;
    Sockets *sockets = _wsock.get();
    std::weak_ptr<CXCastvaleServer> weak = weak_from_this();
    _workloop->dispatchAsync([sockets, client, packet, size, check, weak] {
        std::function<void()> completion;
        if (check) {
            const uint64_t sequenceID = check->value(QStringLiteral("sequenceID")).toULongLong();
            const uint64_t sent = check->value(QStringLiteral("timestamp")).toULongLong();
            QWebSocket *socket = client == sockets->served ? sockets->servedSocket() : nullptr;
            // Measured before this packet is added, so it shows the backlog the packet finds.
            const qint64 length = socket ? socket->bytesToWrite() : 0;
            CXLogf("status[%llu]: wqlen = %llu\n", (unsigned long long)sequenceID, (unsigned long long)length);
            // The map is also read by _processStatus(), so it is changed on the queue, not here.
            // The completion below holds its own copies of the two numbers for the same reason.
            sockets->hop([check, length](CXCastvaleServer &) { check->insert(QStringLiteral("wqlen"), length); });
            completion = [sequenceID, sent] {
                CXLogf("status[%llu]: write latency = %.03fms\n", (unsigned long long)sequenceID,
                       milliseconds(au_abstime() - sent));
            };
        }
        sockets->write(client, packet, size, std::move(completion));
    });
    // True says that the packet was handed to the work loop, not that it was written: the client
    // may still leave first.
    return true;
}

// ---- The client ----

void CXCastvaleServer::_webSocketDidAddClient(uint64_t client)
{
    if (_wsclient)
        return; // only the first client is served
    CXLogf("Castvale client connected\n");
    // Set before the timer starts, since a request sent without a client would be thrown away by
    // _sendTFAData().
    _wsclient = client;
    startTimestampTimer();
    postReceiverNotification(CXCastvaleReceiverDidConnectNotification);
}

void CXCastvaleServer::_webSocketWillRemoveClient(uint64_t client)
{
    // A removal that does not concern the current client must not tear down its clock.
    if (client != _wsclient)
        return;
    CXLogf("Castvale client closed\n");
    // Without a clock receiverSampleTime() returns 0 until a new client has been measured afresh;
    // the old samples go as well, as they describe the other receiver's time line.
    if (_clock)
        auclock_destroy(_clock);
    _clock = nullptr;
    stopTimestampTimer();
    _timestamps.clear();
    _nextSampleTime = 0; // a later client's stream starts on its own clock
    _wsclient = 0;
    postReceiverNotification(CXCastvaleReceiverDidCloseNotification);
}

void CXCastvaleServer::_webSocketClientDidRead(uint64_t client, const QByteArray &text)
{
    const QVariant parsed = JSONSerialization::JSONObjectWithData(text);
    if (parsed.typeId() != QMetaType::QVariantMap)
        return;
    // Text from a client that has since left can still arrive through the queue, hence the
    // comparison by id.
    if (client != _wsclient || client == 0)
        return;
    const QVariantMap message = parsed.toMap();
    const QVariant type = message.value(QStringLiteral("type"));
    if (type.typeId() == QMetaType::QString && type.toString() == QLatin1String("STATUS"))
        _processStatus(message);
    else if (type.typeId() == QMetaType::QString && type.toString() == QLatin1String("TIMESTAMP"))
        _processTimestamp(message);
    else
        CXLogf("Unhandled client message: %s\n", text.left(512).constData());
}

void CXCastvaleServer::postReceiverNotification(const QString &name)
{
    const std::shared_ptr<CXCastvaleDevice> device = _device.lock();
    if (!device)
        return;
    std::weak_ptr<CXCastvaleDevice> weak = device;
    // Posted on the main queue with a weak reference, so a waiting notification does not keep the
    // device alive. The device is also the notification's object, which is what the node's
    // observer is registered for.
    DispatchQueue::main().async([weak, name] {
        if (const std::shared_ptr<CXCastvaleDevice> strong = weak.lock())
            NotificationCenter::defaultCenter().postNotification(
                name, strong.get(), {{QStringLiteral("device"), QVariant::fromValue<void *>(strong.get())}});
    });
}

// ---- Status checks ----

void CXCastvaleServer::_processStatus(const QVariantMap &message)
{
    uint64_t sequenceID = 0;
    if (!unsignedValue(message.value(QStringLiteral("sequenceID")), &sequenceID))
        return;
    // Checks are kept in sending order, so those ahead of the answered one are given up. With 10,
    // 20 and 30 open, a reply to 20 logs 10 as orphaned, reports the latency of 20 and leaves 30
    // waiting. An unknown id empties the list.
    while (!_statusChecks.isEmpty()) {
        const std::shared_ptr<QVariantMap> check = _statusChecks.takeFirst();
        const uint64_t checkID = check->value(QStringLiteral("sequenceID")).toULongLong();
        if (checkID != sequenceID) {
            CXLogf("status[%llu]: orphaned\n", (unsigned long long)checkID);
            continue;
        }
        const uint64_t sent = check->value(QStringLiteral("timestamp")).toULongLong();
        CXLogf("status[%llu]: reply latency = %.03fms\n", (unsigned long long)sequenceID, milliseconds(au_abstime() - sent));
        return;
    }
    CXLogf("status[%llu]: unexpected reply\n", (unsigned long long)sequenceID);
}

// ---- Clock sync ----

void CXCastvaleServer::startTimestampTimer()
{
    // The flag is the queue's own record, as the QTimer itself may be touched on the work loop
    // only.
    _timeStampTimer = true;
    Sockets *sockets = _wsock.get();
    _workloop->dispatchAsync([sockets] { sockets->timer.start(); });
}

void CXCastvaleServer::stopTimestampTimer()
{
    if (!_timeStampTimer)
        return;
    _timeStampTimer = false;
    Sockets *sockets = _wsock.get();
    _workloop->dispatchAsync([sockets] { sockets->timer.stop(); });
}

void CXCastvaleServer::_requestTimestamp()
{
    // A tick already posted when the timer was stopped still arrives here, and the flag turns it
    // away.
    if (!_timeStampTimer || _clock)
        return;
    // Each request overwrites the time of the one before, so only the latest can be measured; the
    // sequence number ties the reply to it.
    _timeStampRequestTime = au_abstime();
    ++_timeStampSequenceID;
    _sendPacket({{QStringLiteral("type"), QStringLiteral("TIMESTAMP")},
                 {QStringLiteral("sequenceID"), qint64(_timeStampSequenceID)}});
}

void CXCastvaleServer::_processTimestamp(const QVariantMap &message)
{
    uint64_t sequenceID = 0;
    uint64_t timestamp = 0;
    if (!unsignedValue(message.value(QStringLiteral("sequenceID")), &sequenceID)
        || !unsignedValue(message.value(QStringLiteral("timestamp")), &timestamp) || timestamp >= kLargestSampleTime)
        return;
    // Any later request or audio packet makes an older reply stale.
    if (sequenceID != _timeStampSequenceID || _clock || !_timeStampTimer)
        return;
    const uint64_t now = au_abstime();
    // The receiver is taken to have read its clock halfway through the exchange: sent at 1000 and
    // answered at 1400, the sample stands for 1200 with a latency of 400. The longer the trip, the
    // less certain that midpoint is.
    _timestamps.append(QVariantMap{{QStringLiteral("abstime"), quint64((now + _timeStampRequestTime) / 2)},
                                   {QStringLiteral("latency"), quint64(now - _timeStampRequestTime)},
                                   {QStringLiteral("timestamp"), quint64(timestamp)}});
    const auto latency = [](const QVariant &sample) { return sample.toMap().value(QStringLiteral("latency")).toULongLong(); };
    std::stable_sort(_timestamps.begin(), _timestamps.end(),
                     [&](const QVariant &a, const QVariant &b) { return latency(a) < latency(b); });
    if (_timestamps.size() > 1) {
        // Samples at twice the best latency or more are thrown out from the sorted end: with 3, 4,
        // 5 and 6 the threshold is 6 and the last one goes. A new, much faster sample can thus
        // discard several earlier ones, and the timer goes on collecting.
        const uint64_t threshold = 2 * latency(_timestamps.first());
        while (_timestamps.size() > 1 && latency(_timestamps.last()) >= threshold)
            _timestamps.removeLast();
    }
    // One sample is added at a time and the clock ends the collection, so the list reaches five
    // without passing it.
    if (_timestamps.size() != kClockSamples)
        return;
    uint64_t abstime = 0, sampleTime = 0, latencies = 0;
    for (const QVariant &sample : std::as_const(_timestamps)) {
        const QVariantMap values = sample.toMap();
        abstime += values.value(QStringLiteral("abstime")).toULongLong();
        sampleTime += values.value(QStringLiteral("timestamp")).toULongLong();
        latencies += values.value(QStringLiteral("latency")).toULongLong();
    }
    CXLogf("Timestamp latency (min/avg/max): %.2fms / %.2fms / %.2fms\n", milliseconds(latency(_timestamps.first())),
           milliseconds(latencies / kClockSamples), milliseconds(latency(_timestamps.last())));
    // The averaged pair is the anchor: at that host time the receiver stood at that sample, and
    // from there the clock advances at 48000 a second. Once it exists, no further timestamps are
    // requested for this client.
    _clock = auclock_create(abstime / kClockSamples, int64_t(sampleTime / kClockSamples), kReceiverRate);
    stopTimestampTimer();
}
