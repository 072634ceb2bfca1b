/*
 * Makes errors from errno values and reads a description or a nested error back out of the
 * user-info map; a missing description falls back to a generic text.
 */
#include "foundation/Error.h"

#include <cstring>

Error Error::posix(int errorNumber, const QString &description)
{
    QVariantMap info;
    info.insert(NSLocalizedDescriptionKey,
                description.isEmpty() ? QString::fromLocal8Bit(std::strerror(errorNumber)) : description);
    return Error(NSPOSIXErrorDomain, errorNumber, info);
}

QString Error::localizedDescription() const
{
    const QString text = m_userInfo.value(NSLocalizedDescriptionKey).toString();
    if (!text.isEmpty())
        return text;
    return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(m_domain).arg(m_code);
}

std::optional<Error> Error::underlyingError() const
{
    const QVariant value = m_userInfo.value(NSUnderlyingErrorKey);
    // The exact type is compared as well because canConvert alone also accepts another type that
    // has a registered conversion to Error.
    if (value.canConvert<Error>() && value.metaType() == QMetaType::fromType<Error>())
        return value.value<Error>();
    return std::nullopt;
}

QString Error::debugDescription() const
{
    return QStringLiteral("%1 %2: %3").arg(m_domain).arg(m_code).arg(localizedDescription());
}
