#pragma once
/// Reads the values of one message written by XPCKeyedArchiver, admitting only the classes
/// allowed for each value: the set applies to the value and to everything inside an array or
/// dictionary. Objects are rebuilt only for registered classes, with only their registered fields,
/// and every field only of its allowed classes. Any break of that, a document that is not a binary
/// property list, nesting past `maximumDepth` or more than `maximumObjectCount` values fails the
/// whole message with NSCoderReadCorruptError: nothing is decoded leniently.

#include "foundation/Error.h"
#include "xpc/UnixPacketSocket.h"
#include "xpc/XPCCoding.h"

#include <QByteArray>
#include <QList>
#include <QVariantList>

#include <optional>
#include <vector>

class XPCKeyedUnarchiver
{
public:
    static constexpr int maximumDepth = 32;
    static constexpr int maximumObjectCount = 100000;
    static constexpr int maximumValueCount = 64;

    /// The message's values, one per entry of `allowedClasses`, or none with `*error` set. The
    /// descriptors are those that came with the message; endpoints take theirs, the rest close.
    static std::optional<QVariantList> unarchivedValues(const QByteArray &body,
                                                        const QList<XPCClassSet> &allowedClasses,
                                                        std::vector<UniqueFd> descriptors,
                                                        Error *error = nullptr);

    // Used by the decode function of registered classes, inside the object being read. A field
    // that is absent reads as an invalid QVariant, 0 or false, as the platform's coder does.
    QVariant decodeObjectForKey(const QString &key);
    qint64 decodeInt64ForKey(const QString &key);
    double decodeDoubleForKey(const QString &key);
    bool decodeBoolForKey(const QString &key);
    bool containsValueForKey(const QString &key) const;
    /// Ends the decoding with this error (the first one given stays).
    void failWithError(const Error &error);
    const std::optional<Error> &error() const { return m_error; }

private:
    explicit XPCKeyedUnarchiver(std::vector<UniqueFd> descriptors);
    QVariant decodeValue(const QVariant &value, const XPCClassSet &allowed);
    QVariant decodeObject(const QVariantMap &map, const XPCClassSet &allowed);
    QVariant decodeField(const QString &key, const XPCClassSet &expected);
    void fail(const QString &why);

    std::vector<UniqueFd> m_descriptors;
    const QVariantMap *m_fields = nullptr;
    const XPCClassDescription *m_class = nullptr;
    int m_depth = 0;
    int m_count = 0;
    std::optional<Error> m_error;
};
