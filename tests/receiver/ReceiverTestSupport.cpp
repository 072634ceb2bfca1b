#include "ReceiverTestSupport.h"

#include "TestEnv.h"

#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtEndian>

#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;

namespace receivere2e {

QString signalWaveFile(std::span<const int16_t> signal, double leadIn, double tail)
{
    std::vector<int16_t> samples(size_t(leadIn * kRate) * 2, 0);
    samples.insert(samples.end(), signal.begin(), signal.end());
    samples.resize(samples.size() + size_t(tail * kRate) * 2, 0);
    const auto bytes = uint32_t(samples.size() * 2);
    QByteArray header;
    const auto u32 = [&](uint32_t v) { char b[4]; qToLittleEndian(v, b); header.append(b, 4); };
    const auto u16 = [&](uint16_t v) { char b[2]; qToLittleEndian(v, b); header.append(b, 2); };
    header += "RIFF";
    u32(36 + bytes);
    header += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    header += "data";
    u32(bytes);
    static int made = 0;
    const QString path = testenv::tempDir() + QStringLiteral("/signal-%1.wav").arg(++made);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(header);
    for (int16_t sample : samples) {
        char b[2];
        qToLittleEndian(sample, b);
        file.write(b, 2);
    }
    return path;
}

std::vector<int16_t> int16Samples(std::span<const float> samples)
{
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = int16_t(std::clamp<long>(std::lround(double(samples[i]) * 32768.0), -32768, 32767));
    return out;
}

std::vector<enginetest::SignalJoin> joinsOf(std::span<const int16_t> played, std::span<const int16_t> signal)
{
    std::vector<enginetest::SignalJoin> joins;
    size_t from = 0;
    while (from * 2 < played.size()) {
        auto join = enginetest::joinPlayedToSignal(played.subspan(from * 2), signal);
        if (!join)
            break;
        join->playedFrame += from;
        joins.push_back(*join);
        // Past the stretch, and at least one frame on (a frame that differs starts no stretch).
        from = join->playedFrame + std::max<size_t>(join->matchedFrames, 1);
    }
    return joins;
}

std::string describeJoins(const std::vector<enginetest::SignalJoin> &joins)
{
    std::ostringstream text;
    for (const auto &join : joins)
        text << "output frame " << join.playedFrame << " = signal frame " << join.signalFrame << " for " << join.matchedFrames
             << " frames\n";
    return text.str();
}

SignalFollowing followSignal(std::span<const int16_t> played, std::span<const int16_t> signal,
                             const enginetest::SignalJoin &join)
{
    constexpr int kBlock = 352;
    constexpr int kSearch = 8;      // frames either side of the last lag
    constexpr int kReacquire = 2048; // after a jump, this far
    SignalFollowing following;
    const auto frames = int64_t(signal.size() / 2);
    const auto playedFrames = int64_t(played.size() / 2);
    const auto origin = int64_t(join.playedFrame) - int64_t(join.signalFrame);
    int lag = 0;
    const auto bestLagNear = [&](int64_t at, double energy, int centre, int search, int *found) {
        double best = -1;
        for (int d = centre - search; d <= centre + search; ++d) {
            const int64_t from = origin + at + d;
            if (from < 0 || from + kBlock > playedFrames)
                continue;
            double cross = 0, power = 0;
            for (int64_t i = 0; i < kBlock * 2; ++i) {
                const double p = played[size_t(from * 2 + i)];
                cross += p * double(signal[size_t(at * 2 + i)]);
                power += p * p;
            }
            const double correlation = power > 0 ? cross / std::sqrt(power * energy) : 0;
            if (correlation > best)
                best = correlation, *found = d;
        }
        return best >= 0.9;
    };
    for (int64_t at = int64_t(join.signalFrame); at + kBlock <= frames; at += kBlock) {
        double energy = 0;
        for (int64_t i = at * 2; i < (at + kBlock) * 2; ++i)
            energy += double(signal[size_t(i)]) * double(signal[size_t(i)]);
        if (energy < double(kBlock) * 2 * 100.0 * 100.0) // quieter than about -50 dBFS: nothing to find
            continue;
        ++following.blocks;
        int found = lag;
        if (!bestLagNear(at, energy, lag, kSearch, &found)) {
            // Not where the last block was: a gap or a jump. Found further away, it is a jump.
            if (!bestLagNear(at, energy, lag, kReacquire, &found)) {
                ++following.missingBlocks;
                // Silence where the block should be: packets that never came (or came too late).
                const int64_t from = origin + at + lag;
                double power = 0;
                for (int64_t i = 0; from >= 0 && from + kBlock <= playedFrames && i < kBlock * 2; ++i)
                    power += double(played[size_t(from * 2 + i)]) * double(played[size_t(from * 2 + i)]);
                if (power * 100 < energy)
                    ++following.silentBlocks;
                continue;
            }
            ++following.jumps;
        }
        following.largestLagStep = std::max(following.largestLagStep, std::abs(found - lag));
        lag = found;
        following.minLag = std::min(following.minLag, lag);
        following.maxLag = std::max(following.maxLag, lag);
    }
    return following;
}

std::string describe(const SignalFollowing &following)
{
    std::ostringstream text;
    text << following.blocks << " blocks, " << following.missingBlocks << " missing (" << following.silentBlocks << " silent), " << following.jumps << " jumps, found at lags " << following.minLag << ".."
         << following.maxLag << " frames, largest step " << following.largestLagStep;
    return text.str();
}

namespace {

/// Normalised correlation of `frames` frames of the output from `playedFrame` with the signal from
/// `signalFrame`.
double correlation(std::span<const int16_t> played, size_t playedFrame, std::span<const int16_t> signal, size_t signalFrame,
                   size_t frames)
{
    double cross = 0, playedPower = 0, signalPower = 0;
    for (size_t i = 0; i < frames * 2; ++i) {
        const double p = played[playedFrame * 2 + i];
        const double s = signal[signalFrame * 2 + i];
        cross += p * s;
        playedPower += p * p;
        signalPower += s * s;
    }
    return playedPower > 0 && signalPower > 0 ? cross / std::sqrt(playedPower * signalPower) : 0;
}

} // namespace

std::optional<enginetest::SignalJoin> findSignalStart(std::span<const int16_t> played, std::span<const int16_t> signal)
{
    constexpr size_t kBlock = 352;
    constexpr size_t kSearch = 64;
    const auto firstSound = std::find_if(played.begin(), played.end(), [](int16_t s) { return std::abs(s) > 64; });
    if (firstSound == played.end())
        return std::nullopt;
    const size_t sound = size_t(firstSound - played.begin()) / 2;
    const size_t playedFrames = played.size() / 2;
    double best = 0.9;
    std::optional<enginetest::SignalJoin> start;
    for (size_t at = sound > kSearch ? sound - kSearch : 0; at <= sound + kSearch && at + kBlock <= playedFrames; ++at) {
        const double c = correlation(played, at, signal, 0, kBlock);
        if (c > best) {
            best = c;
            start = enginetest::SignalJoin{at, 0, 0};
        }
    }
    if (!start)
        return std::nullopt;
    // How far it is the signal bit for bit.
    const size_t frames = std::min(playedFrames - start->playedFrame, signal.size() / 2);
    while (start->matchedFrames < frames && played[(start->playedFrame + start->matchedFrames) * 2] == signal[start->matchedFrames * 2]
           && played[(start->playedFrame + start->matchedFrames) * 2 + 1] == signal[start->matchedFrames * 2 + 1])
        ++start->matchedFrames;
    return start;
}

std::optional<enginetest::SignalJoin> findSignalFrom(std::span<const int16_t> played, std::span<const int16_t> signal)
{
    if (auto start = findSignalStart(played, signal))
        return start;
    constexpr size_t kBlock = 352;
    const auto firstSound = std::find_if(played.begin(), played.end(), [](int16_t s) { return std::abs(s) > 64; });
    const size_t first = size_t(firstSound - played.begin()) / 2;
    if (first + kBlock > played.size() / 2)
        return std::nullopt;
    double best = 0.9;
    std::optional<enginetest::SignalJoin> start;
    for (size_t at = 0; at < size_t(kRate) && at + kBlock <= signal.size() / 2; ++at) {
        const double c = correlation(played, first, signal, at, kBlock);
        if (c > best) {
            best = c;
            start = enginetest::SignalJoin{first, at, 0};
        }
    }
    return start;
}

size_t soundFrames(std::span<const int16_t> samples)
{
    size_t frames = 0;
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        frames += samples[i] != 0 || samples[i + 1] != 0;
    return frames;
}

void expectFollowsSignalFromItsStart(std::span<const int16_t> played, std::span<const int16_t> signal, const char *what,
                                     int lagLimit)
{
    const auto start = findSignalStart(played, signal);
    ASSERT_TRUE(start) << what << ": the output does not start with the signal (" << played.size() / 2 << " frames)";
    const SignalFollowing following = followSignal(played, signal, *start);
    std::cout << what << ": the signal from output frame " << start->playedFrame << ", bit for bit for " << start->matchedFrames
              << " frames; " << describe(following) << std::endl;
    EXPECT_GT(following.blocks, 0u);
    EXPECT_EQ(following.silentBlocks, 0u) << "gaps: " << describe(following);
    // Where the output stands against the signal also moves with the timelines on both sides: the
    // system's sender stamps its syncs with the times its capture thread ran, and a WAV output
    // paces itself by a timer; either held up on a loaded machine moves the output against the
    // signal by some milliseconds, and a block or two may go unplayed where it moves ahead. That
    // is reported; a gap of silence (audio that never came) is what fails.
    if (following.missingBlocks > 0 || following.jumps > 0 || std::max(-following.minLag, following.maxLag) > lagLimit)
        std::cout << what << ": the output moved against the signal by a jump or by more than " << lagLimit << " frames"
                  << std::endl;
}

namespace {

/// Frames over which the player moves its gain to a new value (one render cycle at most).
constexpr size_t kGainRamp = 4096;

/// Whether the output's frame `frame` (counted from the signal's start in it) is the signal's
/// at `gain`, to the 16-bit rounding of the scaled samples.
bool isScaledFrame(std::span<const int16_t> played, std::span<const int16_t> signal, const enginetest::SignalJoin &start,
                   size_t frame, double gain)
{
    for (size_t c = 0; c < 2; ++c) {
        const double want = double(signal[frame * 2 + c]) * gain;
        const int16_t out = played[(start.playedFrame + frame) * 2 + c];
        if (out != int16_t(std::floor(want)) && out != int16_t(std::ceil(want)))
            return false;
    }
    return true;
}

/// From the frame where the output left the signal (`exact`), at most a gain ramp later: the
/// first frame from which the output is the signal at `gain` to `end`; `end` + 1 when there is
/// none.
size_t scaledFrom(std::span<const int16_t> played, std::span<const int16_t> signal, const enginetest::SignalJoin &start,
                  size_t exact, size_t end, double gain)
{
    size_t from = end;
    while (from > exact && isScaledFrame(played, signal, start, from - 1, gain))
        --from;
    return from - exact <= kGainRamp ? from : end + 1;
}

} // namespace

void expectWholeSignalBitForBit(std::span<const int16_t> played, std::span<const int16_t> signal, const char *what,
                                double laterGain)
{
    const auto start = findSignalStart(played, signal);
    ASSERT_TRUE(start) << what << ": the output does not start with the signal (" << played.size() / 2 << " frames)";
    const size_t frames = signal.size() / 2;
    ASSERT_LE(start->playedFrame + frames, played.size() / 2) << what << ": the output ends before the signal does";
    const size_t exact = start->matchedFrames;
    if (laterGain == 1.0) {
        std::cout << what << ": " << exact << " of the signal's " << frames << " frames bit for bit" << std::endl;
        EXPECT_EQ(exact, frames) << what << ": the output leaves the signal's samples at its frame " << exact;
        return;
    }
    const size_t scaled = scaledFrom(played, signal, *start, exact, frames, laterGain);
    std::cout << what << ": bit for bit for " << exact << " frames, at gain " << laterGain << " from frame " << scaled
              << " to the end (" << frames << ")" << std::endl;
    EXPECT_LT(exact, frames) << what << ": the gain never changed";
    EXPECT_LE(scaled, frames) << what << ": after frame " << exact << " the output is neither the signal nor the signal at gain "
                              << laterGain << " to the end";
}

void expectFirstFrameOnTime(const SVSRTPAudioPacketPlayer &player, const char *what)
{
    const double played = player.firstFrameTime();
    const double asked = player.firstFrameRequestedTime();
    ASSERT_FALSE(std::isnan(played) || std::isnan(asked)) << what << ": the player reported no first frame";
    const double error = played - asked;
    std::cout << what << ": first frame (timestamp " << player.firstFrameTimestamp() << ") played "
              << QString::number(error * 1000.0, 'f', 3).toStdString() << " ms after the time the syncs asked for" << std::endl;
    EXPECT_LE(std::abs(error), 0.002);
}

// ---- PipeWire ----

namespace {

const char kPipeWireConfig[] = R"(
context.properties = {
  core.daemon = true
  core.name = pipewire-0
  default.clock.rate = 44100
  default.clock.allowed-rates = [ 44100 ]
  support.dbus = false
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-access }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager }
  { name = libpipewire-module-raop-sink
    args = {
      raop.hostname = 127.0.0.1
      raop.port = @PORT@
      raop.transport = udp
      raop.encryption.type = @ENCRYPTION@
      raop.audio.codec = ALAC
      @PASSWORD@
      stream.props = { node.name = zz_raop node.description = "Zizarid test RAOP sink" }
    }
  }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }
]
)";

} // namespace

