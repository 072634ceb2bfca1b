#pragma once
/// What the receiver's end-to-end tests share: a test signal as a WAV file with silence around
/// it, the receiver's float output as the 16-bit samples it carries, where the output holds the
/// signal, loss on the session's UDP ports inside the environment, and PipeWire with its RAOP
/// sink as a sender.

#include "EngineTestSupport.h"
#include "FirewallRules.h"
#include "RemoteSpeakerTestSupport.h"

#include <QList>
#include <QProcess>
#include <QString>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class SVSRTPAudioPacketPlayer;

namespace receivere2e {

inline constexpr double kRate = 44100.0;

/// A 16-bit stereo 44100 Hz WAV file of `leadIn` seconds of silence, the signal, and `tail`
/// seconds of silence, in a folder of the test's own.
QString signalWaveFile(std::span<const int16_t> signal, double leadIn, double tail);

/// The 16-bit samples a float output carries (x 32768, rounded and clamped).
std::vector<int16_t> int16Samples(std::span<const float> samples);

/// The stretches of the output that are the signal, one after another: where each starts in the
/// output and in the signal, and how long it runs.
std::vector<enginetest::SignalJoin> joinsOf(std::span<const int16_t> played, std::span<const int16_t> signal);
/// One line a stretch, for failure messages.
std::string describeJoins(const std::vector<enginetest::SignalJoin> &joins);

/// How the output follows the whole signal from where it joined it, when what plays is the signal
/// read a little faster or slower (the player following the sender's timeline resamples, so the
/// samples are no longer the signal's bit for bit): the signal is cut into packet-sized blocks,
/// each found in the output near where the one before it was, by correlation.
struct SignalFollowing
{
    size_t blocks = 0;        // blocks of the signal that carry sound
    size_t missingBlocks = 0; // of those, blocks the output lacks
    size_t silentBlocks = 0;  // of those, blocks where the output is silent: a gap
    size_t jumps = 0;         // blocks found only far from the one before (silence put in, or
                              // audio left out, before them)
    int minLag = 0, maxLag = 0; // where the blocks were found, in frames relative to the join
    int largestLagStep = 0;   // the largest move between neighbouring blocks
};
SignalFollowing followSignal(std::span<const int16_t> played, std::span<const int16_t> signal,
                             const enginetest::SignalJoin &join);
std::string describe(const SignalFollowing &following);
/// Where the signal's first frame is in the output: the frame near the output's first sound that
/// correlates best with the signal's first packet (the output may be the signal resampled, so
/// exact equality cannot find it); none when nothing there is like it.
std::optional<enginetest::SignalJoin> findSignalStart(std::span<const int16_t> played, std::span<const int16_t> signal);
/// Where the output's first sound is in the signal: its first frame (`findSignalStart`), or, when
/// the output left the signal's start out, the frame within the signal's first second that the
/// first sound correlates best with.
std::optional<enginetest::SignalJoin> findSignalFrom(std::span<const int16_t> played, std::span<const int16_t> signal);
/// Frames of a recording in which either channel is not silent.
size_t soundFrames(std::span<const int16_t> samples);
/// The output holds the signal from its first frame, block after block, without a gap of silence.
/// Prints what it found: how long the output was the signal bit for bit from there, and whether
/// it moved against the signal by a jump or by more than `lagLimit` frames (a millisecond).
void expectFollowsSignalFromItsStart(std::span<const int16_t> played, std::span<const int16_t> signal, const char *what,
                                     int lagLimit = 44);
/// A lossless path: the output is the whole signal bit for bit from where it joins it. When the
/// sender changed its volume to `laterGain` on the way, the output is the signal bit for bit up
/// to the change and the signal at that gain (to the 16-bit rounding of the scaled samples) after
/// it, with at most one render cycle between the two over which the player moves its gain.
/// Prints how many frames were exact.
void expectWholeSignalBitForBit(std::span<const int16_t> played, std::span<const int16_t> signal, const char *what,
                                double laterGain = 1.0);
/// The lag reported for a WAV output that runs in real time (10 ms): its frames are rendered on a
/// timer, not by a device's clock, and its timeline starts again only when the timer falls half a
/// second off; what moves it against the signal by less is the timelines on both sides (syncs and
/// the clock's delta) on a loaded machine.
inline constexpr int kRealTimeWaveLagLimit = 441;

/// Prints when the player's first frame of audio played against when the sender's syncs asked for
/// it (both on the environment's clock, as the player's output tells them) and checks that the
/// two are within 2 ms.
void expectFirstFrameOnTime(const SVSRTPAudioPacketPlayer &player, const char *what);

using testenv::UDPLoss;

/// PipeWire's daemon with an RAOP sink pointed at a receiver on loopback, its session manager,
/// and pw-cat playing into the sink. Every process is ours and ends with the object.
class PipeWireRAOPSender
{
public:
    struct Options
    {
        int port = 0;
        QString encryption = QStringLiteral("none");
        QString password;
    };
    explicit PipeWireRAOPSender(const Options &options);
    ~PipeWireRAOPSender();
    PipeWireRAOPSender(const PipeWireRAOPSender &) = delete;
    PipeWireRAOPSender &operator=(const PipeWireRAOPSender &) = delete;

