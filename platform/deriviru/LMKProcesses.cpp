/*
 * Reads /proc afresh on each call and keeps nothing between calls. Ancestry is found by climbing
 * from parent to parent through the stat files, and a program's process by comparing canonical
 * paths.
 */
#include "deriviru/LMKProcesses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace lmkprocess {

QString executable(qint64 pid)
{
    if (pid <= 0)
        return {};
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
}

qint64 parent(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so go from the last ')'.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    // For "42 (a b) S 7 ...", close + 2 skips the parenthesis and the space, so the fields begin
    // "S", "7" and the parent is fields[1].
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool isWithin(qint64 pid, qint64 ancestor)
{
    if (pid <= 0 || ancestor <= 0)
        return false;
    // The climb ends at pid 1 or after 32 steps, so an ancestor of 1 never matches.
    for (int depth = 0; depth < 32 && pid > 1; ++depth) {
        if (pid == ancestor)
            return true;
        pid = parent(pid);
    }
    return false;
}

qint64 findRunning(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    // An empty target would equal the empty path of any process that cannot be read.
    if (target.isEmpty())
        return 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != getpid() && executable(pid) == target)
            return pid;
    }
    return 0;
}

bool isAlive(qint64 pid)
{
    // Signal 0 only tests for the process; EPERM means it exists but may not be signalled.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

} // namespace lmkprocess
