// Keyed archives of plain values over the binary property-list codec.

#include "foundation/KeyedArchiver.h"

#include "foundation/PropertyListSerialization.h"
#include "foundation/PropertyListValues.h"

#include <QHash>

#include <vector>

namespace {

// These names are the archive's format, shared by the writer and the reader below: changing one
// makes archives already written unreadable.
const QString kArchiverKey = QStringLiteral("$archiver");
const QString kVersionKey = QStringLiteral("$version");
const QString kTopKey = QStringLiteral("$top");
const QString kObjectsKey = QStringLiteral("$objects");
const QString kClassKey = QStringLiteral("$class");
const QString kClassNameKey = QStringLiteral("$classname");
const QString kClassesKey = QStringLiteral("$classes");
const QString kRootKey = QStringLiteral("root");
const QString kNullObject = QStringLiteral("$null");
const QString kUIDKey = QStringLiteral("CF$UID");
const QString kObjectsField = QStringLiteral("NS.objects");
const QString kKeysField = QStringLiteral("NS.keys");
const QString kStringField = QStringLiteral("NS.string");
const QString kArchiverName = QStringLiteral("NSKeyedArchiver");
// The reader accepts this version and no other.
constexpr qint64 kArchiveVersion = 100000;

// A reference is a map with this single entry: {CF$UID: 3} stands for the object at index 3 of the
// object list. uidOf accepts exactly this shape.
QVariant reference(qint64 uid)
{
    return QVariantMap{{kUIDKey, uid}};
}

Error archiveError(qint64 code, const QString &reason)
{
    return Error(NSCocoaErrorDomain, code, {{NSLocalizedDescriptionKey, reason}});
}

// Flattens a tree of values into one list in which containers hold references instead of their
// children. A reference is an index into m_objects, so entries may be appended or filled in place
// but not moved or removed. The tables are not reset, so one instance makes one archive.
class Archiver
{
public:
    // The list ["a", "a"] gives four objects: 0 the nil marker, 1 the array, 2 the text "a", 3 the
    // array's class. The array refers to 2 twice, and the top refers to 1 as the root.
    QByteArray archive(const QVariant &root, Error *error)
    {
        // Index 0 is taken by the nil marker before anything else, because the reader treats a
        // reference to 0 as nil.
        m_objects.append(kNullObject);
        const std::optional<qint64> rootRef = add(root, 0);
        if (!rootRef) {
            if (error)
                *error = archiveError(NSPropertyListWriteInvalidError, m_failure);
            return {};
        }
        const QVariantMap archive{
            {kArchiverKey, kArchiverName},
            {kVersionKey, kArchiveVersion},
            {kTopKey, QVariantMap{{kRootKey, reference(*rootRef)}}},
            {kObjectsKey, m_objects},
        };
        return PropertyListSerialization::dataWithPropertyList(archive, PropertyListFormat::Binary, error);
    }

private:
    // Returns the index of the stored value, or nothing with the reason in m_failure. The reader
    // counts depth the same way, so nesting accepted here also passes the depth check there.
    std::optional<qint64> add(const QVariant &value, int depth)
    {
        if (depth > KeyedUnarchiver::maximumDepth)
            return fail(QStringLiteral("the value is nested too deeply"));
        switch (value.typeId()) {
        case QMetaType::QString: {
            const QString text = value.toString();
            // Equal texts share one object, dictionary keys included. The nil marker is not in
            // this table, so a real text "$null" gets an index of its own and does not turn into
            // nil.
            const auto known = m_strings.constFind(text);
            if (known != m_strings.cend())
                return *known;
            const qint64 uid = append(text);
            m_strings.insert(text, uid);
            return uid;
        }
        case QMetaType::QStringList:
        case QMetaType::QVariantList: {
            // Takes the container's index before its children take theirs; the empty entry is
            // filled once their references are known. If a child fails, the entry stays empty, but
            // the whole archive is then given up.
            const qint64 uid = append(QVariant());
            QVariantList refs;
            for (const QVariant &element : value.toList()) {
                const std::optional<qint64> ref = add(element, depth + 1);
                if (!ref)
                    return std::nullopt;
                refs.append(reference(*ref));
            }
            // The right side is evaluated before m_objects[uid]. That order matters: classUID may
            // append to m_objects, which could invalidate a reference taken into it earlier.
            m_objects[uid] = QVariantMap{{kClassKey, reference(classUID(NSArrayClassName))}, {kObjectsField, refs}};
            return uid;
        }
        case QMetaType::QVariantMap: {
            const qint64 uid = append(QVariant());
            const QVariantMap map = value.toMap();
            QVariantList keys;
            QVariantList values;
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                const std::optional<qint64> key = add(it.key(), depth + 1);
                // The value is added only if its key was, so a single test covers both failures
                // and m_failure keeps the first reason.
                const std::optional<qint64> element = key ? add(it.value(), depth + 1) : std::nullopt;
                if (!element)
                    return std::nullopt;
                keys.append(reference(*key));
                values.append(reference(*element));
            }
            m_objects[uid] = QVariantMap{{kClassKey, reference(classUID(NSDictionaryClassName))},
                                         {kKeysField, keys},
                                         {kObjectsField, values}};
            return uid;
        }
        default:
            // Numbers are stored without sharing: two equal ones take two entries.
            if (propertyListIsNumber(value))
                return append(value);
            return fail(QStringLiteral("a value of type %1 cannot be archived").arg(QLatin1String(value.typeName())));
        }
    }

