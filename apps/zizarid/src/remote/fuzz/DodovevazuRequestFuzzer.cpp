// What a remote-control client can send once the handshake is done: one frame's JSON, read by a
// server connection over a socket after a fixed, good handshake whose peer version (with the
// server's flags) the first byte chooses, and also taken as a request of every name. Nothing of
// the application is there (no cabinet, metadata, sources or unit): every handler must answer or
// drop without touching what is missing. What the server writes back is the handshake and then
// frames of dictionaries, each a reply with its id or a notification with its name.

#include "FuzzSupport.h"

#include "foundation/JSONSerialization.h"
#include "remote/CWDodovevazuRemoteServerConnection.h"
#include "vadedeza/HWConnection.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QEvent>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Delegate : CWDodovevazuRemoteServerConnectionDelegate
{
    bool remoteControl = false;
    bool reverseConnect = false;
    bool dodovevazuRemoteServerConnectionAllowRemoteControl(CWDodovevazuRemoteServerConnection &) override { return remoteControl; }
    bool dodovevazuRemoteServerConnectionAllowReverseConnect(CWDodovevazuRemoteServerConnection &) override { return reverseConnect; }
    bool dodovevazuRemoteServerConnectionRemoteControlAvailable(CWDodovevazuRemoteServerConnection &) override { return false; }
    quint16 dodovevazuRemoteServerConnectionGetDACPPort(CWDodovevazuRemoteServerConnection &) override { return 0; }
    bool dodovevazuRemoteServerConnectionPerformRemoteControlRequest(CWDodovevazuRemoteServerConnection &,
                                                                     const QString &) override
    {
        return false;
    }
};

/// Everything the server writes: the loop runs until two passes in a row bring nothing (each
/// queued piece goes out when the socket says it can take it).
QByteArray drain(int fd)
{
    QByteArray written;
    char chunk[1 << 16];
    for (int quiet = 0; quiet < 2;) {
        QCoreApplication::processEvents();
        const qsizetype before = written.size();
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            written.append(chunk, n);
        quiet = written.size() == before ? quiet + 1 : 0;
    }
    return written;
}

/// The server's side of the conversation: its two introduction lines and "OK", then frames whose
/// JSON is a dictionary that replies to a string id or names a notification. A frame cut off at the
/// end (the server may not have written it all yet) is not judged. Answers the ids replied to.
QStringList checkWritten(QByteArray written)
{
    QStringList replied;
    for (int line = 0; line < 3 && written.contains('\n'); ++line)
        written.remove(0, written.indexOf('\n') + 1);
    while (!written.isEmpty()) {
        const qsizetype separator = written.indexOf(';');
        if (separator < 0)
            return replied;
        bool ok = false;
        const qint64 length = written.left(separator).toLongLong(&ok);
        FUZZ_CHECK(ok && length > 0);
        if (written.size() < separator + 1 + length)
            return replied;
        const QVariant message = JSONSerialization::JSONObjectWithData(written.mid(separator + 1, length));
        FUZZ_CHECK(message.typeId() == QMetaType::QVariantMap);
        const QVariantMap map = message.toMap();
        FUZZ_CHECK(map.value(QStringLiteral("replyID")).typeId() == QMetaType::QString ||
                   map.value(QStringLiteral("request")).typeId() == QMetaType::QString);
        if (map.contains(QStringLiteral("replyID")))
            replied << map.value(QStringLiteral("replyID")).toString();
        written.remove(0, separator + 1 + length);
    }
    return replied;
}

/// Whether the server owes this message a reply: a named request with a non-empty id whose data,
/// if any, is a dictionary.
bool wantsReply(const QVariant &message)
{
    const QVariantMap map = message.toMap();
    const QVariant name = map.value(QStringLiteral("request"));
    const QVariant requestID = map.value(QStringLiteral("requestID"));
    const bool dataFits = !map.contains(QStringLiteral("data")) || map.value(QStringLiteral("data")).typeId() == QMetaType::QVariantMap;
    return message.typeId() == QMetaType::QVariantMap && name.typeId() == QMetaType::QString &&
        requestID.typeId() == QMetaType::QString && !requestID.toString().isEmpty() && dataFits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each input may log (a refused message, a reply to an empty id): millions of them would only
    // fill standard error and the system log.
    FNSetErrorLogEnabled(false);
    fuzz::Input input(data, size);
    const quint8 flags = input.byte();
    const QByteArray body = input.rest();
    Delegate delegate;
    delegate.remoteControl = flags & 1;
    delegate.reverseConnect = flags & 2;
    static const qint64 versions[][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {1, 5}, {3, 1}, {1, 2147483646}};
    const auto &version = versions[(flags >> 2) & 7];
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        const auto connection = std::make_shared<CWDodovevazuRemoteServerConnection>(
            QByteArray(reinterpret_cast<const char *>(data), qsizetype(std::min<size_t>(size, 28))), nullptr, nullptr,
            &delegate);
        const auto stream = HWServerConnection::create(fds[0]);
        FUZZ_CHECK(!connection->openConnection(stream));
        connection->connectionWriteStreamEventOpenCompleted(stream.get());
        const QByteArray handshake = CWRProtocolLine +
            QStringLiteral("majorversion=%1,minorversion=%2\nOK\n").arg(version[0]).arg(version[1]).toLatin1();
        connection->connectionReadStreamEventHasBytesAvailable(stream.get(), handshake.constData(), handshake.size());
        FUZZ_CHECK(connection->isConnected() && connection->isInMessagingMode());

        const QByteArray frame = QByteArray::number(body.size()) + ';' + body;
        connection->connectionReadStreamEventHasBytesAvailable(stream.get(), frame.constData(), frame.size());
        // And as a request of every name, with the same data, while the connection is still open.
        const QVariant message = JSONSerialization::JSONObjectWithData(body);
        if ((flags & 0x20) && message.typeId() == QMetaType::QVariantMap && !connection->isInvalidated()) {
            for (const QString name : {"authenticate", "connectToSpeaker", "canConnectToSpeaker", "disconnectSpeaker",
                                       "getSourceMetadata", "getDACPPort", "remoteCommand", "getRemoteCommandCapabilities",
                                       "getSourceList", "selectSource", "subscribe", "setSpeakerVolume"})
                connection->didReceiveRequest(name, message.toMap(), QStringLiteral("1"));
        }
        connection->notifyMetadataChanged();
        connection->setAllowReverseConnect(true);
        const QStringList replied = checkWritten(drain(fds[1]));
        // Every request is answered at once here: nothing it asks about is there to wait for.
        if (wantsReply(message))
            FUZZ_CHECK(replied.contains(message.toMap().value(QStringLiteral("requestID")).toString()));
        connection->close();
        FUZZ_CHECK(connection->isInvalidated());
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
