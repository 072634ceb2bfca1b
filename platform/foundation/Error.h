#pragma once
/// An error value: a domain, a numeric code and a user-info map. Errors are passed out of
/// operations as values (`std::optional<Error>` where there may be none); nothing throws across
/// library boundaries.

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// User-info keys that the system itself reads.
inline const QString NSLocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
inline const QString NSLocalizedFailureReasonErrorKey = QStringLiteral("NSLocalizedFailureReason");
inline const QString NSLocalizedRecoverySuggestionErrorKey = QStringLiteral("NSLocalizedRecoverySuggestion");
inline const QString NSLocalizedRecoveryOptionsErrorKey = QStringLiteral("NSLocalizedRecoveryOptions");
inline const QString NSRecoveryAttempterErrorKey = QStringLiteral("NSRecoveryAttempter");
inline const QString NSUnderlyingErrorKey = QStringLiteral("NSUnderlyingError");
/// The short title shown above an error's description (set by the titled constructors).
inline const QString FNErrorTitleKey = QStringLiteral("FNErrorTitle");

// Domains of the platform.
inline const QString NSPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");
inline const QString NSCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");
inline const QString NSOSStatusErrorDomain = QStringLiteral("NSOSStatusErrorDomain");

class Error
{
public:
    Error() = default;
    Error(QString domain, qint64 code, QVariantMap userInfo = {})
        : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo)) {}

    /// An error in the POSIX domain for an errno value, described by the system's text.
    static Error posix(int errorNumber, const QString &description = {});

    const QString &domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QVariantMap &userInfo() const { return m_userInfo; }
    QVariantMap &userInfo() { return m_userInfo; }

    /// The description under NSLocalizedDescriptionKey; else a generic text naming domain and code.
    QString localizedDescription() const;
    QString localizedFailureReason() const { return m_userInfo.value(NSLocalizedFailureReasonErrorKey).toString(); }
    QString title() const { return m_userInfo.value(FNErrorTitleKey).toString(); }
    /// The error stored under NSUnderlyingErrorKey, if any.
    std::optional<Error> underlyingError() const;

    bool is(const QString &domain, qint64 code) const { return m_domain == domain && m_code == code; }
    bool operator==(const Error &other) const = default;

    /// "Domain code: description", for logs.
    QString debugDescription() const;

private:
    QString m_domain;
    qint64 m_code = 0;
    QVariantMap m_userInfo;
};

using ErrorOr = std::optional<Error>;

Q_DECLARE_METATYPE(Error)
