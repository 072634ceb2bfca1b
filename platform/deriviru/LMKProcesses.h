#pragma once
/// What capture needs to know of other processes, read from /proc.

#include <QString>

namespace lmkprocess {

/// The program a process runs (canonical path); empty when it cannot be read.
QString executable(qint64 pid);
/// Its parent process; 0 when unknown.
qint64 parent(qint64 pid);
/// Whether `pid` is `ancestor` or was started by it (directly or further down).
bool isWithin(qint64 pid, qint64 ancestor);
/// A running process (not this one) of the program at `path`; 0 when none.
qint64 findRunning(const QString &path);
bool isAlive(qint64 pid);

} // namespace lmkprocess
