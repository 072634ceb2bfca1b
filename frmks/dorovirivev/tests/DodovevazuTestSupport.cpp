/*
 * Gives the connection tests their two recording peers and the byte helpers that play the other
 * end of the wire. The endpoint and the delegate log what reaches them in arrival order and can
 * echo requests, so a test checks the log instead of installing its own callbacks. The send and
 * receive helpers work in non-blocking passes under testenv::waitUntil, because the connection
 * under test has to make progress while the test writes or reads. Frames and introductions are
 * built here as well, for both sending and comparing.
 */
#include "DodovevazuTestSupport.h"

#include "TestEnv.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/JSONSerialization.h"
#include "foundation/NotificationCenter.h"

#include <cerrno>
#include <sys/socket.h>

namespace dodovevazu_test {

CWREndpoint::CWREndpoint()
{
    // Both observers are limited to notifications sent by this endpoint, so several endpoints in
    // one test don't see each other's errors. The lambdas capture this, which is why the
    // destructor has to remove them.
    m_observation = NotificationCenter::defaultCenter().addObserver(
        HWConnectionDelegateErrorNotification, this, [this](const Notification &notification) {
            error = notification.userInfo.value(HWConnectionDelegateErrorUserInfoKey).value<Error>();
        });
    m_closeObservation = NotificationCenter::defaultCenter().addObserver(
        HWConnectionDelegateDidCloseNotification, this, [this](const Notification &) { closed = true; });
}

CWREndpoint::~CWREndpoint()
{
    NotificationCenter::defaultCenter().removeObserver(m_observation);
    NotificationCenter::defaultCenter().removeObserver(m_closeObservation);
}

void CWREndpoint::readyToSendCWRMessages()
{
    events << "ready";
}

void CWREndpoint::didReceiveCWRMessage(const QVariantMap &message)
{
    events << "message";
    // Recorded before the reply check, so replies and requests without an id are kept too.
    messages.append(message);
    if (!answersRequests || !message.contains(SVDodovevazuRequestID))
        return;
    const QString id = message.value(SVDodovevazuRequestID).toString();
    if (message.value(SVDodovevazuRequestName) == kEchoRequest) {
        QVariantMap reply{{SVDodovevazuReplyID, id}};
        // Data is echoed only if the key was there: a request without data gets a reply without
        // the key, not one with a null value.
        if (message.contains(SVDodovevazuData))
            reply.insert(SVDodovevazuData, message.value(SVDodovevazuData));
        sendCWRMessage(reply);
    } else {
        sendCWRMessage({{SVDodovevazuReplyID, id}, {SVDodovevazuErrorCode, 404}});
    }
}

void SVRecorder::dodovevazuRemoteConnectionDidFailConnectionWithError(SVDodovevazuRemoteConnection *, const Error &e)
{
    events << QStringLiteral("failed %1").arg(e.code());
    failures.push_back(e);
}

void SVRecorder::dodovevazuRemoteConnectionDidDisconnectWithError(SVDodovevazuRemoteConnection *, const Error &e)
{
    events << QStringLiteral("disconnected %1").arg(e.code());
    disconnects.push_back(e);
}

bool SVRecorder::dodovevazuRemoteConnectionShouldSendRequest(SVDodovevazuRemoteConnection *, const QString &request,
                                                             const QVariant &)
{
    return !held.contains(request);
}

bool SVRecorder::dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *, const QString &request)
{
    return request == kEchoRequest;
}

void SVRecorder::dodovevazuRemoteConnectionDidReceiveRequest(SVDodovevazuRemoteConnection *connection,
                                                             const QString &request, const QVariant &data,
                                                             const std::optional<QString> &replyID)
{
    // A request without an id is logged with a dash, as in "request echo -".
    events << QStringLiteral("request %1 %2").arg(request, replyID.value_or(QStringLiteral("-")));
    requestData.append(data);
    connection->sendReplyForID(replyID, data);
}

bool sendWhileServing(int fd, const QByteArray &bytes, std::chrono::milliseconds timeout)
{
    qsizetype sent = 0;
    bool failed = false;
    testenv::waitUntil([&] {
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += n;
                continue;
            }
            // A full socket buffer ends this pass only; sent keeps its place, and the next pass
            // goes on from there.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return false;
            failed = true;
            return true;
        }
        return true;
    }, timeout);
    return !failed && sent == bytes.size();
}

QByteArray receiveWhileServing(int fd, const std::function<bool(const QByteArray &)> &done,
                               std::chrono::milliseconds timeout, bool *ended)
{
    QByteArray received;
    bool end = false;
    testenv::waitUntil([&] {
        for (;;) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, n);
                continue;
            }
            if (n == 0)
                end = true;
            break;
        }
        // Checked once the socket is drained, so the result may hold more than done asked for. End
        // of stream or a time-out returns whatever came.
        return end || done(received);
    }, timeout);
    if (ended)
        *ended = end;
    return received;
}

QByteArray frame(const QByteArray &body)
{
    // The length counts bytes, not characters: a body of {} becomes "2;{}".
    return QByteArray::number(body.size()) + ';' + body;
}

QByteArray frame(const QVariantMap &message)
{
    return frame(JSONSerialization::dataWithJSONObject(message));
}

QByteArray introduction(qint64 major, qint64 minor)
{
    // CWRProtocolLine brings its own line end, so only the version line is ended here.
    return CWRProtocolLine + QByteArrayLiteral("majorversion=") + QByteArray::number(major) + QByteArrayLiteral(",minorversion=")
        + QByteArray::number(minor) + '\n';
}

} // namespace dodovevazu_test
