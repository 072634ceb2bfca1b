#pragma once
/// Errors with a title: the title goes under FNErrorTitleKey, the description (built from a
/// format and its arguments) under NSLocalizedDescriptionKey. Three user-info keys steer how the
/// error window shows an error.

#include "foundation/Error.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <type_traits>

/// true: the error window shows no details button for this error.
inline const QString FNErrorSupressesDetailsDisplay = QStringLiteral("FNErrorSupressesDetailsDisplay");
/// A string identifying the error for "don't show again": once the user ticks that box, errors
/// carrying the same identifier are no longer shown.
inline const QString FNErrorDontShowAgain = QStringLiteral("FNErrorDontShowAgain");
/// true: the error is a warning (something the user may want to know, nothing failed); the error
/// window shows it as one, whoever registers it and with whatever options.
inline const QString FNErrorIsWarning = QStringLiteral("FNErrorIsWarning");

/// Fills a format the way the system's string formats work: "%@" takes the next argument as text,
/// "%1$@" a numbered one; "%d", "%i", "%u", "%ld", "%lu", "%lld", "%x", "%f" (with width and
/// precision), "%s" and "%c" take the next argument as that kind of value; "%%" is a percent sign.
/// A missing argument leaves the placeholder empty.
QString FNStringWithFormat(const QString &format, const QVariantList &arguments);

namespace virirez::detail {
template <class T>
QVariant formatArgument(const T &value)
{
    if constexpr (std::is_convertible_v<const T &, const char *>)
        return QString::fromUtf8(static_cast<const char *>(value));
    else if constexpr (std::is_same_v<T, QVariant>)
        return value;
    else
        return QVariant::fromValue(value);
}
} // namespace virirez::detail

Error FNErrorWithFormat(const QString &domain, qint64 code, QVariantMap userInfo, const QString &title,
                        const QString &descriptionFormat, const QVariantList &arguments);

/// An error with a title and a description made from the format and the arguments.
template <class... Args>
Error errorWithDomain(const QString &domain, qint64 code, const QString &title,
                      const QString &descriptionFormat, const Args &...arguments)
{
    return FNErrorWithFormat(domain, code, {}, title, descriptionFormat,
                             QVariantList{virirez::detail::formatArgument(arguments)...});
}

/// The same, on top of the given user info (the title and description replace entries of theirs).
template <class... Args>
Error errorWithDomain(const QString &domain, qint64 code, const QVariantMap &userInfo,
                      const QString &title, const QString &descriptionFormat, const Args &...arguments)
{
    return FNErrorWithFormat(domain, code, userInfo, title, descriptionFormat,
                             QVariantList{virirez::detail::formatArgument(arguments)...});
}
