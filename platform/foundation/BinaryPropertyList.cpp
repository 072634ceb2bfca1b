// The binary property-list form ("bplist00"): objects, then a table of their offsets, then a
// 32-byte trailer. Our own reader and writer rather than the XML library's: its binary reader
// recurses without limit on nested containers (a crafted file of a few hundred kilobytes
// overflows the stack) and its writer stores negative integers in a 16-byte form that its own
// reader then gives back as 0. Every offset, count and length here is checked against the
// document before it is used.

#include "foundation/PropertyListCodecs.h"

#include <QDateTime>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace foundation::plist {

namespace {

constexpr int trailerSize = 32;
constexpr int headerSize = 8;

// Object markers (high nibble) and the single-byte objects.
constexpr quint8 markerFalse = 0x08;
constexpr quint8 markerTrue = 0x09;
constexpr quint8 markerInt = 0x1;
constexpr quint8 markerReal = 0x2;
// Compared with the whole marker byte, because a date has a single fixed size; the kinds around it
// are high nibbles whose low nibble carries a size or count.
constexpr quint8 markerDate = 0x33;
constexpr quint8 markerData = 0x4;
constexpr quint8 markerASCII = 0x5;
constexpr quint8 markerUTF16 = 0x6;
constexpr quint8 markerUID = 0x8;
constexpr quint8 markerArray = 0xA;
constexpr quint8 markerOrderedSet = 0xB;
constexpr quint8 markerSet = 0xC;
constexpr quint8 markerDict = 0xD;

/// A map that stands for a keyed-archive reference: exactly {"CF$UID": integer from 0 to 2^32-1},
/// the form the reader gives a reference in. Written back as a reference, so archives survive a
/// read and a write.
bool isArchiveReference(const QVariant &value, quint64 *uid)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = value.toMap();
    if (map.size() != 1)
        return false;
    // The number must be a 64-bit integer, the type the reader produces. A map with the same key
    // but another value type, or with a second entry, is written as an ordinary dictionary.
    const QVariant number = map.value(QStringLiteral("CF$UID"));
    if (number.typeId() != QMetaType::LongLong)
        return false;
    const qint64 n = number.toLongLong();
    if (n < 0 || n > qint64(0xFFFFFFFF))
        return false;
    *uid = quint64(n);
    return true;
}

