#pragma once
/// Property lists: a QVariant holding QVariantMap (string keys), QVariantList, QString, qint64,
/// double, bool, QByteArray or QDateTime, nested to any of these. Converts them to and from the
/// binary ("bplist00") and the XML forms; reading tells the two apart by their first bytes.
///
/// Limits that keep hostile input harmless (every one gives an Error, never a crash or a hang):
/// documents larger than `maximumDocumentSize`, nesting deeper than `maximumDepth` containers,
/// more than `maximumObjectCount` values in one document, and strings and data that together hold
/// more than `maximumDocumentSize` characters and bytes. The binary form lets many references
/// share one object; each counts in full against these limits, though it is decoded only once.
///
/// Forms and precision:
/// - Any integer type is taken as qint64, and unsigned values above its range are refused for
///   writing. A document's integers from 2^63 to 2^64-1 (unsigned fields such as bit masks) read
///   as the qint64 with the same 64 bits; integers beyond 64 bits are refused. XML integers are
///   decimal or "0x" hexadecimal; leading zeros are refused, since readers disagree on them (octal
///   or decimal). float is taken as double. QStringList is taken as a list of strings and
///   QVariantHash as a map.
/// - Dates keep milliseconds in the binary form (seconds since 2001-01-01 as a double). The XML
///   form keeps whole seconds (the fraction is dropped, as other writers of the format do) and
///   holds only dates from 1932-12-13T20:45:53Z to 2069-01-19T03:14:07Z (signed 32-bit seconds
///   from 2001, the range of the XML library); a date outside that is refused with an Error.
/// - Strings in XML cannot hold control characters other than tab, line feed and carriage return,
///   nor unpaired surrogates: such strings are refused for XML and written as they are in binary.
/// - Keyed-archive references (binary UIDs) read as a map {"CF$UID": integer}; the binary form
///   writes such a map (that one key, an integer from 0 to 2^32-1) back as a reference.

#include "foundation/Error.h"

#include <QByteArray>
#include <QVariant>

enum class PropertyListFormat {
    XML,
    Binary,
};

// Error codes of NSCocoaErrorDomain that reading and writing property lists give.
inline constexpr qint64 NSPropertyListReadCorruptError = 3840;
inline constexpr qint64 NSPropertyListReadUnknownVersionError = 3841;
inline constexpr qint64 NSPropertyListWriteInvalidError = 3852;

class PropertyListSerialization
{
public:
    static constexpr int maximumDepth = 512;
    static constexpr qint64 maximumObjectCount = 1 << 20;
    static constexpr qint64 maximumDocumentSize = 64 * 1024 * 1024;

    /// The document as a property list, or an invalid QVariant with `*error` set (code
    /// NSPropertyListReadCorruptError, or NSPropertyListReadUnknownVersionError for a binary
    /// version other than "bplist00"). `*format` tells which form it was in.
    static QVariant propertyListWithData(const QByteArray &data, PropertyListFormat *format = nullptr,
                                         Error *error = nullptr);

    /// The value in the given form, or an empty array with `*error` set (code
    /// NSPropertyListWriteInvalidError) when it is not a property list or has no such form.
    static QByteArray dataWithPropertyList(const QVariant &propertyList, PropertyListFormat format,
                                           Error *error = nullptr);

    static bool propertyListIsValidForFormat(const QVariant &propertyList, PropertyListFormat format);

    /// The value in the canonical types above (qint64 for every integer, double for float, UTC
    /// dates at millisecond precision, QVariantList for string lists, QVariantMap for hashes), or an
    /// invalid QVariant with `*error` set when some part of it is not a property-list value.
    /// Values that went through this compare equal to what reading them back gives.
    static QVariant normalizedPropertyList(const QVariant &propertyList, Error *error = nullptr);
};