    /// The daemon runs and its RAOP sink exists; `why` says what is missing when not.
    bool isReady(QString *why) const;
    /// Plays a WAV file into the sink (pw-cat, until it ends or `stopPlaying`).
    bool play(const QString &path);
    bool isPlaying() const;
    void stopPlaying();
    /// The daemon's and the session manager's log lines, for failure messages.
    QString log() const;

private:
    QString mDir;
    QProcess mDaemon, mSessionManager, mPlayer;
    bool mReady = false;
    QString mWhy;
};

} // namespace receivere2e

namespace receivere2e {

/// Plays a WAV file on a sound-server sink with paplay, in the background (the receiver in this
/// process answers on the main loop meanwhile); the process is ours and ends with the object.
class FilePlayer
{
public:
    FilePlayer(const QString &sink, const QString &path);
    ~FilePlayer();
    /// Spins the main loop until paplay has played the whole file and ended; its exit code, or
    /// -1 when it did not end in time.
    int waitUntilPlayed(std::chrono::milliseconds timeout);
    QString errors() { return QString::fromUtf8(mProcess.readAllStandardError()); }

private:
    QProcess mProcess;
};

/// Records a sound-server source (a sink's monitor) as 16-bit stereo at 44100 Hz, exactly the
/// samples the sink holds, from construction until `stop`. The process is ours.
class MonitorRecorder
{
public:
    explicit MonitorRecorder(const QString &source);
    ~MonitorRecorder();
    bool isRecording() const { return mProcess.state() == QProcess::Running; }
    std::vector<int16_t> stop();

private:
    QProcess mProcess;
};

/// A socket of another program on the sender's host: its address (IPv4 or IPv6 loopback, as the
/// sender chose: `peer` holds a socket address), any port. The receiver listens on that address too.
class HostNeighbour
{
public:
    explicit HostNeighbour(const QByteArray &peer);
    ~HostNeighbour();
    HostNeighbour(const HostNeighbour &) = delete;
    HostNeighbour &operator=(const HostNeighbour &) = delete;
    bool isValid() const { return mSocket >= 0; }
    bool sendTo(uint16_t port, const QByteArray &datagram) const;
    /// The port it sends from.
    uint16_t port() const;
    /// A datagram that came to it, without waiting (none: nothing came).
    std::optional<QByteArray> receive() const;

private:
    sockaddr_storage withPort(uint16_t port) const;

    sockaddr_storage mHost{};
    socklen_t mLength = 0;
    int mSocket = -1;
};

} // namespace receivere2e
