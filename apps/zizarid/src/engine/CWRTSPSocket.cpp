/*
 * Gives the RTSP session socket calls that end within a time limit, and turns its traffic into log
 * text. `ConnectSocketWithTimeout` connects in non-blocking mode and hands the socket back
 * blocking; `swrite` and `sread` wait in `poll` and then make one transfer that cannot block, so
 * callers loop for the rest. The two logging functions check the debug channel first, and what
 * they print has passed through `CWRedactedPrintableData`.
 */
#include "engine/CWRTSPSocket.h"

#include "zirorez/au_time.h"
#include "engine/CWRTSPRequest.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"

#include <QStringList>

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaximumPrintedBytes = 2000;

int millisecondsFor(double seconds)
{
    // Written this way round so that NaN also gives 0; a negative value would make `poll` wait
    // without end.
    if (!(seconds > 0))
        return 0;
    // Rounded up, so that 0.0004 s waits 1 ms instead of spinning with 0, and capped at the
    // largest int.
    return int(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
}

bool setBlocking(int socket, bool blocking)
{
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

/// Waits for `events` on the socket: the swrite/sread codes, or 0 when ready.
int waitFor(int socket, short events, double timeout)
{
    pollfd fd{socket, events, 0};
    const int ready = ::poll(&fd, 1, millisecondsFor(timeout));
    if (ready < 0)
        return -2;
    if (ready == 0)
        return -4;
    // An error or hang-up lets the call itself report what happened.
    if (!(fd.revents & (events | POLLERR | POLLHUP)))
        return -5;
    return 0;
}

} // namespace

QString CWRedactedPrintableData(const QByteArray &data)
{
    QStringList lines = _cw_printableData(data).split(QStringLiteral("\r\n"));
    for (QString &line : lines) {
        if (line.isEmpty())
            break; // the end of the head: the body is left as it is
        const qsizetype colon = line.indexOf(u':');
        // "Authorization: Digest abc" becomes "Authorization: <redacted>". A colon in the first
        // column names no header and is passed over.
        if (colon > 0 && CWRTSPRequest::isCredentialHeader(line.left(colon).trimmed()))
            line = line.left(colon) + QStringLiteral(": <redacted>");
    }
    return lines.join(QStringLiteral("\r\n"));
}

namespace {

void logData(const char *format, const QByteArray &data, const QString &speakerName, const QString &address)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, format, qUtf8Printable(speakerName), qUtf8Printable(address),
                 qUtf8Printable(CWRedactedPrintableData(data).split(QStringLiteral("\r\n")).join(u'\n')));
}

} // namespace

int ConnectSocketWithTimeout(const struct sockaddr *address, socklen_t length, double timeout)
{
    // The family field is read below, so the address must be at least long enough to hold it.
    if (!address || length < socklen_t(sizeof(sa_family_t))) {
        errno = EINVAL;
        return -1;
    }
    const int socket = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    if (!setBlocking(socket, false)) {
        // `close` may change errno, so the cause is kept across it.
        const int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    if (::connect(socket, address, length) == 0) {
        setBlocking(socket, true);
        return socket;
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    const double start = au_now();
    for (;;) {
        // The time left is worked out afresh in each round, so a `poll` cut short by a signal does
        // not lengthen the whole wait.
        const double remaining = timeout - (au_now() - start);
        if (remaining <= 0) {
            ::close(socket);
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd fd{socket, POLLOUT, 0};
        if (::poll(&fd, 1, millisecondsFor(remaining)) > 0)
            break;
    }
    // The socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR
    // tells which, and 0 means connected.
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0)
        pending = errno;
    if (pending != 0) {
        ::close(socket);
        errno = pending;
        return -1;
    }
    setBlocking(socket, true);
    return socket;
}

ssize_t swrite(int socket, const void *bytes, size_t length, double timeout)
{
    if (socket == -1)
        return -3;
    if (const int wait = waitFor(socket, POLLOUT, timeout))
        return wait;
    // Never blocks past the wait: a partial write is returned and the caller goes on.
    return ::send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t sread(int socket, void *bytes, size_t length, double timeout)
{
    if (socket == -1)
        return -3;
    if (const int wait = waitFor(socket, POLLIN, timeout))
        return wait;
    // Even after a successful wait there may be nothing to read; MSG_DONTWAIT then gives -1 with
    // EAGAIN instead of blocking.
    return ::recv(socket, bytes, length, MSG_DONTWAIT);
}

QString _cw_printableData(const QByteArray &data)
{
    // Valid UTF-8 is returned whole, whatever its length; the limit applies only to the ISO Latin
    // 1 form, where each byte becomes one character and nothing can fail to decode.
    if (const std::optional<QString> text = stringWithUTF8Data(data))
        return *text;
    QString text;
    if (data.size() > kMaximumPrintedBytes)
        text = QStringLiteral("Too much data to print, showing %1 bytes out of %2\r\n").arg(kMaximumPrintedBytes).arg(data.size());
    return text + QString::fromLatin1(data.left(kMaximumPrintedBytes));
}

void CWDebugLogSendingData(const QByteArray &data, const QString &speakerName, const QString &address)
{
    // Checked before any text is built, so that an inactive channel costs no decoding or
    // redacting.
    if (!FNDebugCenter::sharedCenter().isDebuggerActive(FNNetworkActivityChannel))
        return;
    logData("Network (Sending) to %s [%s]: %s", data, speakerName, address);
}

void CWDebugLogReceivingData(const QByteArray &data, const QString &speakerName, const QString &address)
{
    if (!FNDebugCenter::sharedCenter().isDebuggerActive(FNNetworkActivityChannel))
        return;
    logData("Network (Receiving from %s [%s]): %s", data, speakerName, address);
}
