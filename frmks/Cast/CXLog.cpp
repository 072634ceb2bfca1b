/*
 * Formats debug text and writes it to standard error with a time stamp in front. Formatted text is
 * appended to an entry: a line-mode entry writes at each newline, and a block-mode entry holds
 * everything until it is committed. Hex dumps are turned into text first and take the same route.
 * The line-mode entries are per thread, so they need no lock; a block-mode entry has none either
 * and belongs to its creator, who must commit or cancel it exactly once.
 */
#include "Cast/CXLog.h"

#include "virirez/FNDebugCenter.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <unistd.h>

struct CXLogEntry {
    int mode = 0; // 0: the thread's line-mode entry, 1: a block-mode entry
    // True between lines: the header is made when the first text arrives, so its time is when the
    // line began, not when it was written.
    bool needsHeader = true;
    QByteArray header;
    QByteArray buffer;
};

namespace {

std::atomic<bool> enabled{false};

// Keeps errno as it was around whatever the log does.
class ErrnoKeeper
{
public:
    ~ErrnoKeeper() { errno = m_saved; }

private:
    // Read at construction, so a keeper has to be the first local: it then covers all later
    // statements and is destroyed after the other locals.
    int m_saved = errno;
};

const char *dataColour() { return CXDebugInteractive() ? "\033[36m" : ""; }
const char *textColour() { return CXDebugInteractive() ? "\033[33m" : ""; }
const char *resetColour() { return CXDebugInteractive() ? "\033[0m" : ""; }

const QByteArray &programHeader()
{
    static const QByteArray header = [] {
        QFile cmdline(QStringLiteral("/proc/self/cmdline"));
        QByteArray program = "?";
        if (cmdline.open(QIODevice::ReadOnly)) {
            // Arguments in this file are separated by NUL bytes; the first is the program's path,
            // so "/usr/bin/app" becomes "app".
            const QByteArray first = cmdline.readAll().split('\0').value(0);
            if (!first.isEmpty())
                program = first.mid(first.lastIndexOf('/') + 1);
        }
        return QByteArray(program + '[' + QByteArray::number(unsigned(::getpid())) + "]: ");
    }();
    return header;
}

void makeHeader(CXLogEntry &entry)
{
    const QDateTime now = QDateTime::currentDateTime();
    entry.header = QByteArray(textColour()) + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() + '.'
                   + QByteArray::number(now.time().msec()).rightJustified(3, '0') + ' ' + programHeader() + resetColour();
    entry.needsHeader = false;
}

void writeLine(CXLogEntry &entry)
{
    QByteArray bytes = std::move(entry.buffer);
    entry.buffer = QByteArray();
    // A newline is added below, so one that ends the block is taken off first; otherwise an empty
    // line would follow.
    if (entry.mode == 1 && bytes.endsWith('\n'))
        bytes.chop(1);
    const QByteArray line = (entry.needsHeader ? QByteArray() : entry.header) + bytes + '\n';
    // Header and text go out in one call: stdio locks the stream for each call, so lines of
    // different threads don't mix.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    entry.needsHeader = true;
}

void append(CXLogEntry &entry, const QByteArray &text)
{
    // A block gets one header in front of its first line; the newlines inside it are kept as text.
    if (entry.mode == 1) {
        if (entry.needsHeader)
            makeHeader(entry);
        entry.buffer += text;
        return;
    }
    for (const char c : text) {
        if (entry.needsHeader)
            makeHeader(entry);
        if (c == '\n')
            writeLine(entry);
        else
            entry.buffer += c;
    }
}

// The calling thread's entry, committed when the thread ends.
struct ThreadEntry {
    CXLogEntry entry;
    ~ThreadEntry()
    {
        if (!entry.buffer.isEmpty())
            writeLine(entry);
    }
};

CXLogEntry &threadEntry()
{
    thread_local ThreadEntry slot;
    return slot.entry;
}

QByteArray format(const char *text, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    // The first pass only measures. It uses up its argument list, so it works on the copy and
    // leaves the original for the second pass.
    const int length = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    QByteArray out(length, '\0');
    std::vsnprintf(out.data(), size_t(length) + 1, text, arguments);
    return out;
}

QByteArray printed(const char *text, ...) __attribute__((format(printf, 1, 2)));
QByteArray printed(const char *text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    QByteArray out = format(text, arguments);
    va_end(arguments);
    return out;
}

QByteArray hexDump(const void *bytes, size_t size, unsigned options, const char *text, const char *data, const char *reset)
{
    QByteArray out;
    const auto *start = static_cast<const unsigned char *>(bytes);
    if (!(options & 1))
        out += printed("Displaying %u bytes from %p\n", unsigned(size), bytes);
    bool skipped = false;
    for (size_t offset = 0; offset < size; offset += 16) {
        const size_t count = std::min<size_t>(16, size - offset);
        const unsigned char *line = start + offset;
        // Only full lines can be collapsed, so a shorter last line is shown even when it is all
        // zero.
        if ((options & 2) && count == 16 && std::all_of(line, line + 16, [](unsigned char b) { return b == 0; })) {
            skipped = true;
            continue;
        }
        if (skipped) {
            out += "*\n";
            skipped = false;
        }
        const unsigned address = (options & 4) ? unsigned(offset) : unsigned(uintptr_t(line));
        QByteArray characters;
        for (size_t i = 0; i < count; ++i)
            characters += (line[i] >= 0x20 && line[i] <= 0x7E) ? char(line[i]) : '.';
        if (count == 16) {
            out += printed("%s%08X:%s  %02X%02X %02X%02X %02X%02X %02X%02X  %02X%02X %02X%02X %02X%02X %02X%02X  '%s'%s\n",
                                        text, address, data, line[0], line[1], line[2], line[3], line[4], line[5], line[6],
                                        line[7], line[8], line[9], line[10], line[11], line[12], line[13], line[14], line[15],
                                        characters.constData(), reset);
            continue;
        }
        QByteArray hex;
        for (size_t i = 0; i < count; ++i) {
            hex += printed("%02X", line[i]);
            if (i % 2 == 1)
                hex += ' ';
            if (i % 8 == 7)
                hex += ' ';
        }
        // A full line's hex takes 42 columns: 32 digits, a space after each of the 8 pairs and one
        // more after each half. Five bytes take 10 digits and 2 spaces, so 30 are added. A dump
        // under 16 bytes has no full line to match and gets no padding.
        const int pad = size >= 16 ? std::max(0, 42 - int(hex.size())) : 0;
        out += printed("%s%08X:%s  %s%*s'%s'%s\n", text, address, data, hex.constData(), pad, "",
                                    characters.constData(), reset);
    }
    return out;
}

} // namespace