// The caller must have checked that the bytes lie inside the document, and may ask for at most 8.
// The bytes 0x01 0x2C give 300.
quint64 readBigEndian(const uchar *p, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Decodes one document. read() checks the trailer, parse() turns an object index into a position
// and applies the cache, and decode() reads the object there, calling parse() again for the
// members of a container. Object reads are bounded by m_tableOffset, the end of the object area.
// The reader keeps a pointer into the caller's bytes, so those must outlive it. A failure sets the
// error and travels up as false.
class Reader
{
public:
    Reader(const QByteArray &data, Error *error)
        : m_data(reinterpret_cast<const uchar *>(data.constData())), m_size(quint64(data.size())), m_error(error) {}

    QVariant read()
    {
        // The smallest document is 42 bytes: the 8-byte header, a one-byte object, a one-byte
        // table entry and the 32-byte trailer. This also makes the trailer reads below stay inside
        // the data.
        if (m_size < quint64(headerSize + 1 + 1 + trailerSize))
            return fail(QStringLiteral("the binary property list is truncated"));
        if (std::memcmp(m_data, "bplist00", headerSize) != 0) {
            setError(m_error, readError(QStringLiteral("unknown binary property-list version \"%1\"")
                                            .arg(QString::fromLatin1(reinterpret_cast<const char *>(m_data), headerSize)),
                                        NSPropertyListReadUnknownVersionError));
            return {};
        }
        // From the trailer come the offset size at byte 6, the reference size at byte 7, then
        // three big-endian 64-bit numbers at 8, 16 and 24: object count, top object and table
        // position.
        const uchar *trailer = m_data + m_size - trailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        const quint64 objectCount = readBigEndian(trailer + 8, 8);
        const quint64 topObject = readBigEndian(trailer + 16, 8);
        m_tableOffset = readBigEndian(trailer + 24, 8);

        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return fail(QStringLiteral("the trailer gives an offset or reference size outside 1 to 8"));
        if (objectCount == 0 || topObject >= objectCount)
            return fail(QStringLiteral("the trailer's object count or top object is out of range"));
        const quint64 tableEnd = m_size - trailerSize;
        // Dividing the space instead of multiplying the count avoids an overflow with a huge
        // count. With the table at 60, its end at 68 and 2-byte offsets, 8 / 2 allows at most 4
        // objects.
        if (m_tableOffset < quint64(headerSize + 1) || m_tableOffset > tableEnd
            || objectCount > (tableEnd - m_tableOffset) / quint64(m_offsetSize))
            return fail(QStringLiteral("the offset table lies outside the document"));
        // The highest index must fit a reference: with one byte it is 255, so 256 objects pass and
        // 257 are refused. Eight-byte references are left out because shifting by 64 bits is
        // undefined.
        if (m_refSize < 8 && objectCount - 1 > (quint64(1) << (8 * m_refSize)) - 1)
            return fail(QStringLiteral("object references are too short for the object count"));
        m_objectCount = objectCount;

        // A failure anywhere in the tree discards the partly built value, and the caller gets an
        // invalid QVariant with the error set.
        QVariant value;
        if (!parse(topObject, 0, value))
            return {};
        return value;
    }

private:
    QVariant fail(const QString &reason)
    {
        setError(m_error, readError(reason));
        return {};
    }
    bool failed(const QString &reason)
    {
        fail(reason);
        return false;
    }

    bool objectOffset(quint64 index, quint64 &offset)
    {
        // With the index below the object count, the table entry is known to lie inside the
        // document, since read() checked the whole table.
        if (index >= m_objectCount)
            return failed(QStringLiteral("object reference %1 is beyond the %2 objects").arg(index).arg(m_objectCount));
        offset = readBigEndian(m_data + m_tableOffset + index * quint64(m_offsetSize), m_offsetSize);
        // The offset must point between the header and the table, so the object's marker byte can
        // be read without a further check.
        if (offset < quint64(headerSize) || offset >= m_tableOffset)
            return failed(QStringLiteral("object %1 lies outside the object area").arg(index));
        return true;
    }

    /// Room left between pos and the offset table.
    quint64 room(quint64 pos) const { return pos <= m_tableOffset ? m_tableOffset - pos : 0; }

    /// The element count of a data, string or container object: the marker's low nibble, or the
    /// integer object that follows when the nibble is 0xF.
    bool readCount(quint64 &pos, quint8 nibble, quint64 &count)
    {
        // On entry pos is just behind the marker; on success it is at the first payload byte. For
        // 0x5F 0x10 0x14 the nibble is 0xF, the integer marker 0x10 announces one byte, and the
        // count is 20.
        if (nibble != 0xF) {
            count = nibble;
            return true;
        }
        if (room(pos) < 1)
            return failed(QStringLiteral("an object's length runs past the object area"));
        const quint8 marker = m_data[pos];
        const int bytes = 1 << (marker & 0xF);
        // Sizes above 8 bytes are refused, as the count would not fit 64 bits. The count itself is
        // not yet limited here: the caller must compare it with the room left before using it.
        if ((marker >> 4) != markerInt || (marker & 0xF) > 3)
            return failed(QStringLiteral("an object's length is not a small integer"));
        if (room(pos + 1) < quint64(bytes))
            return failed(QStringLiteral("an object's length runs past the object area"));
        count = readBigEndian(m_data + pos + 1, bytes);
        pos += 1 + quint64(bytes);
        return true;
    }

    /// The value of object `index`. Strings, data and containers are decoded once and handed out
    /// again for every further reference: Qt's implicit sharing makes the copies cheap, where a
    /// fresh decode per reference let a few kilobytes that refer to one string many times create
    /// gigabytes. The limits still count what the value stands for, every reference in full, so
    /// that whoever walks or writes the result meets no more than they allow.
    bool parse(quint64 index, int depth, QVariant &out)
    {
        quint64 pos = 0;
        if (!objectOffset(index, pos))
            return false;
        // Numbers, booleans, dates and archive references have a small fixed size, so they are
        // decoded anew for each reference and do not enter the cache.
        const quint8 kind = m_data[pos] >> 4;
        const bool shared = kind == markerData || kind == markerASCII || kind == markerUTF16 || kind == markerArray
                            || kind == markerOrderedSet || kind == markerSet || kind == markerDict;
        if (!shared)
            return decode(pos, depth, out);

        // A repeated reference is charged what the first decoding cost, before the value is handed
        // out. The limit is compared by subtraction, so the sum cannot overflow.
        if (const auto known = m_decoded.constFind(index); known != m_decoded.cend()) {
            if (known->values > PropertyListSerialization::maximumObjectCount - m_valueCount)
                return failed(QStringLiteral("more than %1 values").arg(PropertyListSerialization::maximumObjectCount));
            // The cached depth is relative to the object. A list holding one list has 1 here; met
            // again at depth 4, its inner list would stand at depth 5, which must be below the
            // maximum.
            if (known->deepestContainer >= 0 && depth + known->deepestContainer >= PropertyListSerialization::maximumDepth)
                return failed(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth));
            if (!countBytes(known->bytes))
                return false;
            m_valueCount += known->values;
            if (known->deepestContainer >= 0)
                m_deepestContainer = std::max(m_deepestContainer, depth + known->deepestContainer);
            out = known->value;
            return true;
        }
        // The totals before decoding are kept so that their growth gives this object's own cost.
        // The deepest container is reset for the same reason, then merged with the outer value so
        // the enclosing object still sees it.
        const qint64 valuesBefore = m_valueCount;
        const qint64 bytesBefore = m_byteCount;
        const int deepestOutside = m_deepestContainer;
        m_deepestContainer = -1;
        if (!decode(pos, depth, out))
            return false;
        const int deepest = m_deepestContainer;
        m_deepestContainer = std::max(deepestOutside, deepest);
        // Stored only after decoding has finished, so a container that refers to itself does not
        // find itself here. It is entered again one level deeper each time until the depth limit
        // ends the recursion.
        m_decoded.insert(index, {out, m_valueCount - valuesBefore, m_byteCount - bytesBefore,
                                 deepest < 0 ? -1 : deepest - depth});
        return true;
    }

    /// Counts the characters or bytes of a string or data value against the document's limit.
    bool countBytes(qint64 bytes)
    {
        // For UTF-16 strings the argument is the number of code units, not of stored bytes.
        if (bytes > PropertyListSerialization::maximumDocumentSize - m_byteCount)
            return failed(QStringLiteral("strings and data of more than %1 bytes")
                              .arg(PropertyListSerialization::maximumDocumentSize));
        m_byteCount += bytes;
        return true;
    }

    /// Decodes the object at `pos` (its marker byte).
    bool decode(quint64 pos, int depth, QVariant &out)
    {
        // Counted before the object is read, so every decoded value costs one, containers and
        // dictionary keys included.
        if (++m_valueCount > PropertyListSerialization::maximumObjectCount)
            return failed(QStringLiteral("more than %1 values").arg(PropertyListSerialization::maximumObjectCount));
        const quint8 marker = m_data[pos++];
        const quint8 kind = marker >> 4;
        const quint8 nibble = marker & 0xF;

        if (marker == markerFalse || marker == markerTrue) {
            out = marker == markerTrue;
            return true;
        }
        if (marker == markerDate) {
            if (room(pos) < 8)
                return failed(QStringLiteral("a date runs past the object area"));
            const double seconds = std::bit_cast<double>(readBigEndian(m_data + pos, 8));
            // Infinities and NaN cannot be rounded to an integer, and the bound keeps the result
            // in range: 1e14 seconds are 1e17 milliseconds, well inside a 64-bit integer.
            if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14)
                return failed(QStringLiteral("a date is out of range"));
            // Stored seconds count from the format's reference date; the offset moves them to the
            // Unix epoch. Fractions finer than a millisecond are rounded away.
            const qint64 ms = std::llround((seconds + double(referenceDateOffsetSeconds)) * 1000.0);
            out = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
            return true;
        }
        switch (kind) {
        case markerInt: {
            if (nibble > 4)
                return failed(QStringLiteral("an integer of an unknown size"));
            const int bytes = 1 << nibble;
            if (room(pos) < quint64(bytes))
                return failed(QStringLiteral("an integer runs past the object area"));
            if (bytes == 16) {
                // Written for unsigned values from 2^63 up: their 64 bits are kept. An upper half
                // that is neither zero nor the sign extension of the lower holds more than 64 bits.
                const quint64 high = readBigEndian(m_data + pos, 8);
                const quint64 low = readBigEndian(m_data + pos + 8, 8);
                if (high != 0 && !(high == ~quint64(0) && qint64(low) < 0))
                    return failed(QStringLiteral("an integer is beyond 64 bits"));
                // The result is signed, so 2^64 - 1 stored with a zero upper half comes out as -1,
                // the same as a sign-extended -1.
                out = QVariant::fromValue<qint64>(qint64(low));
                return true;
            }
            // One, two and four bytes are unsigned; eight bytes are two's complement.
            out = QVariant::fromValue<qint64>(qint64(readBigEndian(m_data + pos, bytes)));
            return true;
        }
        case markerReal: {
            if (nibble == 2) {
                if (room(pos) < 4)
                    return failed(QStringLiteral("a real runs past the object area"));
                // Four-byte reals are widened to double, so both sizes give the same variant type.
                out = double(std::bit_cast<float>(quint32(readBigEndian(m_data + pos, 4))));
                return true;
            }
            if (nibble == 3) {
                if (room(pos) < 8)
                    return failed(QStringLiteral("a real runs past the object area"));
                out = std::bit_cast<double>(readBigEndian(m_data + pos, 8));
                return true;
            }
            return failed(QStringLiteral("a real of an unknown size"));
        }
        case markerData:
        case markerASCII: {
            quint64 count = 0;
            if (!readCount(pos, nibble, count))
                return false;
            // Checked against the room before any conversion to a signed type, where a huge count
            // could turn negative.
            if (count > room(pos))
                return failed(QStringLiteral("a data or string object runs past the object area"));
            if (!countBytes(qint64(count)))
                return false;
            // Both constructors copy the bytes, so the result does not depend on the document
            // staying alive. Strings are read as Latin-1, so a byte above 0x7F is accepted and
            // becomes the character of that code.
            const auto *bytes = reinterpret_cast<const char *>(m_data + pos);
            if (kind == markerData)
                out = QByteArray(bytes, qsizetype(count));
            else
                out = QString::fromLatin1(bytes, qsizetype(count));
            return true;
        }
        case markerUTF16: {
            quint64 count = 0;
            if (!readCount(pos, nibble, count))
                return false;
            // The count is in two-byte units; halving the room avoids doubling a count that could
            // wrap.
            if (count > room(pos) / 2)
                return failed(QStringLiteral("a string runs past the object area"));
            if (!countBytes(qint64(count)))
                return false;
            QString text(qsizetype(count), Qt::Uninitialized);
            QChar *chars = text.data();
            for (quint64 i = 0; i < count; ++i)
                chars[i] = QChar(quint16(readBigEndian(m_data + pos + 2 * i, 2)));
            out = text;
            return true;
        }
        case markerUID: {
            // The low nibble holds the size less one: 0x80 is followed by one byte, 0x83 by four.
            const int bytes = nibble + 1;
            if (bytes > 8)
                return failed(QStringLiteral("an archive reference of an unknown size"));
            if (room(pos) < quint64(bytes))
                return failed(QStringLiteral("an archive reference runs past the object area"));
            const quint64 uid = readBigEndian(m_data + pos, bytes);
            // The value is kept in a signed integer, so one with the top bit set has no valid
            // form.
            if (uid > quint64(std::numeric_limits<qint64>::max()))
                return failed(QStringLiteral("an archive reference is out of range"));
            out = QVariantMap{{QStringLiteral("CF$UID"), QVariant::fromValue<qint64>(qint64(uid))}};
            return true;
        }
        case markerArray:
        case markerOrderedSet:
        case markerSet:
        case markerDict: {
            // Checked before any member is parsed, which bounds the recursion between parse() and
            // decode() and with it the use of the stack. The top object is at depth 0.
            if (depth >= PropertyListSerialization::maximumDepth)
                return failed(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth));
            m_deepestContainer = std::max(m_deepestContainer, depth);
            quint64 count = 0;
            if (!readCount(pos, nibble, count))
                return false;
            const quint64 refs = kind == markerDict ? 2 : 1;
            // A dictionary stores two references per entry. With 10 bytes left and 2-byte
            // references, it can hold 10 / 2 / 2 = 2 entries and a list 5.
            if (count > room(pos) / quint64(m_refSize) / refs)
                return failed(QStringLiteral("a container's references run past the object area"));
            // Each member will cost at least one value, so a count beyond what is left must fail
            // anyway. Refusing it here keeps the list's reserve within the limit.
            if (count > quint64(PropertyListSerialization::maximumObjectCount - m_valueCount))
                return failed(QStringLiteral("more than %1 values").arg(PropertyListSerialization::maximumObjectCount));
            const auto ref = [&](quint64 i) { return readBigEndian(m_data + pos + i * quint64(m_refSize), m_refSize); };
            // Arrays, ordered sets and sets all become a plain list, so a set that is read and
            // written again turns into an array.
            if (kind != markerDict) {
                QVariantList list;
                list.reserve(qsizetype(count));
                for (quint64 i = 0; i < count; ++i) {
                    QVariant element;
                    if (!parse(ref(i), depth + 1, element))
                        return false;
                    list.append(element);
                }
                out = list;
                return true;
            }
            QVariantMap map;
            // All the keys' references come first, then all the values': in a dictionary of 3, key
            // 0 belongs to reference 3.
            for (quint64 i = 0; i < count; ++i) {
                QVariant key;
                if (!parse(ref(i), depth + 1, key))
                    return false;
                if (key.typeId() != QMetaType::QString)
                    return failed(QStringLiteral("a dictionary key is not a string"));
                QVariant value;
                if (!parse(ref(count + i), depth + 1, value))
                    return false;
                // A repeated key replaces the value read for it earlier.
                map.insert(key.toString(), value);
            }
            out = map;
            return true;
        }
        default:
            return failed(QStringLiteral("an object of unknown type 0x%1").arg(marker, 2, 16, QLatin1Char('0')));
        }
    }

    const uchar *m_data;
    quint64 m_size;
    Error *m_error;
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_objectCount = 0;
    quint64 m_tableOffset = 0;
    qint64 m_valueCount = 0;
    qint64 m_byteCount = 0;
    /// Depth of the deepest container decoded so far within the object being decoded, or -1.
    int m_deepestContainer = -1;

    struct Decoded
    {
        QVariant value;
        qint64 values;          // what one more reference adds to m_valueCount
        qint64 bytes;           // ... and to m_byteCount
        int deepestContainer;   // below the object itself, or -1 when it holds no container
    };
    // Keyed by object index; two indexes whose offsets are equal are decoded and stored
    // separately.
    QHash<quint64, Decoded> m_decoded;
};

