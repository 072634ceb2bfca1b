/*
 * Parses a textual key path into keys and indexes and walks nested QVariant lists and maps with
 * them, one component at a time. An invalid QVariant stands for nothing found at every stage, so a
 * bad path and an absent value look alike to the caller. The same lookup picks the starting value
 * when a tree is printed as sorted path=value lines. No state is kept between calls.
 */
#include "Cast/CXKeyPath.h"

#include "Cast/CXLog.h"

#include "virirez/FNError.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <limits>

namespace {

// The type alone separates the two kinds of component: a string is a key, anything else is taken
// as an index.
bool isKey(const QVariant &component) { return component.typeId() == QMetaType::QString; }

/// NSString's case-insensitive numeric comparison: runs of digits compare by their value.
int compareKeys(const QString &a, const QString &b)
{
    // The two positions move separately, because equal numbers can differ in length: "a07" and
    // "a7" compare as 0. The runs stay text, so a long number can't overflow. "item2" sorts before
    // "item10" because the run "2" is shorter.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Compare the runs without their leading zeros: the longer one is larger.
            QStringView ra = QStringView(a).mid(i, ei - i), rb = QStringView(b).mid(j, ej - j);
            while (ra.size() > 1 && ra.front() == QLatin1Char('0'))
                ra = ra.mid(1);
            while (rb.size() > 1 && rb.front() == QLatin1Char('0'))
                rb = rb.mid(1);
            if (ra.size() != rb.size())
                return ra.size() < rb.size() ? -1 : 1;
            if (const int c = ra.compare(rb); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

// An empty string is a leaf with empty text, so callers must go by isLeaf, not by the returned
// text.
QString leafText(const QVariant &value, bool *isLeaf)
{
    *isLeaf = true;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray().toHex().toUpper());
    case QMetaType::QDateTime:
        // Times are moved to UTC first, because the format ends in a fixed Z: 14:00 at +02:00
        // prints as 12:00:00Z.
        return value.toDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Long: case QMetaType::ULong: case QMetaType::Double: case QMetaType::Float:
        return value.toString();
    default:
        *isLeaf = false;
        return {};
    }
}

// Values that are neither containers nor leaf types, such as null, add no line at all.
void describe(const QVariant &value, const QString &path, bool top, QString &out)
{
    if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        if (list.isEmpty())
            out += path + QStringLiteral("=\n");
        for (qsizetype i = 0; i < list.size(); ++i)
            describe(list[i], QStringLiteral("%1[%2]").arg(path).arg(i), false, out);
        return;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        // top is true only for the root of a description without a path, so an empty root
        // dictionary gives empty text instead of a lone "=".
        if (map.isEmpty() && !top)
            out += path + QStringLiteral("=\n");
        QStringList keys = map.keys();
        std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return compareKeys(a, b) < 0; });
        for (const QString &key : keys)
            describe(map.value(key), path.isEmpty() ? key : path + QLatin1Char('.') + key, false, out);
        return;
    }
    bool isLeaf = false;
    const QString text = leafText(value, &isLeaf);
    if (isLeaf)
        out += path + QLatin1Char('=') + text + QLatin1Char('\n');
}

} // namespace

