#pragma once
/// Keyed archives of plain values: arrays, dictionaries with string keys, strings and numbers, in
/// the keyed-archiver layout ({"$archiver", "$version", "$top": {"root"}, "$objects"}) of a binary
/// property list, which other programs' property-list readers decode as they stand.
///
/// Reading is restricted the way secure decoding is: the caller names the classes it accepts, and
/// an archive that holds any other class, a reference out of range or to itself, a nil inside a
/// container, a non-string dictionary key, or more values than the property-list limits allow is
/// refused with an Error. A value shared by many references counts once per reference, so an
/// archive cannot expand into more than `maximumDecodedValues` values.

#include "foundation/Error.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>

/// Class names as archives spell them.
inline const QString NSArrayClassName = QStringLiteral("NSArray");
inline const QString NSMutableArrayClassName = QStringLiteral("NSMutableArray");
inline const QString NSDictionaryClassName = QStringLiteral("NSDictionary");
inline const QString NSMutableDictionaryClassName = QStringLiteral("NSMutableDictionary");
inline const QString NSStringClassName = QStringLiteral("NSString");
inline const QString NSMutableStringClassName = QStringLiteral("NSMutableString");
inline const QString NSNumberClassName = QStringLiteral("NSNumber");

// Error codes of NSCocoaErrorDomain for archives.
inline constexpr qint64 NSCoderReadCorruptError = 4864;
inline constexpr qint64 NSCoderValueNotFoundError = 4865;

class KeyedArchiver
{
public:
    /// The value (QVariantList, QVariantMap with string keys, QString, integers, reals and
    /// booleans, nested) as a binary keyed archive; an empty array with `*error` set when some
    /// part of it is none of these.
    static QByteArray archivedDataWithRootObject(const QVariant &rootObject, Error *error = nullptr);
};

class KeyedUnarchiver
{
public:
    static constexpr qint64 maximumDecodedValues = 1 << 20;
    static constexpr int maximumDepth = 256;

    /// The archive's root object, decoded with only `allowedClasses` (names above; an inline
    /// string counts as NSString, an inline number as NSNumber); an invalid QVariant with
    /// `*error` set (NSCocoaErrorDomain, NSCoderReadCorruptError) otherwise. A nil root gives an
    /// invalid QVariant with NSCoderValueNotFoundError.
    static QVariant unarchivedObjectOfClasses(const QSet<QString> &allowedClasses, const QByteArray &data,
                                              Error *error = nullptr);
};