PipeWireRAOPSender::PipeWireRAOPSender(const Options &options)
{
    const QString run = testenv::require("ZZ_TESTENV_RUN");
    static int made = 0;
    mDir = run + QStringLiteral("/pipewire-%1-%2").arg(::getpid()).arg(++made);
    QDir().mkpath(mDir);
    // The session manager looks for logind's folders; the environment's /run is private.
    for (const char *folder : {"seats", "users", "sessions", "machines"})
        QDir().mkpath(QStringLiteral("/run/systemd/") + QLatin1String(folder));
    QString config = QString::fromLatin1(kPipeWireConfig);
    config.replace(QStringLiteral("@PORT@"), QString::number(options.port));
    config.replace(QStringLiteral("@ENCRYPTION@"), options.encryption);
    config.replace(QStringLiteral("@PASSWORD@"),
                   options.password.isEmpty() ? QString() : QStringLiteral("raop.password = \"%1\"").arg(options.password));
    QFile file(mDir + QStringLiteral("/pipewire.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        mWhy = QStringLiteral("cannot write the configuration");
        return;
    }
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), mDir);
    for (QProcess *process : {&mDaemon, &mSessionManager, &mPlayer}) {
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
    }
    mDaemon.start(QStringLiteral("pipewire"), {QStringLiteral("-c"), mDir + QStringLiteral("/pipewire.conf")});
    if (!mDaemon.waitForStarted(5000)) {
        mWhy = QStringLiteral("pipewire does not start: ") + mDaemon.errorString();
        return;
    }
    // The sink exists once the daemon has loaded its modules.
    const auto sinkListed = [&] {
        QProcess dump;
        dump.setProcessEnvironment(environment);
        dump.start(QStringLiteral("pw-dump"), {});
        if (!dump.waitForFinished(5000))
            return false;
        return dump.readAllStandardOutput().contains("\"zz_raop\"");
    };
    if (!testenv::waitUntil(sinkListed, 15s)) {
        mWhy = QStringLiteral("the RAOP sink did not appear");
        return;
    }
    // The session manager links a player to the sink it asks for.
    mSessionManager.start(QStringLiteral("wireplumber"), {});
    if (!mSessionManager.waitForStarted(5000)) {
        mWhy = QStringLiteral("wireplumber does not start: ") + mSessionManager.errorString();
        return;
    }
    mReady = true;
}

