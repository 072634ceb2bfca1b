#pragma once
// shairport-sync 3.3.8 as an independent AirPlay 1 receiver for tests. It binds every address and
// needs avahi-daemon, so it runs only inside scripts/testenv. Its audio output (S16LE, 44100 Hz,
// stereo, bit-exact with volume control ignored) and its metadata pipe are collected for the test.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace peers {

/// The UDP ports it may bind, from its `udpPortBase` on.
constexpr int kShairportUDPPortRange = 20;

struct ShairportOptions
{
    QString name = QStringLiteral("ZZ Receiver");
    int port = 7100;
    int udpPortBase = 7200;
    /// "stdout", "pipe" or "pa". Only "pa" plays in time: the other two write what they get at
    /// once, so the receiver never measures how far off its timeline it plays, and never resyncs.
    QString outputBackend = QStringLiteral("stdout");
    /// With "pa": the sink of the test environment's sound server it plays on.
    QString paSink;
    /// With "pa": how far (seconds) its output may stray from its timeline before it puts in or
    /// takes out a frame; it leaves the first five seconds alone.
    double driftTolerance = 0.040;
    /// Empty: no password.
    QString password;
    /// Fraction of audio packets it drops on purpose, so that it asks for resends.
    double dropFraction = 0.0;
    int sessionTimeout = 20;
    /// 3 adds the latency it takes from each sync packet that changes it.
    int logVerbosity = 2;
    /// Runs at the sound server's real-time priority (round robin, 5): a receiver used as the
    /// reference clock under a busy load keeps its own time instead of drifting with its threads'
    /// lateness.
    bool realTime = false;

    /// Playing in time on `sink` of the sound server, on `port` (and UDP ports from `port` + 100),
    /// at the server's real-time priority: a reference clock keeps its own time while the suite
    /// or a test's busy loops load the machine. A null sink's clock runs off real time by tens of
    /// parts per million (its blocks' lengths round to whole microseconds): it follows real time,
    /// as it would a sound card.
    static ShairportOptions inTimeOn(const QString &sink, const QString &name, int port)
    {
        ShairportOptions options;
        options.name = name;
        options.port = port;
        options.udpPortBase = port + 100;
        options.outputBackend = QStringLiteral("pa");
        options.paSink = sink;
        options.driftTolerance = 0.0002;
        options.realTime = true;
        return options;
    }
};

struct ShairportMetadataItem
{
    QByteArray type; // four characters, e.g. "ssnc", "core"
    QByteArray code; // four characters, e.g. "pvol", "minm", "PICT"
    QByteArray data;
};

/// Reads a FIFO on a thread of its own into a buffer. Holds a write end open too, so that the
/// reader never sees end-of-file between two writers.
class FifoCollector
{
public:
    explicit FifoCollector(const QString &path);
    ~FifoCollector();
    QByteArray data() const;

private:
    int m_readFd = -1;
    int m_keepFd = -1;
    int m_wakeFds[2] = {-1, -1};
    mutable std::mutex m_mutex;
    QByteArray m_data;
    std::thread m_thread;
};

class ShairportReceiver
{
public:
    explicit ShairportReceiver(ShairportOptions options = {});
    ~ShairportReceiver();

    /// Starts it and waits until its "_raop._tcp" record resolves. False with a reason on failure.
    bool start(QString *error = nullptr);
    void stop();
    /// Ends it at once (SIGKILL), as a receiver that loses its power: it says nothing to anyone,
    /// and its sockets close.
    void kill();
    bool isRunning() const;
    /// Suspends (SIGSTOP) or resumes (SIGCONT) the receiver: suspended, it keeps its connections
    /// open and the kernel still takes what is sent to it, but nothing answers, as with a
    /// receiver that lost power or its network without a reset.
    void setSuspended(bool suspended);

    const ShairportOptions &options() const { return m_options; }
    /// The instance name it advertises ("<MAC>@<name>").
    QString serviceName() const { return m_serviceName; }

    /// PCM received so far.
    QByteArray audio() const;
    QList<ShairportMetadataItem> metadata() const;
    /// The data of the metadata items of one type and code ("core", "minm"), in order.
    QList<QByteArray> metadataOf(const QByteArray &type, const QByteArray &code) const;
    /// The volumes it was sent, in dB as it reports them ("ssnc pvol": "volume,..."), in order.
    QList<double> volumes() const;
    QByteArray log() const;

private:
    ShairportOptions m_options;
    QString m_dir;
    QString m_serviceName;
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<FifoCollector> m_audioPipe;
    std::unique_ptr<FifoCollector> m_metadataPipe;
};

} // namespace peers
