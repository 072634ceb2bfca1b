#pragma once
// What the audio source's tests share: a consumer that keeps what the source hands the speaker
// audio processor, applications of the test's own as desktop entries, and the error window's
// record of what the user was shown.

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "foundation/NotificationCenter.h"
#include "speakers/CWAudioSource.h"
#include "virirez/FNErrorWindow.h"

#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/GEPresetsList.h"

#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <vector>

namespace sourcetest {

/// Keeps every buffer's samples (interleaved stereo) and graph time; room is made beforehand so
/// that the render thread does not grow it.
class RecordingConsumer : public CWAudioSourceBufferConsumer
{
public:
    explicit RecordingConsumer(size_t reserveFrames = 44100 * 30);
    void processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer) override;

    std::vector<float> samples() const;
    std::vector<int64_t> times() const;
    std::vector<uint32_t> sizes() const;
    size_t frames() const;
    /// The next buffer makes the render thread wait this long, once.
    std::atomic<int> stallNextMs{0};

private:
    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<int64_t> m_times;
    std::vector<uint32_t> m_sizes;
};

/// Sources over preferences, presets and a data home of the test's own (the data home is also the
/// only place applications are looked up), handing their audio to a recording consumer.
class SourceEnvironment
{
public:
    SourceEnvironment();
    ~SourceEnvironment();
    std::unique_ptr<CWAudioSource> makeSource(const QVariant &plist = {});

    QTemporaryDir dataHome;
    QString suite;
    UserDefaults defaults;
    CWPreferences prefs;
    std::shared_ptr<GEPresetsList> presets;
    std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
};

/// A desktop entry of the test's own, in the data home the test environment (or the test) set.
QString writeDesktopEntry(const QString &id, const QString &name, const QString &exec);

/// What the error window has been asked to show since the last clear.
std::vector<FNErrorPresentation> shown();
void clearShown();

/// Counts the notifications of one name from one object.
class Counter
{
public:
    Counter(const QString &name, const void *object);
    int count = 0;

private:
    NotificationObserver m_observer;
};

} // namespace sourcetest
