#include "Cast/CXLog.h"

#include "virirez/FNDebugCenter.h"

#include <cerrno>
#include <algorithm>
#include <cstdarg>

bool CXDebugEnabled()
{
    return FNDebugCenter::sharedCenter().isDebuggerActive(CXDebugChannelName);
}

void CXLogf(const char *format, ...)
{
    const int savedErrno = errno;
    if (CXDebugEnabled()) {
        va_list arguments;
        va_start(arguments, format);
        QString line = QString::vasprintf(format, arguments);
        va_end(arguments);
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        FNLogDebuggerMessage(CXDebugChannelName, line);
    }
    errno = savedErrno;
}

QString CXHexDump(const QByteArray &bytes, unsigned options)
{
    QString out;
    if (!(options & 1))
        out += QString::asprintf("Displaying %u bytes from %p\n", unsigned(bytes.size()),
                                 static_cast<const void *>(bytes.constData()));
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    bool skipping = false;
    for (qsizetype offset = 0; offset < size; offset += 16) {
        const qsizetype count = std::min<qsizetype>(16, size - offset);
        if ((options & 2) && count == 16 && std::all_of(data + offset, data + offset + 16, [](unsigned char b) { return b == 0; })) {
            skipping = true;
            continue;
        }
        if (skipping) {
            out += QStringLiteral("*\n");
            skipping = false;
        }
        const unsigned address = (options & 4) ? unsigned(offset) : unsigned(quintptr(data + offset));
        QString hex;
        QString text;
        for (qsizetype i = 0; i < count; ++i) {
            const unsigned char b = data[offset + i];
            hex += QString::asprintf("%02X", b);
            if (i % 2 == 1)
                hex += QLatin1Char(' ');
            if (i % 8 == 7)
                hex += QLatin1Char(' ');
            text += (b >= 0x20 && b <= 0x7E) ? QChar(b) : QLatin1Char('.');
        }
        if (count < 16 && size >= 16)
            hex = hex.leftJustified(42, QLatin1Char(' '));
        out += QString::asprintf("%08X:  ", address) + hex + QStringLiteral(" '") + text + QStringLiteral("'\n");
    }
    return out;
}

void CXLogMem(const QByteArray &bytes, unsigned options)
{
    const int savedErrno = errno;
    if (CXDebugEnabled()) {
        QString dump = CXHexDump(bytes, options);
        if (dump.endsWith(QLatin1Char('\n')))
            dump.chop(1);
        FNLogDebuggerMessage(CXDebugChannelName, dump);
    }
    errno = savedErrno;
}
