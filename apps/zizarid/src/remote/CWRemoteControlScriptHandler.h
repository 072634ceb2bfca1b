#pragma once
/// Carries a transport command ("playpause", "nextitem", …) to the source application by running
/// the handler named for it ("remote_play", "remote_next_item", …; "remote_other" for any command
/// not in the table). A handler is either the user's handler program for that application, run
/// with the handler name as its one argument (no shell), or the application's own media player
/// over MPRIS. Handlers run one at a time, in the order the commands came, on a serial queue of
/// their own; their failures are only logged.

#include "foundation/Error.h"
#include "scripting/MPRISPlayers.h"

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>

class FNFileRef;

class CWRemoteControlScriptHandler
{
public:
    /// The queue's label.
    static const QString kQueueLabel;
    /// How long a handler program may run before it is ended, in seconds.
    static constexpr double kProgramTimeout = 30.0;
    /// While seeking, the player moves this far every `kSeekInterval` seconds (4× speed).
    static constexpr qint64 kSeekStepMicroseconds = 1'000'000;
    static constexpr double kSeekInterval = 0.25;

    /// A runner without a handler: every command fails with error 29.
    CWRemoteControlScriptHandler();
    /// A runner for the user's handler program (null: none).
    explicit CWRemoteControlScriptHandler(std::shared_ptr<FNFileRef> fileRef);
    /// A runner that carries commands to the application's MPRIS player.
    CWRemoteControlScriptHandler(MPRISPlayerMatch player, QDBusConnection bus);
    ~CWRemoteControlScriptHandler();
    CWRemoteControlScriptHandler(const CWRemoteControlScriptHandler &) = delete;
    CWRemoteControlScriptHandler &operator=(const CWRemoteControlScriptHandler &) = delete;

    /// The handler program; null for a player.
    const std::shared_ptr<FNFileRef> &fileRef() const { return _fileRef; }
    /// The player's match; none for a program.
    const std::optional<MPRISPlayerMatch> &player() const { return m_player; }

    /// The handler name of a command.
    static QString handlerNameForCommand(const QString &command);

    /// Queues the command's handler and answers at once; error 29 without a handler. Main thread.
    ErrorOr handleRemoteControlRequest(const QString &command);

    /// Waits until every handler queued so far has run (for tests and for the end of a run).
    void waitUntilIdle();

private:
    struct Shared;

    std::shared_ptr<FNFileRef> _fileRef;
    std::optional<MPRISPlayerMatch> m_player;
    std::shared_ptr<Shared> m_shared;
};
