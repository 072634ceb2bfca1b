/*
 * Builds the JSON requests sent to the receiver application and turns its replies into values or
 * errors. Format queries and CONNECT both go through one request helper, which adds a request id,
 * pairs the reply with it and checks the reply's type before the caller's block sees it. An
 * invalid QVariant means failure all the way up, with the reason in the caller's error. Scheduling
 * adds a lasting filter for log messages beside the filters of single requests, and cancelling
 * removes it.
 */
#include "Cast/CXCastvaleMessageBus.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvale.h"
#include "Cast/CXDeviceChannel.h"
#include "Cast/CXKeyPath.h"
#include "Cast/CXLog.h"
#include "foundation/UserDefaults.h"

#include <QVariant>

#include <cstdlib>

std::shared_ptr<CXCastvaleMessageBus> CXCastvaleMessageBus::init()
{
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<CXCastvaleMessageBus>(new CXCastvaleMessageBus);
}

CXCastvaleMessageBus::CXCastvaleMessageBus()
{
    setNamespaces({CXCastvale_Namespace});
}

QString CXCastvaleMessageBus::appID()
{
    const QVariant preference = UserDefaults::standardUserDefaults().objectForKey(CXCastvale_AppIDOverrideKey);
    // The type is checked as well as the content: a default stored as a number is passed over, not
    // converted, and the environment is tried next.
    if (preference.typeId() == QMetaType::QString && !preference.toString().isEmpty())
        return preference.toString();
    const QString environment = qEnvironmentVariable("CXCastvale_AppID_Override");
    if (!environment.isEmpty())
        return environment;
    return CXCastvale_AppID;
}

void CXCastvaleMessageBus::schedule(const std::shared_ptr<CXDeviceChannel> &channel)
{
    CXMessageBus::schedule(channel);
    _logger = CXCastMessageFilter::init();
    // Log messages keep coming for the whole session, so the filter must outlive its first match.
    _logger->setOneShot(false);
    _logger->setFilter([](CXCastMessageFilter &, const CXCastMessage &message) -> QVariant {
        const QVariantMap payload = message.payloadJSON();
        if (payload.value(QStringLiteral("type")).toString() != QLatin1String("LOG"))
            return {};
        const QVariant text = payload.value(QStringLiteral("message"));
        if (!text.isValid())
            return {};
        CXLogf("\033[32m--> %s\033[0m\n", qUtf8Printable(text.toString().left(1024)));
        return true;
    });
    _filters.insert(_filters.begin(), _logger);
}

void CXCastvaleMessageBus::cancel(const std::optional<Error> &error)
{
    // Taken out first, so the logger is no longer in the list when the base class handles the
    // error.
    std::erase(_filters, _logger);
    _logger.reset();
    CXMessageBus::cancel(error);
}

QVariant CXCastvaleMessageBus::request(const QVariantMap &payload, const CXCastMessageFilter::Block &block,
                                       std::optional<Error> *error)
{
    const QString type = payload.value(QStringLiteral("type")).toString();
    const std::shared_ptr<CXDeviceChannel> channel = this->channel();
    if (!channel) {
        if (error)
            *error = CXCastError::connectionError(QStringLiteral("%1 (not connected)").arg(type));
        return {};
    }
    QVariantMap body = payload;
    // Set on a copy of the payload, replacing any "requestId" the caller put there; the filter
    // below reads it back from the message to recognise the reply.
    body.insert(QStringLiteral("requestId"), qint64(channel->getRequestID()));
    auto message = std::make_shared<CXCastMessage>();
    message->setSourceID(sourceID());
    message->setDestinationID(destinationID());
    message->setNamespaceProtocol(CXCastvale_Namespace);
    message->setPayloadJSON(body);
    const std::shared_ptr<CXCastMessageFilter> filter = CXCastMessageFilter::initWithRequest(message);
    filter->setFilter([block, type](CXCastMessageFilter &self, const CXCastMessage &reply) -> QVariant {
        const QVariantMap answer = reply.payloadJSON();
        if (!CXCastMessageFilter::sameRequestID(ks_objectForKeyPath(answer, QStringLiteral("requestId"), QString()),
                                                ks_objectForKeyPath(self.request()->payloadJSON(), QStringLiteral("requestId"))))
            return {};
        // The id matches but the answer is of another kind: a GET_SUPPORTED_FORMATS request
        // accepts only that same text as "responseType", otherwise the filter gets a protocol
        // error and the block is not run.
        if (ks_objectForKeyPath(answer, QStringLiteral("responseType")).toString() != type) {
            self.setError(CXCastError::protocolError(QStringLiteral("%1 (invalid response type)").arg(type)));
            return {};
        }
        return block(self, reply);
    });
    return sendRequest(*message, filter, type, requestTimeout, error);
}

std::optional<QVariantList> CXCastvaleMessageBus::getSupportedFormats(bool *displaySupported, std::optional<Error> *error)
{
    const QVariant reply = request({{QStringLiteral("type"), QStringLiteral("GET_SUPPORTED_FORMATS")}},
                                   [](CXCastMessageFilter &, const CXCastMessage &message) -> QVariant {
                                       return message.payloadJSON();
                                   },
                                   error);
    // No reply gives nullopt and leaves displaySupported untouched; a reply without a list of
    // formats gives an empty list, so callers can tell the two apart.
    if (!reply.isValid())
        return std::nullopt;
    const QVariantMap answer = reply.toMap();
    const QVariant display = answer.value(QStringLiteral("displaySupported"));
    // Only a real boolean counts: a "displaySupported" of 0 or "false" as text still gives true.
    if (displaySupported)
        *displaySupported = display.typeId() == QMetaType::Bool ? display.toBool() : true;
    const QVariant formats = answer.value(QStringLiteral("formats"));
    return formats.typeId() == QMetaType::QVariantList ? formats.toList() : QVariantList();
}

// The comparison is exact and case-sensitive, so "device busy" becomes a connection error.
Error CXCastvaleMessageBus::connectError(const QString &text)
{
    if (text == QLatin1String("Device Busy"))
        return CXCastError::deviceBusyError(text);
    if (text == QLatin1String("Format Not Supported"))
        return CXCastError::formatError(text);
    return CXCastError::connectionError(text);
}

bool CXCastvaleMessageBus::connectWithFormat(const QVariantMap &format, const QString &url, const QVariantMap &attrs,
                                             std::optional<Error> *error)
{
    // The extra keys go in first, so an attribute named "type", "format" or "url" cannot replace
    // the real one.
    QVariantMap payload = attrs;
    payload.insert(QStringLiteral("type"), QStringLiteral("CONNECT"));
    payload.insert(QStringLiteral("format"), format);
    payload.insert(QStringLiteral("url"), url);
    const QVariant reply = request(payload,
                                   [](CXCastMessageFilter &, const CXCastMessage &message) -> QVariant {
                                       return message.payloadJSON();
                                   },
                                   error);
    if (!reply.isValid())
        return false;
    const QVariant refusal = reply.toMap().value(QStringLiteral("error"));
    // The absence of "error" is what means acceptance; an "error" with empty text is still a
    // refusal.
    if (!refusal.isValid())
        return true;
    if (error)
        *error = connectError(refusal.toString());
    return false;
}
