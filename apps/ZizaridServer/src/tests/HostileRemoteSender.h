#pragma once
// The linked-sender peer written from the wire format (tests/peers/hostile_remote_sender.py), run for one test.

#include "TestEnv.h"

#include <QProcess>
#include <QString>
#include <QStringList>

/// The peer published as `name` (playing `title`, or the peer's own first title), driven by
/// command lines on its standard input; told to quit, and ended if it does not, when it goes.
/// Whether it started is `waitForStarted()`'s answer, which the constructor already waited for.
class HostileRemoteSender : public QProcess
{
public:
    explicit HostileRemoteSender(const QString &name, const QString &title = {})
    {
        QStringList arguments{testenv::sourceDir() + QStringLiteral("/tests/peers/hostile_remote_sender.py"), QStringLiteral("--name"), name};
        if (!title.isEmpty())
            arguments << QStringLiteral("--title") << title;
        setProcessChannelMode(QProcess::ForwardedErrorChannel);
        start(QStringLiteral("python3"), arguments);
        waitForStarted(10000);
    }

    ~HostileRemoteSender() override
    {
        if (state() == QProcess::NotRunning)
            return;
        write("quit\n");
        if (!waitForFinished(10000)) {
            kill();
            waitForFinished(5000);
        }
    }

    bool isRunning() const { return state() == QProcess::Running; }
};
