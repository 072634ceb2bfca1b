// The DACP connection to the sender of the session being received.

#include "dacp/SVSDACPConnectionDelegate.h"

#include "dnssd/NetService.h"
#include "foundation/Assert.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"

#include <QTimer>

// Keeps one HTTP link to a sender's remote-control service and puts a deadline on its answers.
// openConnection turns the stored socket address and the service's port into a client connection,
// and commandURL builds request URLs from the same two values. sendData starts the reply timer and
// didReceiveMessage stops it; a timeout or an answer that is not 2xx closes the connection.
SVSDACPConnectionDelegate::SVSDACPConnectionDelegate(std::shared_ptr<NetService> service, const QString &dacpID,
                                                     const QByteArray &address)
    : _dacpID(dacpID), _service(std::move(service)), mAddress(address)
{
    FN_ASSERT(_service != nullptr, "service != nil");
    FN_ASSERT(!dacpID.isNull(), "dacpID != nil");
    mReplyTimer = std::make_unique<QTimer>();
    mReplyTimer->setSingleShot(true);
    mReplyTimer->setInterval(int(kReplyTimeout * 1000));
    // No answer in time: the sender is gone or deaf; closing tells the manager.
    QObject::connect(mReplyTimer.get(), &QTimer::timeout, [this] { closeConnectionWithError(std::nullopt); });
}

SVSDACPConnectionDelegate::~SVSDACPConnectionDelegate() = default;

void SVSDACPConnectionDelegate::setActiveRemoteID(const QString &activeRemoteID)
{
    FN_ASSERT(!activeRemoteID.isNull(), "activeRemoteID != nil");
    _activeRemoteID = activeRemoteID;
}

void SVSDACPConnectionDelegate::setHumanReadablePeerName(const QString &name)
{
    FN_ASSERT(!name.isNull(), "name != nil");
    _humanReadablePeerName = name;
}

void SVSDACPConnectionDelegate::setSenderName(const QString &name)
{
    // Only a null string is ignored; an empty but non-null name still replaces the stored one.
    if (!name.isNull())
        _senderName = name;
}

void SVSDACPConnectionDelegate::setReplyTimeout(double seconds)
{
    mReplyTimer->setInterval(int(seconds * 1000));
}

ErrorOr SVSDACPConnectionDelegate::openConnection()
{
    const QString host = FNStringForIPAddress(mAddress);
    const int port = _service->port();
    // The range is checked before the cast to quint16, which would turn 65536 into 0.
    if (host.isEmpty() || port <= 0 || port > 65535)
        return Error(QStringLiteral("SVSDACPErrorDomain"), 1,
                     {{NSLocalizedDescriptionKey, QStringLiteral("The DACP service has no usable address.")}});
    return HWHTTPConnectionDelegate::openConnection(HWClientConnection::create(host, quint16(port)));
}

QUrl SVSDACPConnectionDelegate::commandURL(const QString &command) const
{
    QUrl url;
    const QString host = FNStringForIPAddress(mAddress);
    if (host.isEmpty())
        return url;
    url.setScheme(QStringLiteral("http"));
    // A link-local scope names our interface, not a part of the URL.
    url.setHost(host.section(QLatin1Char('%'), 0, 0));
    url.setPort(_service->port());
    // Percent-encoding keeps the command one path segment: "a/b" becomes "a%2Fb". StrictMode takes
    // the text as already encoded, whereas the default mode would encode the percent sign again.
    url.setPath(QStringLiteral("/ctrl-int/1/") + QString::fromLatin1(QUrl::toPercentEncoding(command)),
                QUrl::StrictMode);
    return url;
}

void SVSDACPConnectionDelegate::sendData(const QByteArray &data)
{
    // Starting a running timer restarts it, so the time counts from the latest send.
    mReplyTimer->start();
    HWHTTPConnectionDelegate::sendData(data);
}

bool SVSDACPConnectionDelegate::didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message)
{
    mReplyTimer->stop();
    // A request from the peer counts as status 0 and so ends in the same close as a 404; a 204
    // passes.
    const qint64 status = message->isRequest() ? 0 : message->responseStatusCode();
    if (status >= 200 && status <= 299)
        return true;
    FNLogError(QStringLiteral("Unexpected DACP message: %1").arg(message->description()));
    closeConnectionWithError(std::nullopt);
    return false;
}
