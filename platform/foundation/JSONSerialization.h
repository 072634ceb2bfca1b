#pragma once
/// JSON to and from property-list values (see PropertyListSerialization.h for the value types).
///
/// JSON has no form for data or dates, and property lists none for a null: writing refuses data
/// and dates with an Error, and reading refuses a document that holds null unless asked to keep
/// nulls (as QVariant::fromValue(nullptr), which matches no property-list type). The top level is an object or an array. Numbers
/// without a fraction read as qint64 when they fit it, others as double; so a double with an
/// integral value (2.0) reads back as the integer 2. Infinity and NaN have no JSON form either.

#include "foundation/Error.h"

#include <QByteArray>
#include <QVariant>

class JSONSerialization
{
public:
    enum class WritingOption {
        Compact,
        PrettyPrinted,
    };

    enum class ReadingOption {
        RefuseNull,
        KeepNull,
    };

    /// The document as a property list (a QVariantMap or QVariantList), or an invalid QVariant
    /// with `*error` set (NSCocoaErrorDomain, code NSPropertyListReadCorruptError).
    static QVariant JSONObjectWithData(const QByteArray &data, Error *error = nullptr,
                                       ReadingOption option = ReadingOption::RefuseNull);

    /// The value as UTF-8 JSON, keys sorted, or an empty array with `*error` set
    /// (NSCocoaErrorDomain, code NSPropertyListWriteInvalidError).
    static QByteArray dataWithJSONObject(const QVariant &object, WritingOption options = WritingOption::Compact,
                                         Error *error = nullptr);

    static bool isValidJSONObject(const QVariant &object);
};
