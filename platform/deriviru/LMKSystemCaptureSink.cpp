#include "deriviru/LMKSystemCaptureSink.h"

#include "deriviru/LMKPulseOperations.h"
#include "dovovuzorazkit2/LMKPulseAudioBackend.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "virirez/FNLogError.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {
// Recursive: a sink that acquire() gives up on is destroyed while acquire() still holds it.
std::recursive_mutex g_mutex;
std::weak_ptr<LMKSystemCaptureSink> g_current;

bool isOurs(const lmkpulse::SinkInfo &sink)
{
    return sink.properties.value(QLatin1String(LMKPulseInternalProperty)).toString() == QLatin1String("1");
}

/// Server names are made of these; anything else is not put into module arguments.
bool isPlainName(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return plain.match(name).hasMatch();
}

bool processIsAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

/// Makes `name` the default unless it is gone; then any sink not of ours.
void restoreDefault(const QString &name, const std::vector<lmkpulse::SinkInfo> &sinks)
{
    for (const auto &sink : sinks)
        if (sink.name == name && !isOurs(sink)) {
            lmkpulse::setDefaultSink(name);
            return;
        }
    for (const auto &sink : sinks)
        if (!isOurs(sink)) {
            lmkpulse::setDefaultSink(sink.name);
            return;
        }
}

/// The watcher that restores the output when this process ends holding a sink, for this process.
std::optional<FNLifeline> startWatcher()
{
    static const QString program = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void *>(&startWatcher), &info) == 0 || !info.dli_fname)
            return QString();
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QStringLiteral("/deriviru/CaptureSinkWatcher");
    }();
    auto watcher = FNStartOnLifeline(program, {QString::number(getpid())}, true);
    if (!watcher) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            FNLogError(QStringLiteral("The capture sink's watcher %1 could not be started (%2): if this process is "
                                      "killed while capturing, the system's output stays silent until it runs again.")
                           .arg(program, QString::fromLocal8Bit(std::strerror(errno))));
        });
    }
    return watcher;
}
} // namespace

void LMKSystemCaptureSink::removeLeftovers(qint64 endedOwner)
{
    const auto sinks = lmkpulse::sinks();
    const auto server = lmkpulse::serverInfo();
    for (const auto &sink : sinks) {
        if (!isOurs(sink))
            continue;
        const qint64 owner = sink.properties.value(QLatin1String(LMKPulseOwnerProperty)).toLongLong();
        if (owner != endedOwner && processIsAlive(owner))
            continue;
        if (server && server->defaultSink == sink.name)
            restoreDefault(sink.properties.value(QLatin1String(LMKPulseDisplacedDefaultProperty)).toString(), sinks);
        if (sink.ownerModule != lmkpulse::kInvalidIndex)
            lmkpulse::unloadModule(sink.ownerModule);
    }
}

std::shared_ptr<LMKSystemCaptureSink> LMKSystemCaptureSink::acquire(double rate, Error *error)
{
    std::lock_guard lock(g_mutex);
    if (auto existing = g_current.lock())
        return existing;

    removeLeftovers();
    const auto server = lmkpulse::serverInfo();
    if (!server) {
        if (error)
            *error = LMKitError(LMKitErrorSoundServerUnavailable, QStringLiteral("The sound server is not available."));
        return nullptr;
    }
    std::shared_ptr<LMKSystemCaptureSink> sink(new LMKSystemCaptureSink);
    // Watching before the sink exists: there is no moment when this process could die holding it
    // unwatched.
    sink->m_watcher = startWatcher();
    sink->m_sinkName = QStringLiteral("lmkit_system_capture_%1").arg(getpid());
    sink->m_monitorName = sink->m_sinkName + QStringLiteral(".monitor");
    sink->m_displaced = server->defaultSink;
    // A capture sink of ours on its way out is still the default: look through it.
    for (const auto &s : lmkpulse::sinks())
        if (s.name == server->defaultSink && isOurs(s))
            sink->m_displaced = s.properties.value(QLatin1String(LMKPulseDisplacedDefaultProperty)).toString();
    QString properties = QStringLiteral("device.description='System Audio Capture' %1=1 %2=%3")
                             .arg(QLatin1String(LMKPulseInternalProperty), QLatin1String(LMKPulseOwnerProperty))
                             .arg(getpid());
    if (isPlainName(sink->m_displaced))
        properties += QStringLiteral(" %1=%2").arg(QLatin1String(LMKPulseDisplacedDefaultProperty), sink->m_displaced);
    const QString arguments = QStringLiteral("sink_name=%1 rate=%2 channels=2 sink_properties=\"%3\"")
                                  .arg(sink->m_sinkName)
                                  .arg(qRound(rate > 0 ? rate : 44100.0))
                                  .arg(properties);
    sink->m_module = lmkpulse::loadModule(QStringLiteral("module-null-sink"), arguments);
    if (sink->m_module == lmkpulse::kInvalidIndex) {
        if (error)
            *error = LMKitError(LMKitErrorStreamFailed, QStringLiteral("Cannot capture the system's audio."),
                                QStringLiteral("The sound server refused to make the capture sink."));
        return nullptr;
    }
    // Held until the capture records it (startRendering); what moves onto it waits meanwhile.
    lmkpulse::suspendSink(sink->m_sinkName, true);
    lmkpulse::setDefaultSink(sink->m_sinkName);

    // What already plays on the default output comes along; our own streams stay where they are.
    uint32_t displacedIndex = lmkpulse::kInvalidIndex;
    for (const auto &s : lmkpulse::sinks())
        if (s.name == sink->m_displaced)
            displacedIndex = s.index;
    for (const auto &input : lmkpulse::sinkInputs()) {
        if (input.sink != displacedIndex || input.pid == getpid())
            continue;
        if (lmkpulse::moveSinkInput(input.index, sink->m_sinkName))
            sink->m_moved.emplace_back(input.index, sink->m_displaced);
    }
    g_current = sink;
    return sink;
}

void LMKSystemCaptureSink::startRendering()
{
    lmkpulse::suspendSink(m_sinkName, false);
}

LMKSystemCaptureSink::~LMKSystemCaptureSink()
{
    std::lock_guard lock(g_mutex);
    const auto sinks = lmkpulse::sinks();
    uint32_t ours = lmkpulse::kInvalidIndex;
    for (const auto &s : sinks)
        if (s.name == m_sinkName)
            ours = s.index;
    // Streams we moved go back where they played, when that sink is still there.
    for (const auto &[input, previous] : m_moved) {
        auto info = lmkpulse::sinkInput(input);
        if (info && info->sink == ours)
            for (const auto &s : sinks)
                if (s.name == previous)
                    lmkpulse::moveSinkInput(input, previous);
    }
    const auto server = lmkpulse::serverInfo();
    if (server && server->defaultSink == m_sinkName)
        restoreDefault(m_displaced, sinks);
    // Whatever else still plays on our sink moves to the default as the module goes.
    if (m_module != lmkpulse::kInvalidIndex)
        lmkpulse::unloadModule(m_module);
    if (m_watcher)
        FNReleaseLifeline(*m_watcher);
}