// Characters gather in key, which moves to components at each "." or "[" and once more at the end.
// "apps[2].id" gives "apps" at the bracket, then the index 2, then "id" after the loop. A dot with
// no key before it is an error, so ".a" and "a..b" fail.
std::optional<QVariantList> CXKeyPathCreateComponents(const QString &path)
{
    QVariantList components;
    QString key;
    bool valid = true;
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n && valid; ++i) {
        const QChar c = path[i];
        if (c == QLatin1Char('\\')) {
            // Only a dot or a backslash may be escaped; a backslash before anything else, or at
            // the end, makes the path invalid.
            if (i + 1 < n && (path[i + 1] == QLatin1Char('\\') || path[i + 1] == QLatin1Char('.')))
                key += path[++i];
            else
                valid = false;
        } else if (c == QLatin1Char('.')) {
            if (key.isEmpty())
                valid = false;
            else
                components.append(std::exchange(key, QString()));
        } else if (c == QLatin1Char('[')) {
            if (!key.isEmpty())
                components.append(std::exchange(key, QString()));
            qint64 index = 0;
            qsizetype digits = 0;
            ++i;
            for (; i < n && path[i].isDigit(); ++i, ++digits) {
                const int digit = path[i].digitValue();
                // Tested before multiplying, so the signed index can't overflow: with
                // 922337203685477580 read so far, a next digit of 7 still fits and 8 makes the
                // path invalid.
                if (index > (std::numeric_limits<qint64>::max() - digit) / 10) {
                    valid = false;
                    break;
                }
                index = index * 10 + digit;
            }
            // The position must now be on the closing bracket, so "[]", "[-1]" and "[3" are all
            // rejected.
            if (!valid || digits == 0 || i >= n || path[i] != QLatin1Char(']')) {
                valid = false;
                break;
            }
            components.append(QVariant::fromValue(index));
            // One "." right after "]" only separates.
            if (i + 1 < n && path[i + 1] == QLatin1Char('.'))
                ++i;
        } else {
            key += c;
        }
    }
    if (valid && !key.isEmpty())
        components.append(key);
    if (!valid || components.isEmpty()) {
        CXLogf("Invalid key path: %s\n", qUtf8Printable(path));
        return std::nullopt;
    }
    return components;
}

QVariant CXKeyPathTraverseComponent(const QVariant &container, const QVariant &component)
{
    if (container.typeId() == QMetaType::QVariantList) {
        if (isKey(component))
            return {};
        const QVariantList list = container.toList();
        const qint64 index = component.toLongLong();
        return index >= 0 && index < list.size() ? list[qsizetype(index)] : QVariant();
    }
    if (container.typeId() == QMetaType::QVariantMap) {
        if (!isKey(component))
            return {};
        return container.toMap().value(component.toString());
    }
    CXLogf("Key path container \u201c%s\u201d not valid type.\n", qUtf8Printable(container.toString()));
    return {};
}

QVariant CXKeyPathGetValueWithComponents(const QVariant &root, const QVariantList &components)
{
    QVariant value = root;
    for (const QVariant &component : components) {
        value = CXKeyPathTraverseComponent(value, component);
        // Stopping here keeps an absent parent from being logged as a container of the wrong type
        // in the next step.
        if (!value.isValid())
            return {};
    }
    return value;
}

QVariant CXKeyPathGetValue(const QVariant &root, const QString &path)
{
    const std::optional<QVariantList> components = CXKeyPathCreateComponents(path);
    return components ? CXKeyPathGetValueWithComponents(root, *components) : QVariant();
}

QVariant CXKeyPathGetValueWithFormatAndArguments(const QVariant &root, const QString &format, const QVariantList &arguments)
{
    // The arguments are put in before the path is parsed, so a "." or "[" inside one is read as
    // path syntax.
    return CXKeyPathGetValue(root, FNStringWithFormat(format, arguments));
}

QString CXKeyPathCopyDescription(const QVariant &root, const QString &path)
{
    QString out;
    if (path.isEmpty())
        describe(root, QString(), true, out);
    else
        describe(CXKeyPathGetValue(root, path), path, false, out);
    while (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

QVariant ks_objectForKeyPath(const QVariantMap &dictionary, const QString &path)
{
    return CXKeyPathGetValue(QVariant(dictionary), path);
}

QVariant ks_objectForKeyPath(const QVariantMap &dictionary, const QString &path, const QVariant &fallback)
{
    const QVariant value = ks_objectForKeyPath(dictionary, path);
    // The fallback replaces only an invalid result; a value that is present but null is returned
    // as it is.
    return value.isValid() ? value : fallback;
}

QString ks_descriptionForKeyPath(const QVariantMap &dictionary, const QString &path)
{
    return CXKeyPathCopyDescription(QVariant(dictionary), path);
}
