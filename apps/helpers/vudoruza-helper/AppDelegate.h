#pragma once
/// The helper program's work: checks its command line, then runs the script every interval (and
/// whenever the application's own notification comes) while the application that started it
/// lives, posting each result under the notification name it was given.

#include "VudoruzaScript.h"

#include "foundation/Error.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <memory>
#include <optional>

class DistributedNotificationObserver;

class AppDelegate : public QObject
{
    Q_OBJECT
public:
    AppDelegate();
    ~AppDelegate() override;

    /// Reads the command line (program path and six arguments); the error's code is the exit
    /// status of the first check that failed.
    std::optional<Error> parseInputArgs(const QStringList &arguments);
    /// Parses the command line and starts polling; an error's code is the status to exit with.
    std::optional<Error> applicationDidFinishLaunching(const QStringList &arguments);

    /// Whether the process exists (signal 0 reaches it).
    static bool isPidAlive(pid_t pid);

    double scriptRate() const { return _scriptRate; }

private:
    void poll();
    void post(const VudoruzaScriptResult &result);

    pid_t _hostPid = 0;
    QString _hostBundleID;
    QString _hostNotificationName;
    QString _targetNotificationName;
    double _scriptRate = 1.0;
    std::unique_ptr<VudoruzaScript> _script;
    QTimer _pollingTimer;
    std::unique_ptr<DistributedNotificationObserver> _hostNotificationObserver;
    bool _ending = false;
};