    qint64 append(const QVariant &object)
    {
        m_objects.append(object);
        return m_objects.size() - 1;
    }

    // The class description is added on first use, then shared by all containers of that class in
    // the archive.
    qint64 classUID(const QString &name)
    {
        const auto known = m_classes.constFind(name);
        if (known != m_classes.cend())
            return *known;
        const qint64 uid = append(QVariantMap{{kClassNameKey, name},
                                              {kClassesKey, QVariantList{name, QStringLiteral("NSObject")}}});
        m_classes.insert(name, uid);
        return uid;
    }

    std::nullopt_t fail(const QString &reason)
    {
        m_failure = reason;
        return std::nullopt;
    }

    QVariantList m_objects;
    QHash<QString, qint64> m_strings;
    QHash<QString, qint64> m_classes;
    QString m_failure;
};

// Decodes from the root reference downwards, so objects that the root does not reach are not
// examined. The allowed set is held by reference and must outlive the instance.
class Unarchiver
{
public:
    Unarchiver(const QSet<QString> &allowed, Error *error) : m_allowed(allowed), m_error(error) {}

    QVariant unarchive(const QByteArray &data)
    {
        Error readError;
        const QVariant plist = PropertyListSerialization::propertyListWithData(data, nullptr, &readError);
        // The codec's own error is folded into the text, so unreadable data reports the same
        // domain and code as a malformed archive.
        if (!plist.isValid())
            return fail(QStringLiteral("the archive is not a property list: %1").arg(readError.localizedDescription()));
        if (plist.typeId() != QMetaType::QVariantMap)
            return fail(QStringLiteral("the archive is not a dictionary"));
        const QVariantMap archive = plist.toMap();
        if (archive.value(kArchiverKey).toString() != kArchiverName)
            return fail(QStringLiteral("the archive was not written by a keyed archiver"));
        if (archive.value(kVersionKey).typeId() != QMetaType::LongLong
            || archive.value(kVersionKey).toLongLong() != kArchiveVersion)
            return fail(QStringLiteral("the archive has an unknown version"));
        if (archive.value(kObjectsKey).typeId() != QMetaType::QVariantList
            || archive.value(kTopKey).typeId() != QMetaType::QVariantMap)
            return fail(QStringLiteral("the archive has no objects or no top"));
        m_objects = archive.value(kObjectsKey).toList();
        // One flag per object, in step with m_objects, so an index that uidOf accepted is valid
        // for both.
        m_decoding.assign(size_t(m_objects.size()), false);
        const std::optional<qint64> root = uidOf(archive.value(kTopKey).toMap().value(kRootKey));
        if (!root)
            return fail(QStringLiteral("the archive has no root reference"));
        // A nil root is well formed, so it gets a code of its own instead of the one for corrupt
        // data.
        if (*root == 0) {
            if (m_error)
                *m_error = archiveError(NSCoderValueNotFoundError, QStringLiteral("the archive's root is nil"));
            return {};
        }
        QVariant out;
        if (!decode(*root, 0, out))
            return {};
        return out;
    }

private:
    // Gives an index only when it lies inside m_objects, which lets callers use it unchecked. The
    // object list must therefore be loaded before the first call.
    std::optional<qint64> uidOf(const QVariant &value) const
    {
        if (value.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariantMap map = value.toMap();
        if (map.size() != 1 || map.value(kUIDKey).typeId() != QMetaType::LongLong)
            return std::nullopt;
        const qint64 uid = map.value(kUIDKey).toLongLong();
        if (uid < 0 || uid >= m_objects.size())
            return std::nullopt;
        return uid;
    }

    bool decodeReference(const QVariant &ref, int depth, QVariant &out)
    {
        const std::optional<qint64> uid = uidOf(ref);
        if (!uid)
            return failed(QStringLiteral("a reference is malformed or out of range"));
        if (*uid == 0)
            return failed(QStringLiteral("a container holds nil"));
        return decode(*uid, depth, out);
    }

    // Checks the limits and the cycle flag first, then handles plain strings and numbers, and
    // looks up a class only for maps. `depth` is 0 for the root and one more for each container
    // entered.
    bool decode(qint64 uid, int depth, QVariant &out)
    {
        if (depth > KeyedUnarchiver::maximumDepth)
            return failed(QStringLiteral("the archive is nested too deeply"));
        // Counts visits, not distinct objects, because shared objects are decoded again at each
        // reference. Ten lists that each name the next one ten times would otherwise unfold a tiny
        // archive into about 10^10 values.
        if (++m_decoded > KeyedUnarchiver::maximumDecodedValues)
            return failed(QStringLiteral("the archive holds too many values"));
        if (m_decoding[size_t(uid)])
            return failed(QStringLiteral("an object refers to itself"));
        const QVariant &object = m_objects.at(uid);
        if (object.typeId() == QMetaType::QString) {
            // The index is tested too, so a text "$null" stored anywhere but at 0 is read as
            // ordinary text.
            if (object.toString() == kNullObject && uid == 0)
                return failed(QStringLiteral("a container holds nil"));
            // A plain string carries no class, so it is judged as NSStringClassName. This applies
            // to dictionary keys as well: a set that allows only dictionaries refuses one with
            // plain text keys.
            if (!m_allowed.contains(NSStringClassName))
                return failed(QStringLiteral("strings are not allowed here"));
            out = object;
            return true;
        }
        if (propertyListIsNumber(object)) {
            if (!m_allowed.contains(NSNumberClassName))
                return failed(QStringLiteral("numbers are not allowed here"));
            out = object;
            return true;
        }
        if (object.typeId() != QMetaType::QVariantMap)
            return failed(QStringLiteral("an object of an unsupported kind"));
        const QVariantMap fields = object.toMap();
        const std::optional<qint64> classRef = uidOf(fields.value(kClassKey));
        if (!classRef || m_objects.at(*classRef).typeId() != QMetaType::QVariantMap)
            return failed(QStringLiteral("an object has no class"));
        const QString className = m_objects.at(*classRef).toMap().value(kClassNameKey).toString();
        // The name must match exactly: allowing an immutable class does not admit its mutable
        // form, and the archive's own list of parent classes is not consulted. The name comes from
        // the data, so the message quotes at most 64 characters.
        if (!m_allowed.contains(className))
            return failed(QStringLiteral("the class \"%1\" is not allowed here").arg(className.left(64)));

        // The flag is up only while the object's own contents are decoded. A list may thus hold
        // the same object twice, while object 3 holding 5 that holds 3 again is refused.
        m_decoding[size_t(uid)] = true;
        const bool ok = decodeFields(className, fields, depth, out);
        m_decoding[size_t(uid)] = false;
        return ok;
    }

    // Being allowed is not enough: a class also needs a decoding here. Mutable classes give the
    // same value types as immutable ones.
    bool decodeFields(const QString &className, const QVariantMap &fields, int depth, QVariant &out)
    {
        if (className == NSStringClassName || className == NSMutableStringClassName) {
            if (fields.value(kStringField).typeId() != QMetaType::QString)
                return failed(QStringLiteral("a string object holds no text"));
            out = fields.value(kStringField);
            return true;
        }
        const bool array = className == NSArrayClassName || className == NSMutableArrayClassName;
        const bool dictionary = className == NSDictionaryClassName || className == NSMutableDictionaryClassName;
        if (!array && !dictionary)
            return failed(QStringLiteral("the class \"%1\" cannot be decoded").arg(className.left(64)));
        const QVariant objectsField = fields.value(kObjectsField);
        if (objectsField.typeId() != QMetaType::QVariantList)
            return failed(QStringLiteral("a container has no objects"));
        const QVariantList refs = objectsField.toList();
        if (array) {
            QVariantList list;
            list.reserve(refs.size());
            for (const QVariant &ref : refs) {
                QVariant element;
                if (!decodeReference(ref, depth + 1, element))
                    return false;
                list.append(element);
            }
            out = list;
            return true;
        }
        const QVariant keysField = fields.value(kKeysField);
        // Equal lengths let the loop below pair keys and values by index.
        if (keysField.typeId() != QMetaType::QVariantList || keysField.toList().size() != refs.size())
            return failed(QStringLiteral("a dictionary's keys and objects do not match"));
        const QVariantList keyRefs = keysField.toList();
        QVariantMap map;
        for (qsizetype i = 0; i < refs.size(); ++i) {
            QVariant key;
            if (!decodeReference(keyRefs.at(i), depth + 1, key))
                return false;
            // A key is decoded like any other value, so its type is known only now.
            if (key.typeId() != QMetaType::QString)
                return failed(QStringLiteral("a dictionary key is not a string"));
            QVariant element;
            if (!decodeReference(refs.at(i), depth + 1, element))
                return false;
            // If two keys have equal text, the later entry replaces the earlier one.
            map.insert(key.toString(), element);
        }
        out = map;
        return true;
    }

    // For the steps that answer a bool. Their callers return at once without reporting again, so
    // the reason from the innermost failure is the one that stays.
    bool failed(const QString &reason)
    {
        fail(reason);
        return false;
    }

    QVariant fail(const QString &reason)
    {
        if (m_error)
            *m_error = archiveError(NSCoderReadCorruptError, reason);
        return {};
    }

    const QSet<QString> &m_allowed;
    Error *m_error;
    QVariantList m_objects;
    std::vector<bool> m_decoding;
    qint64 m_decoded = 0;
};

} // namespace

QByteArray KeyedArchiver::archivedDataWithRootObject(const QVariant &rootObject, Error *error)
{
    return Archiver().archive(rootObject, error);
}

QVariant KeyedUnarchiver::unarchivedObjectOfClasses(const QSet<QString> &allowedClasses, const QByteArray &data,
                                                    Error *error)
{
    // The allowed set applies to each value that is decoded, not only to the root.
    return Unarchiver(allowedClasses, error).unarchive(data);
}