/// Bytes needed for an unsigned value: 1, 2, 4 or 8.
int bytesFor(quint64 value)
{
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFFull)
        return 4;
    return 8;
}

// Writes in two passes. add() flattens the value tree into m_objects, each entry listing the
// indexes of its members; once the number of objects is known, and with it the reference size,
// encode() writes them in order. An instance serves a single write, because the object list and
// string table are not cleared.
class Writer
{
public:
    QByteArray write(const QVariant &root)
    {
        add(root);
        // Must be set before encoding, since containers write their references at this size. The
        // highest index decides: 256 objects still take one byte, 257 take two.
        m_refSize = bytesFor(m_objects.size() - 1);
        QByteArray out("bplist00");
        std::vector<quint64> offsets;
        offsets.reserve(m_objects.size());
        for (const Object &object : m_objects) {
            offsets.push_back(quint64(out.size()));
            encode(object, out);
        }
        const quint64 tableOffset = quint64(out.size());
        // Objects are written one after another, so the last offset is the largest and its size
        // fits them all.
        const int offsetSize = bytesFor(offsets.back());
        for (quint64 offset : offsets)
            appendBigEndian(out, offset, offsetSize);
        char trailer[trailerSize] = {};
        trailer[6] = char(offsetSize);
        trailer[7] = char(m_refSize);
        qToBigEndian<quint64>(m_objects.size(), trailer + 8);
        // The top object is 0, because add() takes the root's index before visiting its members.
        qToBigEndian<quint64>(0, trailer + 16);
        qToBigEndian<quint64>(tableOffset, trailer + 24);
        out.append(trailer, trailerSize);
        return out;
    }

private:
    struct Object
    {
        QVariant value;
        std::vector<quint64> refs; // a dictionary's keys, then its values
    };

