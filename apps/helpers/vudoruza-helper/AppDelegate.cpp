/*
 * Checks the command line once, then lets a timer, the host's notification and the script's change
 * signal all lead to the same poll, which runs the script and has its result posted. Parsing must
 * succeed first, since polling relies on the script, rate and process id it stores. Each poll
 * begins by looking for the host process; once that is gone, a flag silences later polls and posts
 * while the event loop winds down. A result arrives through a callback, possibly long after the
 * poll that asked for it.
 */
#include "AppDelegate.h"

#include "vudoruza/VudoruzaHelperProtocol.h"

#include "scripting/DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>

namespace {

/// The helper never runs its script more often than this, whatever it is asked.
constexpr double kMinimumInterval = 1.0;

Error helperError(int status, const QString &description)
{
    return Error(VudoruzaHelper::errorDomain, status, {{QStringLiteral("NSLocalizedDescription"), description}});
}

} // namespace

AppDelegate::AppDelegate()
{
    _pollingTimer.setTimerType(Qt::CoarseTimer);
    connect(&_pollingTimer, &QTimer::timeout, this, &AppDelegate::poll);
}

// Defined here because the header only declares DistributedNotificationObserver, and deleting it
// through its unique_ptr needs the full type.
AppDelegate::~AppDelegate() = default;

bool AppDelegate::isPidAlive(pid_t pid)
{
    // EPERM: it exists, though it is not ours to signal.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<Error> AppDelegate::parseInputArgs(const QStringList &arguments)
{
    // The program path and six arguments; further ones are ignored.
    if (arguments.size() < 7)
        return helperError(VudoruzaHelper::ExitInvalidArgumentCount, QStringLiteral("Invalid number of arguments passed to process"));
    _hostBundleID = arguments.at(1);

    const QString scriptPath = arguments.at(2);
    if (scriptPath.isEmpty())
        return helperError(VudoruzaHelper::ExitNoScriptPath, QStringLiteral("Script path parameter required"));
    // Only an absolute path names one file whatever folder the helper was started in.
    if (!QDir::isAbsolutePath(scriptPath) || scriptPath.contains(QChar(0)))
        return helperError(VudoruzaHelper::ExitInvalidScriptURL, QStringLiteral("Script path resolves to invalid URL"));
    QString loadError;
    _script = VudoruzaScript::scriptAtPath(scriptPath, &loadError);
    if (!_script)
        return helperError(VudoruzaHelper::ExitScriptInitializationFailed, QStringLiteral("Script intialization failed: ") + loadError);

    _targetNotificationName = arguments.at(3);
    if (_targetNotificationName.isEmpty())
        return helperError(VudoruzaHelper::ExitNoNotificationName, QStringLiteral("Notification Name parameter required"));
    // May be empty: then no observer is made, and polls come from the timer and the script alone.
    _hostNotificationName = arguments.at(4);

    bool ok = false;
    // "2.5" gives 2.5 seconds, while "0.2" and "abc" both give 1.0.
    const double rate = arguments.at(5).toDouble(&ok);
    // NaN and nonsense poll at the floor as well.
    _scriptRate = ok && rate > kMinimumInterval ? rate : kMinimumInterval;

    // Text that is no number reads as 0 and is reported as a missing pid, while "-5" is reported
    // as an invalid one.
    const qlonglong pid = arguments.at(6).toLongLong();
    if (pid == 0)
        return helperError(VudoruzaHelper::ExitNoHostPid, QStringLiteral("host pid parameter required"));
    // A negative number would name a process group to signal 0, and a larger one no process.
    if (pid < 0 || pid > INT_MAX || !isPidAlive(pid_t(pid)))
        return helperError(VudoruzaHelper::ExitInvalidHostPid, QStringLiteral("invalid host pid parameter"));
    _hostPid = pid_t(pid);
    return std::nullopt;
}

std::optional<Error> AppDelegate::applicationDidFinishLaunching(const QStringList &arguments)
{
    if (std::optional<Error> error = parseInputArgs(arguments)) {
        std::fprintf(stderr, "VudoruzaHelper: %s\n", qUtf8Printable(error->localizedDescription()));
        return error;
    }
    // Seconds to milliseconds, 2.5 becoming 2500. The cap keeps a huge or infinite rate within
    // what an int can hold.
    _pollingTimer.start(int(std::min(_scriptRate * 1000.0, double(INT_MAX))));
    if (!_hostNotificationName.isEmpty())
        _hostNotificationObserver = std::make_unique<DistributedNotificationObserver>(
            _hostNotificationName, [this](const QString &, const QVariantMap &) { poll(); });
    connect(_script.get(), &VudoruzaScript::applicationDidChange, this, &AppDelegate::poll);
    // The timer first fires after a whole interval, so the first result is asked for here.
    poll();
    return std::nullopt;
}

void AppDelegate::poll()
{
    if (_ending)
        return;
    if (!isPidAlive(_hostPid)) {
        // exit() only asks the event loop to return, so a timer tick or a running script's result
        // can still arrive; the flag makes both do nothing.
        _ending = true;
        QCoreApplication::exit(VudoruzaHelper::ExitInvalidArgumentCount);
        return;
    }
    // The rate goes along because a program script derives its time limit from it. A program
    // script still busy with an earlier run drops this call, and nothing is posted for it.
    _script->run(_hostBundleID, _scriptRate, [this](const VudoruzaScriptResult &result) { post(result); });
}

void AppDelegate::post(const VudoruzaScriptResult &result)
{
    if (_ending)
        return;
    // Stays empty for NotRunning, so the receiver still hears of the poll but finds no keys.
    QVariantMap userInfo;
    if (result.kind != VudoruzaScriptResult::Kind::NotRunning) {
        // Fresh for each post, so two posts with the same content can still be told apart.
        userInfo.insert(VudoruzaHelper::grabUIDKey, QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (result.kind == VudoruzaScriptResult::Kind::Succeeded)
            userInfo.insert(VudoruzaHelper::descriptorDataKey, result.descriptor);
        else
            userInfo.insert(VudoruzaHelper::errorDictionaryKey, result.error);
    }
    DistributedNotificationCenter::postNotification(_targetNotificationName, userInfo);
}
