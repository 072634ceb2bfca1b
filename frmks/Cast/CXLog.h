#pragma once
/// The Cast framework's debug log on the "Chromecast" channel. Lines are built only while the
/// channel is on, and errno is kept either way. Each thread writes through its own entry (line
/// mode: every newline writes a line with its header); a block-mode entry collects several lines
/// and writes them together when committed. A line's header is the local time with milliseconds
/// and "program[pid]: ", coloured when standard error is a terminal.

#include "virirez/FNDebugger.h"

#include <QByteArray>
#include <QString>

#include <cstdarg>
#include <cstddef>

inline const QString CXDebugChannelName = QStringLiteral("Chromecast");

/// The channel in the application's list of debug channels: switching it switches the log.
class CXDebugLogger : public FNDebugLogger
{
public:
    explicit CXDebugLogger(QString name = CXDebugChannelName) : FNDebugLogger(std::move(name)) {}
    static std::shared_ptr<CXDebugLogger> sharedLogger() { return loggerWithName<CXDebugLogger>(CXDebugChannelName); }
    quint32 debuggerOptions() const override { return FNDebugLogger::debuggerOptions() | 1u; }
    void setActive(bool active) override;
};

struct CXLogEntry;

/// The process-wide switch (also on while the debug centre has the channel on).
void CXDebugSetEnabled(int enabled);
bool CXDebugEnabled();
/// Whether standard error is a terminal (decided once).
bool CXDebugInteractive();

/// printf-style, into the calling thread's entry.
void CXLogf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vCXLogf(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));

/// A block-mode entry, or none while logging is off.
CXLogEntry *CXLogEntryCreate();
void CXLogEntryf(CXLogEntry *entry, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vCXLogEntryf(CXLogEntry *entry, const char *format, va_list arguments) __attribute__((format(printf, 2, 0)));
/// Writes what the entry holds, if anything, and frees it.
void CXLogEntryCommit(CXLogEntry *entry);
/// Frees the entry without writing.
void CXLogEntryCancel(CXLogEntry *entry);

/// Hex dumps, 16 bytes a line with their characters. Option bit 0 leaves out the first line
/// ("Displaying N bytes from ADDRESS"), bit 1 collapses runs of all-zero lines into "*", bit 2
/// numbers lines from the start instead of by memory address.
void CXLogMem(const void *bytes, size_t size);
void CXLogMemWithOptions(const void *bytes, size_t size, unsigned options);
void CXLogEntryMem(CXLogEntry *entry, const void *bytes, size_t size);
void CXLogEntryMemWithOptions(CXLogEntry *entry, const void *bytes, size_t size, unsigned options);
inline void CXLogMem(const QByteArray &bytes, unsigned options = 2)
{
    CXLogMemWithOptions(bytes.constData(), size_t(bytes.size()), options);
}
/// The dump's text without colours, as the log would hold it.
QString CXHexDump(const QByteArray &bytes, unsigned options = 2);

/// An absolute path with the leading folders it shares with this framework's source tree removed;
/// other paths unchanged.
QString CXLogPath(const QString &path);