    static void appendBigEndian(QByteArray &out, quint64 value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.append(char((value >> (8 * i)) & 0xFF));
    }

    static void appendInteger(QByteArray &out, qint64 value)
    {
        // Negative values need all eight bytes, since shorter integers are read back as unsigned.
        const int bytes = value < 0 ? 8 : bytesFor(quint64(value));
        // The low nibble is the base-2 logarithm of the size: 300 needs 2 bytes and becomes 0x11
        // 0x01 0x2C, while -1 becomes 0x13 and eight bytes of 0xFF.
        out.append(char((markerInt << 4) | std::countr_zero(unsigned(bytes))));
        appendBigEndian(out, quint64(value), bytes);
    }

    static void appendHeader(QByteArray &out, quint8 kind, quint64 count)
    {
        // The nibble value 0xF announces a separate count, so 14 is the largest that fits: an
        // array of 14 starts with 0xAE, one of 15 with 0xAF 0x10 0x0F.
        if (count < 0xF) {
            out.append(char((kind << 4) | count));
            return;
        }
        out.append(char((kind << 4) | 0xF));
        appendInteger(out, qint64(count));
    }

    quint64 add(const QVariant &value)
    {
        // Equal strings share one object, keys and values alike. The map {"a": "a"} gives two
        // objects: the map at index 0 with references 1 and 1, and the string at index 1.
        if (value.typeId() == QMetaType::QString) {
            const QString text = value.toString();
            const auto known = m_strings.constFind(text);
            if (known != m_strings.cend())
                return *known;
            // The size is the index the string is about to get, so nothing may be added between
            // here and the push below.
            m_strings.insert(text, m_objects.size());
        }
        const quint64 index = m_objects.size();
        m_objects.push_back({value, {}});
        // Collected in a local vector because the recursive calls grow m_objects and can move its
        // elements; a reference to the new entry would not survive them.
        std::vector<quint64> refs;
        quint64 uid = 0;
        if (isArchiveReference(value, &uid)) {
            // Encoded on its own: its key and number are not objects of the document.
        } else if (value.typeId() == QMetaType::QVariantList) {
            const QVariantList list = value.toList();
            refs.reserve(list.size());
            for (const QVariant &element : list)
                refs.push_back(add(element));
        } else if (value.typeId() == QMetaType::QVariantMap) {
            const QVariantMap map = value.toMap();
            refs.reserve(2 * map.size());
            // Both loops walk the map in the same order, so key i and value i end up exactly one
            // map size apart, as the format requires.
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                refs.push_back(add(it.key()));
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                refs.push_back(add(it.value()));
        }
        m_objects[index].refs = std::move(refs);
        return index;
    }

