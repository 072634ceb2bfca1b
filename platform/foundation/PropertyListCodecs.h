#pragma once
/// Private to the property-list code: the two codecs and the shared error builders. Every codec
/// takes values already normalised (see PropertyListSerialization::normalizedPropertyList).

#include "foundation/Error.h"
#include "foundation/PropertyListSerialization.h"

#include <QByteArray>
#include <QDateTime>
#include <QVariant>

namespace foundation::plist {

Error readError(const QString &reason, qint64 code = NSPropertyListReadCorruptError);
Error writeError(const QString &reason);

/// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
inline constexpr qint64 referenceDateOffsetSeconds = 978307200;

bool isBinary(const QByteArray &data);
QVariant readBinary(const QByteArray &data, Error *error);
QByteArray writeBinary(const QVariant &value, Error *error);

QVariant readXML(const QByteArray &data, Error *error);
QByteArray writeXML(const QVariant &value, Error *error);

/// Sets *error when it is given; for the many early returns of the codecs.
inline void setError(Error *error, Error value)
{
    if (error)
        *error = std::move(value);
}

} // namespace foundation::plist
