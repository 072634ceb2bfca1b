#pragma once
/// The blocking socket helpers of the RTSP session, each with a time-out, and the debug dump of
/// what goes over the connection.

#include <QByteArray>
#include <QString>

#include <sys/socket.h>
#include <sys/types.h>

/// A TCP socket connected to `address` within `timeout` seconds; -1 with errno set on failure
/// (ETIMEDOUT when the time ran out). The socket is blocking and closed on exec.
int ConnectSocketWithTimeout(const struct sockaddr *address, socklen_t length, double timeout);

/// One write of at most `length` bytes once the socket is writable within `timeout` seconds: the
/// count written; -1 write failed (errno), -2 wait failed (errno), -3 no socket, -4 timed out,
/// -5 the socket was not ready. Never raises SIGPIPE.
ssize_t swrite(int socket, const void *bytes, size_t length, double timeout);
/// One read the same way: the count read, 0 at end of stream, or the negative codes of swrite.
ssize_t sread(int socket, void *bytes, size_t length, double timeout);

/// The bytes as text for logs: UTF-8, else at most the first 2000 bytes as ISO Latin 1 behind a
/// line saying how much was left out.
QString _cw_printableData(const QByteArray &data);
/// The same with the values of credential headers ("Authorization", remote-control tokens)
/// replaced, as every dump of a request must be.
QString CWRedactedPrintableData(const QByteArray &data);

/// "Network (Sending) to <name> [<address>]: …" on the "Network Activity" channel while it is
/// active; errno is kept.
void CWDebugLogSendingData(const QByteArray &data, const QString &speakerName, const QString &address);
void CWDebugLogReceivingData(const QByteArray &data, const QString &speakerName, const QString &address);