    void encode(const Object &object, QByteArray &out) const
    {
        const QVariant &value = object.value;
        switch (value.typeId()) {
        case QMetaType::Bool:
            out.append(char(value.toBool() ? markerTrue : markerFalse));
            break;
        case QMetaType::LongLong:
            appendInteger(out, value.toLongLong());
            break;
        case QMetaType::Double:
            out.append(char((markerReal << 4) | 3));
            appendBigEndian(out, std::bit_cast<quint64>(value.toDouble()), 8);
            break;
        case QMetaType::QDateTime: {
            // The reverse of the reader's conversion, from milliseconds since the Unix epoch to
            // seconds since the reference date.
            const double seconds = double(value.toDateTime().toMSecsSinceEpoch()) / 1000.0
                                   - double(referenceDateOffsetSeconds);
            out.append(char(markerDate));
            appendBigEndian(out, std::bit_cast<quint64>(seconds), 8);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            appendHeader(out, markerData, quint64(bytes.size()));
            out.append(bytes);
            break;
        }
        case QMetaType::QString: {
            const QString text = value.toString();
            bool ascii = true;
            // Stops at 0x7F although the reader would take Latin-1, so an accented letter puts the
            // whole string in UTF-16.
            for (QChar c : text)
                ascii = ascii && c.unicode() < 0x80;
            if (ascii) {
                appendHeader(out, markerASCII, quint64(text.size()));
                out.append(text.toLatin1());
            } else {
                // The count is in UTF-16 code units, so a character outside the basic plane counts
                // as two.
                appendHeader(out, markerUTF16, quint64(text.size()));
                for (QChar c : text)
                    appendBigEndian(out, c.unicode(), 2);
            }
            break;
        }
        case QMetaType::QVariantList:
        case QMetaType::QVariantMap: {
            quint64 uid = 0;
            if (isArchiveReference(value, &uid)) {
                const int bytes = bytesFor(uid);
                // The size goes into the low nibble less one: reference 300 is written as 0x81
                // 0x01 0x2C.
                out.append(char((markerUID << 4) | (bytes - 1)));
                appendBigEndian(out, uid, bytes);
                break;
            }
            const bool dict = value.typeId() == QMetaType::QVariantMap;
            // A dictionary's count is its number of entries, half of its references. An empty
            // container is its marker byte alone.
            appendHeader(out, dict ? markerDict : markerArray, dict ? object.refs.size() / 2 : object.refs.size());
            for (quint64 ref : object.refs)
                appendBigEndian(out, ref, m_refSize);
            break;
        }
        default:
            // Normalised values hold nothing else.
            Q_UNREACHABLE();
        }
    }

    std::vector<Object> m_objects;
    QHash<QString, quint64> m_strings;
    int m_refSize = 1;
};

} // namespace

QVariant readBinary(const QByteArray &data, Error *error)
{
    return Reader(data, error).read();
}

// The value must already be normalised to the types encode() handles; no failure is reported
// through error.
QByteArray writeBinary(const QVariant &value, Error *error)
{
    Q_UNUSED(error);
    return Writer().write(value);
}

} // namespace foundation::plist
