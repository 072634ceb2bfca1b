#pragma once
/// Writes the values of one message as a binary property list: an array with one entry per value.
/// Strings, numbers, data, dates, arrays and dictionaries are written as themselves; an absent
/// value as {"$class": "$null"}; an object of a registered class as a dictionary of its fields
/// with "$class" naming it; a listener endpoint as {"$class": "XPCListenerEndpoint", "fd": n},
/// n indexing the descriptors sent with the message; and a dictionary that itself holds a
/// "$class" key as {"$class": "NSDictionary", "NS.keys": [...], "NS.objects": [...]}.

#include "foundation/Error.h"
#include "xpc/XPCCoding.h"

#include <QByteArray>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

class XPCKeyedArchiver
{
public:
    /// The document for the values, or an empty array with `*error` set (a value that is not a
    /// plist value, an object of an unregistered class, an empty endpoint, too many endpoints).
    /// Endpoint descriptors are appended to `*descriptors`; they stay owned by their endpoints.
    static QByteArray archivedDataWithValues(const QVariantList &values, std::vector<int> *descriptors,
                                             Error *error = nullptr);

    // Used by encodeWithCoder of registered classes.
    void encodeObject(const QVariant &value, const QString &key);
    void encodeInt64(qint64 value, const QString &key) { encodeObject(value, key); }
    void encodeDouble(double value, const QString &key) { encodeObject(value, key); }
    void encodeBool(bool value, const QString &key) { encodeObject(value, key); }

private:
    explicit XPCKeyedArchiver(std::vector<int> *descriptors) : m_descriptors(descriptors) {}
    QVariant encodeValue(const QVariant &value, int depth);
    void fail(const QString &why);

    std::vector<int> *m_descriptors;
    QVariantMap *m_fields = nullptr;
    int m_depth = 0;
    std::optional<Error> m_error;
};
