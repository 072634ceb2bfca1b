// The handler runner: one command at a time to a handler program or to the player over MPRIS.
#include "remote/CWRemoteControlScriptHandler.h"

#include "remote/CWRemoteControlError.h"
#include "shell/CWMainThread.h"

#include "foundation/DispatchQueue.h"
#include "scripting/MPRISPlayerControl.h"
#include "virirez/FNFileRef.h"
#include "virirez/FNLogError.h"

#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <map>
#include <set>

const QString CWRemoteControlScriptHandler::kQueueLabel = QStringLiteral("com.rizudoza.Zizarid.CWRemoteControlScriptHandler");

namespace {

const QString kOtherHandler = QStringLiteral("remote_other");

Error handlerError(const QString &description)
{
    return Error(CWZizaridErrorDomain, CWErrorScriptUnknownError, {{NSLocalizedDescriptionKey, description}});
}

/// Runs the program with the handler name as its only argument, without a shell, and waits for
/// it (ended after the time-out).
ErrorOr runProgram(const QString &program, const QString &handler)
{
    if (!QFileInfo(program).isExecutable())
        return handlerError(QStringLiteral("%1 is not executable").arg(program));
    QProcess process;
    process.setProgram(program);
    process.setArguments({handler});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    if (!process.waitForStarted(5000))
        return handlerError(QStringLiteral("%1 %2: %3").arg(program, handler, process.errorString()));
    if (!process.waitForFinished(int(CWRemoteControlScriptHandler::kProgramTimeout * 1000))) {
        process.kill();
        process.waitForFinished(5000);
        return handlerError(QStringLiteral("%1 %2 did not end in time").arg(program, handler));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return handlerError(QStringLiteral("%1 %2 ended with status %3").arg(program, handler).arg(process.exitCode()));
    return std::nullopt;
}

} // namespace

struct CWRemoteControlScriptHandler::Shared : std::enable_shared_from_this<Shared>
{
    DispatchQueue queue{kQueueLabel};
    QString program;
    std::optional<MPRISPlayerControl> player;
    // Changed to end a running seek: the repeating step stops when it finds another value.
    std::atomic<quint64> seekGeneration{0};
    // The handlers the player was found without (touched on the queue only).
    std::set<QString> missingHandlers;

    void execute(const QString &handler)
    {
        ErrorOr error;
        if (!program.isEmpty())
            error = runProgram(program, handler);
        else if (player)
            error = executeOnPlayer(handler);
        if (error)
            FNLogError(QStringLiteral("Remote control script error: %1").arg(error->debugDescription()));
    }

    ErrorOr executeOnPlayer(const QString &handler)
    {
        static const std::map<QString, QString> methods = {
            {QStringLiteral("remote_play"), QStringLiteral("PlayPause")},
            {QStringLiteral("remote_pause"), QStringLiteral("Pause")},
            {QStringLiteral("remote_stop"), QStringLiteral("Stop")},
            {QStringLiteral("remote_next_item"), QStringLiteral("Next")},
            {QStringLiteral("remote_previous_item"), QStringLiteral("Previous")},
        };
        if (const auto it = methods.find(handler); it != methods.end())
            return player->callPlayerMethod(it->second);
        if (handler == QLatin1String("remote_restart_item"))
            return player->restartTrack();
        if (handler == QLatin1String("remote_shuffle"))
            return player->toggleShuffle();
        if (handler == QLatin1String("remote_begin_seek_forward") || handler == QLatin1String("remote_begin_seek_backward")) {
            const qint64 step = handler.endsWith(QLatin1String("forward")) ? kSeekStepMicroseconds : -kSeekStepMicroseconds;
            seekStep(++seekGeneration, step);
            return std::nullopt;
        }
        if (handler == QLatin1String("remote_end_seek")) {
            ++seekGeneration;
            return std::nullopt;
        }
        // Receivers ask for their play status every second or so ("remote_other"): a handler the
        // player lacks is said once, not at every request.
        if (!missingHandlers.insert(handler).second)
            return std::nullopt;
        return handlerError(QStringLiteral("The media player has no handler %1").arg(handler));
    }

    /// One step of a seek, repeated on the queue until the seek ends or the player fails.
    void seekStep(quint64 generation, qint64 step)
    {
        if (seekGeneration.load() != generation)
            return;
        if (const ErrorOr error = player->seek(step)) {
            FNLogError(QStringLiteral("Remote control script error: %1").arg(error->debugDescription()));
            return;
        }
        queue.after(kSeekInterval, [weak = weak_from_this(), generation, step] {
            if (const auto strong = weak.lock())
                strong->seekStep(generation, step);
        });
    }
};

CWRemoteControlScriptHandler::CWRemoteControlScriptHandler() : CWRemoteControlScriptHandler(nullptr)
{
}

CWRemoteControlScriptHandler::CWRemoteControlScriptHandler(std::shared_ptr<FNFileRef> fileRef)
    : _fileRef(std::move(fileRef))
{
    if (_fileRef) {
        m_shared = std::make_shared<Shared>();
        m_shared->program = _fileRef->path();
    }
}

CWRemoteControlScriptHandler::CWRemoteControlScriptHandler(MPRISPlayerMatch player, QDBusConnection bus)
    : m_player(player), m_shared(std::make_shared<Shared>())
{
    m_shared->player.emplace(std::move(player), std::move(bus));
}

CWRemoteControlScriptHandler::~CWRemoteControlScriptHandler()
{
    // A seek that is running ends with its runner; handlers already queued still run.
    if (m_shared)
        ++m_shared->seekGeneration;
}

QString CWRemoteControlScriptHandler::handlerNameForCommand(const QString &command)
{
    static const std::map<QString, QString> requestsByName = {
        {QStringLiteral("stop"), QStringLiteral("remote_stop")},
        {QStringLiteral("playpause"), QStringLiteral("remote_play")},
        {QStringLiteral("previtem"), QStringLiteral("remote_previous_item")},
        {QStringLiteral("nextitem"), QStringLiteral("remote_next_item")},
        {QStringLiteral("beginrew"), QStringLiteral("remote_begin_seek_backward")},
        {QStringLiteral("beginff"), QStringLiteral("remote_begin_seek_forward")},
        {QStringLiteral("playresume"), QStringLiteral("remote_end_seek")},
        {QStringLiteral("pause"), QStringLiteral("remote_pause")},
        {QStringLiteral("volumeup"), QStringLiteral("remote_volume_up")},
        {QStringLiteral("volumedown"), QStringLiteral("remote_volume_down")},
        {QStringLiteral("mutetoggle"), QStringLiteral("remote_mute")},
        {QStringLiteral("shufflesongs"), QStringLiteral("remote_shuffle")},
        {QStringLiteral("restartitem"), QStringLiteral("remote_restart_item")},
    };
    const auto it = requestsByName.find(command);
    return it == requestsByName.end() ? kOtherHandler : it->second;
}

ErrorOr CWRemoteControlScriptHandler::handleRemoteControlRequest(const QString &command)
{
    CWAssertMainThread();
    if (!m_shared)
        return CWErrorWithCode(CWErrorNoScript);
    const QString handler = handlerNameForCommand(command);
    // The queued work keeps the runner's state (and its queue) alive until it has run.
    m_shared->queue.async([shared = m_shared, handler] { shared->execute(handler); });
    return std::nullopt;
}

void CWRemoteControlScriptHandler::waitUntilIdle()
{
    if (m_shared)
        m_shared->queue.sync([] {});
}
