#pragma once
/// The Cast framework's debug log: lines on the "Chromecast" debug channel, built only while the
/// channel is on (errno kept).

#include <QByteArray>
#include <QString>

inline const QString CXDebugChannelName = QStringLiteral("Chromecast");

bool CXDebugEnabled();
/// A printf-style line (the format ends with its own "\n", which is dropped).
void CXLogf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// A hex dump, 16 bytes a line with their characters; option bit 0 leaves out the first line,
/// bit 1 collapses runs of all-zero lines into "*", bit 2 numbers lines from the start.
QString CXHexDump(const QByteArray &bytes, unsigned options = 2);
void CXLogMem(const QByteArray &bytes, unsigned options = 2);