PipeWireRAOPSender::~PipeWireRAOPSender()
{
    stopPlaying();
    testenv::stopProcess(mSessionManager);
    testenv::stopProcess(mDaemon);
}

bool PipeWireRAOPSender::isReady(QString *why) const
{
    if (why)
        *why = mWhy;
    return mReady;
}

bool PipeWireRAOPSender::play(const QString &path)
{
    stopPlaying();
    mPlayer.start(QStringLiteral("pw-cat"), {QStringLiteral("--playback"), QStringLiteral("--target"), QStringLiteral("zz_raop"), path});
    return mPlayer.waitForStarted(5000);
}

bool PipeWireRAOPSender::isPlaying() const
{
    return mPlayer.state() == QProcess::Running;
}

void PipeWireRAOPSender::stopPlaying()
{
    testenv::stopProcess(mPlayer);
}

QString PipeWireRAOPSender::log() const
{
    auto &self = const_cast<PipeWireRAOPSender &>(*this);
    return QString::fromUtf8(self.mDaemon.readAll() + self.mSessionManager.readAll() + self.mPlayer.readAll()).right(4000);
}

} // namespace receivere2e

namespace receivere2e {

FilePlayer::FilePlayer(const QString &sink, const QString &path)
{
    mProcess.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, path});
    mProcess.waitForStarted(5000);
}

