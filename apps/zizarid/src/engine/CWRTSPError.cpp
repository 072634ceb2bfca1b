/*
 * Builds the Error values for failed RTSP exchanges and reads the HTTP status back out of one. The
 * public factories differ in code, title and sometimes an extra entry. They all end in make, which
 * starts from the displayable texts of the request or response concerned, lays the extra entries
 * over them and hands the result to errorWithDomain. Nothing is kept between calls.
 */
#include "engine/CWRTSPError.h"

#include "engine/CWRTSPRequest.h"
#include "engine/CWRTSPResponse.h"
#include "virirez/FNError.h"

int httpStatusOf(const Error &error)
{
    const QVariant status = error.userInfo().value(CWHTTPStatusCodeKey);
    // Validity is tested first because toInt would turn a missing entry into 0, which a caller
    // could take for a status.
    return status.isValid() ? status.toInt() : -1;
}

QVariantMap CWRTSPError::_errorUserInfoForRequestOrResponse(CWRTSPErrorSubject handling)
{
    QVariantMap info;
    const auto put = [&info](const QString &key, const QString &text) {
        // Only a null text is left out; an empty one that is not null still gets its entry.
        if (!text.isNull())
            info.insert(key, text);
    };
    // The subject holds at most one of the two pointers, and with neither the map stays empty.
    if (const CWRTSPRequest *request = handling.request()) {
        put(CWRTSPRequestKey, request->asDisplayableDescription());
    } else if (const CWRTSPResponse *response = handling.response()) {
        // A response that knows its request contributes both texts, so the error shows the whole
        // exchange.
        if (response->originalRequest())
            put(CWRTSPRequestKey, response->originalRequest()->asDisplayableDescription());
        put(CWRTSPResponseKey, response->asDisplayableDescription());
    }
    return info;
}

Error CWRTSPError::make(qint64 code, const QString &title, const QString &message, CWRTSPErrorSubject handling,
                        QVariantMap extra)
{
    QVariantMap info = _errorUserInfoForRequestOrResponse(handling);
    // The extra entries go in last, so one with the same key replaces the text taken from the
    // subject.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        info.insert(it.key(), it.value());
    // The message is passed as the argument of a fixed format, so a percent sign inside it is not
    // read as a placeholder.
    return errorWithDomain(CWZizaridErrorDomain, code, info, title, QStringLiteral("%@"), message);
}

Error CWRTSPError::internalError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-1200, QStringLiteral("RTSP Internal Error"), message, handling);
}

Error CWRTSPError::connectionError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-1300, QStringLiteral("RTSP Connection Error"), message, handling);
}

Error CWRTSPError::protocolError(const QString &message, CWRTSPErrorSubject handling)
{
    return protocolError(message, handling, -1);
}

Error CWRTSPError::protocolError(const QString &message, CWRTSPErrorSubject handling, int httpStatus)
{
    // The status entry is written even when it is -1, so httpStatusOf gives -1 both here and for
    // errors that have no such entry.
    return make(-1500, QStringLiteral("RTSP Protocol Error"), message, handling, {{CWHTTPStatusCodeKey, httpStatus}});
}

Error CWRTSPError::authorizationError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(CWRTSPAuthorizationErrorCode, QStringLiteral("RTSP Authorization Error"), message, handling);
}

Error CWRTSPError::incorrectPasscodeError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(CWRTSPIncorrectPasscodeErrorCode, QStringLiteral("Incorrect Passcode"), message, handling);
}

Error CWRTSPError::pairingNotVerifiedError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-1403, QStringLiteral("Pairing Not Verified"), message, handling);
}

Error CWRTSPError::alreadyInUseError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-1453, QStringLiteral("Remote Speaker Already In Use"), message, handling);
}

Error CWRTSPError::forbiddenError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-2500, QStringLiteral("RTSP Forbidden Error"), message, handling);
}

Error CWRTSPError::badDeviceOSError(const QString &message, CWRTSPErrorSubject handling)
{
    return make(-2900, QStringLiteral("Incompatible Device OS"), message, handling);
}

Error CWRTSPError::homeKitAccessError(CWRTSPErrorSubject handling)
{
    return make(-1400, QStringLiteral("HomePod Speaker Access Not Allowed"),
                QStringLiteral("The Speaker Access level defined by HomeKit must be set to \"Everyone\" or \"Anyone On the Same "
                               "Network\".\n\nPlease adjust this in Home.app to enable your Mac to connect."),
                handling, {{FNErrorSupressesDetailsDisplay, true}});
}
