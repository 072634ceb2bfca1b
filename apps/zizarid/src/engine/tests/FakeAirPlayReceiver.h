#pragma once
/// A small AirPlay 1 receiver on loopback for the remote speaker's tests: it answers every RTSP
/// request with 200 (SETUP with a Transport pointing at its own UDP socket, GET_PARAMETER with a
/// volume), records each request, and counts the audio datagrams that reach it. A request method
/// can be held back for a while, answered with another status or with bytes of the test's own,
/// the receiver can fall silent, and the connection can be dropped, so that a test can disconnect
/// in the middle of a connect or lose a session.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace enginetest {

class FakeAirPlayReceiver
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray uri;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
        /// When it was read whole.
        std::chrono::steady_clock::time_point receivedAt;
    };

    /// `countAudio` false: the audio datagrams are left unread (the kernel drops them once the
    /// socket's buffer is full), so that a benchmark measures the sender alone.
    explicit FakeAirPlayReceiver(bool countAudio = true);
    ~FakeAirPlayReceiver();
    FakeAirPlayReceiver(const FakeAirPlayReceiver &) = delete;
    FakeAirPlayReceiver &operator=(const FakeAirPlayReceiver &) = delete;

    uint16_t port() const { return m_port; }
    /// Socket address bytes of 127.0.0.1 and the RTSP port.
    QByteArray address() const;
    /// Socket address bytes of 127.0.0.1 and a port where nothing listens (refused at once).
    static QByteArray refusingAddress();

    /// Holds the reply to `method` back for the time given.
    void setDelay(const QByteArray &method, std::chrono::milliseconds delay);
    /// Answers `method` with this status (and no other change).
    void setStatus(const QByteArray &method, int status);
    /// Answers `method` with exactly these bytes instead of a reply.
    void setRawReply(const QByteArray &method, const QByteArray &bytes);
    /// Silent: requests are still read and recorded but never answered, and the connection stays
    /// open, as with a receiver that lost power or its network without a reset.
    void setSilent(bool silent) { m_silent = silent; }
    /// Silent from the moment it has answered `method` (for example RECORD) on.
    void setSilentAfter(const QByteArray &method);
    /// The value after "volume: " in the GET_PARAMETER reply.
    void setVolumeReply(const QByteArray &volume);
    /// The RECORD reply's "Audio-Jack-Status" header (none when empty).
    void setAudioJackStatus(const QByteArray &status);

    QList<Request> requests() const;
    QList<QByteArray> methods() const;
    /// The bodies of the SET_PARAMETER requests of this content type.
    QList<QByteArray> parameterBodies(const QByteArray &contentType) const;
    int connectionCount() const { return m_connections.load(); }
    int audioPacketCount() const { return m_audioPackets.load(); }
    /// Sync packets from the shared control connection, which sends them only to the control
    /// addresses registered with it.
    int syncPacketCount() const { return m_syncPackets.load(); }
    /// Drops the current RTSP connection, and returns once it is dropped.
    void dropConnection();

private:
    void serve();
    bool handle(int client, QByteArray &buffer);

    bool m_countAudio = true;
    int m_listen = -1;
    int m_udp = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    uint16_t m_udpPort = 0;
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
    QMap<QByteArray, std::chrono::milliseconds> m_delays;
    QMap<QByteArray, int> m_statuses;
    QMap<QByteArray, QByteArray> m_rawReplies;
    QByteArray m_volume = "-15.000000";
    QByteArray m_jackStatus = "connected; type=analog";
    std::atomic<int> m_connections{0};
    std::atomic<int> m_audioPackets{0};
    std::atomic<int> m_syncPackets{0};
    std::atomic<bool> m_drop{false};
    std::atomic<bool> m_silent{false};
    QByteArray m_silentAfter; // under m_mutex
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace enginetest
