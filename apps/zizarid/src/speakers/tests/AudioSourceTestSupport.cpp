/*
 * Gives the audio source tests a private set of preferences, presets and applications, and records
 * what a source delivers. SourceEnvironment points the process at a temporary data home and builds
 * sources wired to its consumer, which appends each buffer under a mutex so that a test can copy
 * the results out meanwhile. Desktop entries go wherever XDG_DATA_HOME points at the time, so the
 * environment has to exist before they are written.
 */
#include "AudioSourceTestSupport.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <thread>

#include <unistd.h>

namespace sourcetest {

RecordingConsumer::RecordingConsumer(size_t reserveFrames)
{
    // Two floats per frame; the default 1,323,000 frames reserve 2,646,000. The other lists get
    // one entry per 64 frames, enough while buffers average at least that size.
    m_samples.reserve(reserveFrames * 2);
    m_times.reserve(reserveFrames / 64);
    m_sizes.reserve(reserveFrames / 64);
}

void RecordingConsumer::processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer)
{
    // The exchange makes a stall happen once, and sleeping before the lock leaves readers free
    // meanwhile.
    if (const int stall = stallNextMs.exchange(0); stall > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    std::lock_guard lock(m_mutex);
    // A mono buffer has channel 0 written twice, since min(1, 0) is 0; channels past the second
    // are dropped.
    for (uint32_t i = 0; i < buffer->frames(); ++i)
        for (uint32_t c = 0; c < 2; ++c)
            m_samples.push_back(buffer->channel(std::min(c, buffer->channels() - 1))[i]);
    m_times.push_back(buffer->sampleTime());
    m_sizes.push_back(buffer->frames());
}

std::vector<float> RecordingConsumer::samples() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

std::vector<int64_t> RecordingConsumer::times() const
{
    std::lock_guard lock(m_mutex);
    return m_times;
}

std::vector<uint32_t> RecordingConsumer::sizes() const
{
    std::lock_guard lock(m_mutex);
    return m_sizes;
}

size_t RecordingConsumer::frames() const
{
    std::lock_guard lock(m_mutex);
    return m_samples.size() / 2;
}

SourceEnvironment::SourceEnvironment()
    : suite(QStringLiteral("com.rizudoza.zizarid.source-test-%1").arg(getpid())), defaults(suite), prefs(defaults),
      presets(GEPresetsList::listWithSavedPath(QDir(dataHome.path()).filePath(QStringLiteral("presets.plist"))))
{
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    qputenv("XDG_DATA_DIRS", QDir(dataHome.path()).filePath(QStringLiteral("none")).toUtf8());
    clearShown();
}

SourceEnvironment::~SourceEnvironment()
{
    defaults.removePersistentDomainForName(suite);
}

std::unique_ptr<CWAudioSource> SourceEnvironment::makeSource(const QVariant &plist)
{
    // Prefs and presets go in as raw pointers, so the environment must outlive the source.
    return std::make_unique<CWAudioSource>(plist, CWAudioSource::Environment{&prefs, consumer, presets.get()});
}

QString writeDesktopEntry(const QString &id, const QString &name, const QString &exec)
{
    const QString folder = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("applications"));
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(id + QStringLiteral(".desktop"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
    return path;
}

std::vector<FNErrorPresentation> shown()
{
    auto headless = std::dynamic_pointer_cast<FNHeadlessErrorPresenter>(FNErrorWindow::presenter());
    return headless ? headless->presentations() : std::vector<FNErrorPresentation>();
}

void clearShown()
{
    if (auto headless = std::dynamic_pointer_cast<FNHeadlessErrorPresenter>(FNErrorWindow::presenter()))
        headless->clear();
}

Counter::Counter(const QString &name, const void *object)
{
    // The lambda holds this, so a Counter must stay at its address while observing.
    m_observer.observe(name, object, [this](const Notification &) { ++count; });
}

} // namespace sourcetest