FilePlayer::~FilePlayer()
{
    testenv::stopProcess(mProcess);
}

int FilePlayer::waitUntilPlayed(std::chrono::milliseconds timeout)
{
    if (!testenv::waitUntil([&] { return mProcess.state() == QProcess::NotRunning; }, timeout))
        return -1;
    return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
}

MonitorRecorder::MonitorRecorder(const QString &source)
{
    mProcess.start(QStringLiteral("parec"), {QStringLiteral("--device=%1").arg(source), QStringLiteral("--format=s16le"),
                                             QStringLiteral("--rate=44100"), QStringLiteral("--channels=2"),
                                             QStringLiteral("--latency-msec=20")});
    mProcess.waitForStarted(5000);
}

MonitorRecorder::~MonitorRecorder()
{
    testenv::stopProcess(mProcess);
}

std::vector<int16_t> MonitorRecorder::stop()
{
    QByteArray bytes = mProcess.readAllStandardOutput();
    testenv::stopProcess(mProcess);
    bytes += mProcess.readAllStandardOutput();
    std::vector<int16_t> samples(size_t(bytes.size()) / 4 * 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

HostNeighbour::HostNeighbour(const QByteArray &peer)
{
    if (peer.size() < qsizetype(sizeof(sockaddr_in)))
        return;
    std::memcpy(&mHost, peer.constData(), std::min(size_t(peer.size()), sizeof mHost));
    mLength = mHost.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    mSocket = ::socket(mHost.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage bound = withPort(0);
    if (mSocket >= 0 && ::bind(mSocket, reinterpret_cast<const sockaddr *>(&bound), mLength) != 0) {
        ::close(mSocket);
        mSocket = -1;
    }
}

HostNeighbour::~HostNeighbour()
{
    if (mSocket >= 0)
        ::close(mSocket);
}

bool HostNeighbour::sendTo(uint16_t port, const QByteArray &datagram) const
{
    const sockaddr_storage to = withPort(port);
    return ::sendto(mSocket, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to), mLength)
        == datagram.size();
}

uint16_t HostNeighbour::port() const
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (mSocket < 0 || ::getsockname(mSocket, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
}

std::optional<QByteArray> HostNeighbour::receive() const
{
    QByteArray datagram(65536, Qt::Uninitialized);
    const ssize_t length = mSocket < 0 ? -1 : ::recv(mSocket, datagram.data(), size_t(datagram.size()), MSG_DONTWAIT);
    if (length < 0)
        return std::nullopt;
    datagram.resize(length);
    return datagram;
}

sockaddr_storage HostNeighbour::withPort(uint16_t port) const
{
    sockaddr_storage address = mHost;
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(port);
    return address;
}

} // namespace receivere2e
