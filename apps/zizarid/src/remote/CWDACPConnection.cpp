// One receiver's DACP connection: its requests answered, its commands announced.
#include "remote/CWDACPConnection.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Timer.h"
#include "virirez/FNLogError.h"

#include <QUrl>

namespace {

// Turns a receiver's GET requests into notifications and keeps its connection alive only while
// bytes arrive. A message is first sorted into refuse, answer or post without side effects; the
// outcome then decides whether the connection closes, gets a bare 204, or has its command posted
// before that 204 is sent. Alongside this runs one idle timer, started by a successful open,
// replaced whenever bytes come in and cancelled on destruction.
const QString kControlPathPrefix = QStringLiteral("/ctrl-int/");

} // namespace

CWDACPConnection::CWDACPConnection(double idleTimeout) : m_idleTimeout(idleTimeout)
{
}

CWDACPConnection::~CWDACPConnection()
{
    stopIdleTimer();
}

QString CWDACPConnection::lastPathComponent(const QString &path)
{
    if (path.isEmpty())
        return {};
    // `end` is one past the last character that counts. For "/ctrl-int/1/pause/" it drops from 18
    // to 17, the last slash before it is at 11, and the 5 characters from 12 give "pause".
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    if (end == 1 && path.at(0) == QLatin1Char('/'))
        return QStringLiteral("/");
    // Without a slash this is -1, so the whole remaining text is returned.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

CWDACPControlRequest CWDACPConnection::controlRequestFromMessage(const HWHTTPMessage &message)
{
    CWDACPControlRequest request;
    if (!message.isRequest() || message.requestMethod() != HWHTTPMessageGETRequest)
        return request;
    const std::optional<QString> activeRemote = message.headerFieldValueForFieldName(SVCommonHeaderFieldActiveRemote);
    if (!activeRemote)
        return request;
    // The header alone earns an answer: returns above this line leave the default Refuse, while
    // those below yield Answer with an empty `userInfo`.
    request.disposition = CWDACPControlRequest::Answer;
    const QUrl url = message.requestURL();
    if (!url.isValid())
        return request;
    // Decoding comes before the split, so an escaped slash (%2F) separates components like a
    // literal one.
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || !path.startsWith(kControlPathPrefix))
        return request;
    const QString command = lastPathComponent(path);
    if (command.isEmpty() || command == QLatin1String("/"))
        return request;
    request.disposition = CWDACPControlRequest::Post;
    request.userInfo.insert(CWDACPActiveRemoteIDKey, *activeRemote);
    request.userInfo.insert(CWDACPControlRequestKey, command);
    // The query stays percent-encoded, so an escaped "&" or "=" inside a value can still be told
    // from a separator. A bare "?" gives an empty value rather than no key.
    if (url.hasQuery())
        request.userInfo.insert(CWDACPControlRequestValueKey, url.query(QUrl::FullyEncoded));
    return request;
}

bool CWDACPConnection::didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message)
{
    if (!message->isRequest() || message->requestMethod() != HWHTTPMessageGETRequest || !parseRequestForRemoteID(*message)) {
        closeConnectionWithError(std::nullopt);
        return false;
    }
    respondToClient();
    return true;
}

bool CWDACPConnection::parseRequestForRemoteID(const HWHTTPMessage &message)
{
    const CWDACPControlRequest request = controlRequestFromMessage(message);
    if (request.disposition == CWDACPControlRequest::Refuse)
        return false;
    if (request.disposition == CWDACPControlRequest::Post)
        NotificationCenter::defaultCenter().postNotification(CWDACPDidReceiveControlRequestNotification, this,
                                                             request.userInfo);
    return true;
}

void CWDACPConnection::respondToClient()
{
    const std::shared_ptr<HWHTTPMessage> response = HWHTTPMessage::initResponseWithStatusCode(204);
    response->setHeaderFieldName(QStringLiteral("DAAP-Server"), QStringLiteral("iTunes/7.6.2 (Mac OS X)"));
    response->setContentType(QStringLiteral("application-x-dmap-tagged"));
    response->setContentLength(QStringLiteral("0"));
    // A failed send is only logged; the caller still reports the request as handled.
    if (const ErrorOr error = sendHTTPMessage(response))
        FNLogError(QStringLiteral("%1 Error sending DACP response: %2").arg(QLatin1String(__func__), error->debugDescription()));
}

ErrorOr CWDACPConnection::openConnection(std::shared_ptr<KS_HWConnection> connection)
{
    ErrorOr error = HWHTTPConnectionDelegate::openConnection(std::move(connection));
    if (!error)
        restartIdleTimer();
    return error;
}

void CWDACPConnection::connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                                  qint64 length)
{
    // Any bytes restart the countdown, even if they do not complete a request.
    restartIdleTimer();
    HWHTTPConnectionDelegate::connectionReadStreamEventHasBytesAvailable(connection, bytes, length);
}

void CWDACPConnection::restartIdleTimer()
{
    // The old timer goes first, so at most one is pending, and a timeout of zero or less leaves
    // none.
    stopIdleTimer();
    if (m_idleTimeout <= 0)
        return;
    // The connection owns the timer, so a strong capture would form a cycle. The connection must
    // itself be held by a `shared_ptr`, or this pointer is empty and the timer closes nothing.
    const std::weak_ptr<CWDACPConnection> weak = weak_from_this();
    m_idleTimer = Timer::scheduledTimer(m_idleTimeout, false, [weak](Timer &) {
        // A receiver that went away without closing must not hold a client place for ever.
        if (const auto strong = weak.lock())
            strong->closeConnectionWithError(std::nullopt);
    });
}

// Does nothing without a timer, so it can be called in any state.
void CWDACPConnection::stopIdleTimer()
{
    if (m_idleTimer) {
        m_idleTimer->invalidate();
        m_idleTimer.reset();
    }
}
