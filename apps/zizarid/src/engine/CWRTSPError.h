#pragma once
/// The RTSP errors that the session and the remote speaker report to the user. Each lies in
/// "CWZizaridErrorDomain" and carries a title, the caller's message as description, and the
/// displayable texts of the request and response it is about.

#include "foundation/Error.h"

#include <QString>
#include <QVariantMap>

#include <cstddef>

class CWRTSPRequest;
class CWRTSPResponse;

inline const QString CWZizaridErrorDomain = QStringLiteral("CWZizaridErrorDomain");
/// Codes of "CWZizaridErrorDomain" that callers tell apart: a password the receiver wants or
/// refused, and a passcode, password or pairing proof it refused while pairing.
inline constexpr qint64 CWRTSPAuthorizationErrorCode = -1401;
inline constexpr qint64 CWRTSPIncorrectPasscodeErrorCode = -1402;
/// Protocol errors: the HTTP status as a number, -1 when none was given.
inline const QString CWHTTPStatusCodeKey = QStringLiteral("CWHTTPStatusCodeKey");
inline const QString CWRTSPRequestKey = QStringLiteral("CWRTSPRequest");
inline const QString CWRTSPResponseKey = QStringLiteral("CWRTSPResponse");

/// The HTTP status an error carries under CWHTTPStatusCodeKey; -1 when it carries none.
int httpStatusOf(const Error &error);

/// What an error is about: a request, a response, or nothing.
class CWRTSPErrorSubject
{
public:
    CWRTSPErrorSubject(std::nullptr_t = nullptr) {}
    CWRTSPErrorSubject(const CWRTSPRequest &request) : m_request(&request) {}
    CWRTSPErrorSubject(const CWRTSPResponse &response) : m_response(&response) {}
    const CWRTSPRequest *request() const { return m_request; }
    const CWRTSPResponse *response() const { return m_response; }

private:
    const CWRTSPRequest *m_request = nullptr;
    const CWRTSPResponse *m_response = nullptr;
};

class CWRTSPError
{
public:
    CWRTSPError() = delete;

    static Error internalError(const QString &message, CWRTSPErrorSubject handling = nullptr);       // -1200
    static Error connectionError(const QString &message, CWRTSPErrorSubject handling = nullptr);     // -1300
    static Error protocolError(const QString &message, CWRTSPErrorSubject handling = nullptr);       // -1500, status -1
    static Error protocolError(const QString &message, CWRTSPErrorSubject handling, int httpStatus); // -1500
    static Error authorizationError(const QString &message, CWRTSPErrorSubject handling = nullptr);  // -1401
    /// A passcode or password the receiver refused, or a pairing proof that did not match.
    static Error incorrectPasscodeError(const QString &message, CWRTSPErrorSubject handling = nullptr); // -1402
    /// A receiver that could not prove it is the one paired with; pairing again is the way out.
    static Error pairingNotVerifiedError(const QString &message, CWRTSPErrorSubject handling = nullptr); // -1403
    static Error alreadyInUseError(const QString &message, CWRTSPErrorSubject handling = nullptr);   // -1453
    static Error forbiddenError(const QString &message, CWRTSPErrorSubject handling = nullptr);      // -2500
    static Error badDeviceOSError(const QString &message, CWRTSPErrorSubject handling = nullptr);    // -2900
    /// A receiver whose speaker-access setting lets only its home's members play.
    static Error homeKitAccessError(CWRTSPErrorSubject handling = nullptr); // -1400

    static QVariantMap _errorUserInfoForRequestOrResponse(CWRTSPErrorSubject handling);

private:
    static Error make(qint64 code, const QString &title, const QString &message, CWRTSPErrorSubject handling,
                      QVariantMap extra = {});
};
