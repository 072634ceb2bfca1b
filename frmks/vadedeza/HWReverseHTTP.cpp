// Reverse HTTP: the upgrade request and the check of the peer's answer.
#include "vadedeza/HWReverseHTTP.h"

#include "foundation/Assert.h"
#include "virirez/FNLogError.h"

// Sends the upgrade request as soon as the write stream is open, without touching `m_status` on
// success. The status moves to RequestWritten when the write is reported, and to Upgraded or
// Failed when `didReceiveMessage` judges the answer.
void HWReverseHTTP::connectionWriteStreamEventOpenCompleted(KS_HWConnection *connection)
{
    HWHTTPConnectionDelegate::connectionWriteStreamEventOpenCompleted(connection);
    const std::shared_ptr<HWHTTPMessage> request =
        HWHTTPMessage::initRequestWithMethod(HWHTTPMessagePOSTRequest, QUrl(QStringLiteral("/reverse")));
    // The POST has no body; an explicit length of 0 tells the peer not to wait for one.
    request->setContentLength(QStringLiteral("0"));
    request->setHeaderFieldName(QStringLiteral("Upgrade"), QStringLiteral("PTTH/1.0"));
    request->setHeaderFieldName(QStringLiteral("Connection"), QStringLiteral("Upgrade"));
    // The result holds a value only on failure, so an empty one means the message was accepted for
    // sending.
    if (const ErrorOr error = sendHTTPMessage(request)) {
        // Set before the close is requested, so whatever the connection reports from here on finds
        // the final state.
        m_status = HWHTTPReverseHTTPStatusFailed;
        FNLogError(QStringLiteral("%1 Error sending HTTP /reverse request: %2 %3")
                       .arg(QLatin1String(__func__), error->debugDescription(), request->description()));
        connection->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
    }
}

// The first reported write is taken to be the request, without comparing `uuid`. Later reports
// change nothing: an answer written after the upgrade must not take the status from 2 back to 1.
void HWReverseHTTP::connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid)
{
    HWHTTPConnectionDelegate::connectionWriteStreamDidWriteDataWithUUID(connection, uuid);
    switch (m_status) {
    case HWHTTPReverseHTTPStatusInitial:
        m_status = HWHTTPReverseHTTPStatusRequestWritten;
        return;
    case HWHTTPReverseHTTPStatusRequestWritten:
    case HWHTTPReverseHTTPStatusUpgraded:
    case HWHTTPReverseHTTPStatusFailed:
        return;
    }
    FN_ASSERT(false, qPrintable(QStringLiteral("Unknown HWHTTPReverseHTTPStatus: %1").arg(m_status)));
}

bool HWReverseHTTP::didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message)
{
    HW_DEBUG("%s %s", __func__, qPrintable(message->description()));
    switch (m_status) {
    // Once the outcome is settled, messages are not examined here again.
    case HWHTTPReverseHTTPStatusUpgraded:
    case HWHTTPReverseHTTPStatusFailed:
        return true;
    case HWHTTPReverseHTTPStatusRequestWritten: {
        // A request leaves the status alone, so the response that follows can still complete the
        // upgrade.
        if (message->isRequest()) {
            HW_DEBUG("%s Unexpected request: %s", __func__, qPrintable(message->description()));
            return true;
        }
        const std::optional<QString> upgrade = message->headerFieldValueForFieldName(QStringLiteral("Upgrade"));
        const std::optional<QString> connectionValue = message->headerFieldValueForFieldName(QStringLiteral("Connection"));
        // All three conditions must hold: a 200 carrying both fields is refused, and so is a 101
        // without Upgrade, since an empty optional equals no string. The Upgrade value must match
        // in case, the Connection value need not.
        if (message->responseStatusCode() == 101 && upgrade == QStringLiteral("PTTH/1.0") && connectionValue
            && connectionValue->compare(QLatin1String("Upgrade"), Qt::CaseInsensitive) == 0) {
            // The status changes before the notification goes out, so an observer that asks
            // `status()` already sees Upgraded.
            m_status = HWHTTPReverseHTTPStatusUpgraded;
            NotificationCenter::defaultCenter().postNotification(HWReverseHTTPDidUpgradeConnectionNotification, this);
            return true;
        }
        HW_DEBUG("%s Reverse request received response status code %lli: %s", __func__,
                 static_cast<long long>(message->responseStatusCode()), qPrintable(message->description()));
        m_status = HWHTTPReverseHTTPStatusFailed;
        connection()->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
        return false;
    }
    case HWHTTPReverseHTTPStatusInitial:
        HW_DEBUG("%s Unexpected initial message: %s", __func__, qPrintable(message->description()));
        return true;
    }
    FN_ASSERT(false, qPrintable(QStringLiteral("Unknown HWHTTPReverseHTTPStatus: %1").arg(m_status)));
    return false;
}