void CXDebugLogger::setActive(bool active)
{
    FNDebugLogger::setActive(active);
    CXDebugSetEnabled(active);
}

void CXDebugSetEnabled(int value)
{
    // Relaxed order is enough, because the flag guards no other data.
    enabled.store(value != 0, std::memory_order_relaxed);
}

bool CXDebugEnabled()
{
    ErrnoKeeper keep;
    return enabled.load(std::memory_order_relaxed) || FNDebugCenter::sharedCenter().isDebuggerActive(CXDebugChannelName);
}

bool CXDebugInteractive()
{
    static const bool interactive = ::isatty(STDERR_FILENO) == 1;
    return interactive;
}

void vCXLogEntryf(CXLogEntry *entry, const char *text, va_list arguments)
{
    ErrnoKeeper keep;
    // CXLogEntryCreate gives null while logging is off, so callers can pass its result on
    // unchecked.
    if (!entry || !CXDebugEnabled())
        return;
    append(*entry, format(text, arguments));
}

void CXLogEntryf(CXLogEntry *entry, const char *text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    vCXLogEntryf(entry, text, arguments);
    va_end(arguments);
}

void vCXLogf(const char *text, va_list arguments)
{
    ErrnoKeeper keep;
    if (!CXDebugEnabled())
        return;
    vCXLogEntryf(&threadEntry(), text, arguments);
}

void CXLogf(const char *text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    vCXLogf(text, arguments);
    va_end(arguments);
}

CXLogEntry *CXLogEntryCreate()
{
    ErrnoKeeper keep;
    if (!CXDebugEnabled())
        return nullptr;
    auto *entry = new CXLogEntry;
    entry->mode = 1;
    return entry;
}

void CXLogEntryCommit(CXLogEntry *entry)
{
    ErrnoKeeper keep;
    if (!entry)
        return;
    // The switch isn't looked at here: text collected while logging was on is written even if it
    // is off by now.
    if (!entry->buffer.isEmpty())
        writeLine(*entry);
    delete entry;
}

void CXLogEntryCancel(CXLogEntry *entry)
{
    delete entry;
}

void CXLogEntryMemWithOptions(CXLogEntry *entry, const void *bytes, size_t size, unsigned options)
{
    ErrnoKeeper keep;
    if (!entry || !CXDebugEnabled())
        return;
    append(*entry, hexDump(bytes, size, options, textColour(), dataColour(), resetColour()));
}

void CXLogEntryMem(CXLogEntry *entry, const void *bytes, size_t size)
{
    CXLogEntryMemWithOptions(entry, bytes, size, 2);
}

void CXLogMemWithOptions(const void *bytes, size_t size, unsigned options)
{
    // In line mode each line of the dump gets its own header; in a block entry the whole dump
    // shares one.
    CXLogEntryMemWithOptions(&threadEntry(), bytes, size, options);
}

void CXLogMem(const void *bytes, size_t size)
{
    CXLogMemWithOptions(bytes, size, 2);
}

QString CXHexDump(const QByteArray &bytes, unsigned options)
{
    // The default text holds memory addresses; options 5 (bits 0 and 2) gives text that depends on
    // the bytes alone.
    return QString::fromLatin1(hexDump(bytes.constData(), size_t(bytes.size()), options, "", "", ""));
}

QString CXLogPath(const QString &path)
{
    // This file's folder is the framework's source tree.
    const QString tree = QFileInfo(QStringLiteral(__FILE__)).absolutePath();
    if (!path.startsWith(QLatin1Char('/')) || !tree.startsWith(QLatin1Char('/')))
        return path;
    const QStringList ours = tree.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList theirs = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    qsizetype shared = 0;
    // The last component is never removed, so a file name remains. With the tree at
    // /src/app/frmks/Cast, the path /src/app/virirez/a.cpp shares two folders and becomes
    // virirez/a.cpp.
    while (shared < ours.size() && shared + 1 < theirs.size() && ours[shared] == theirs[shared])
        ++shared;
    // Joining would drop the leading slash, so an unrelated path goes back as it came.
    if (shared == 0)
        return path;
    return theirs.mid(shared).join(QLatin1Char('/'));
}
