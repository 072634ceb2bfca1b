/*
 * Tests the property list reader and writer, in binary and XML, together with the JSON one. A
 * shared table of values is written, read back and compared with its normalized form, and also
 * passed through libplist as a second opinion. Small builders then assemble binary documents byte
 * by byte, which allows false counts, offsets and references that the writer would not produce.
 * Malformed input must give an invalid value and an error, and values that a form cannot hold must
 * give empty output and an error.
 */
#include "foundation/JSONSerialization.h"
#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QPoint>
#include <QtEndian>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Takes an ISO text with its trailing Z and gives a UTC time, so comparisons do not depend on the
// machine's time zone.
QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

// Fixes the stored type as qint64. A bare literal would be stored as int, which differs from the
// type that integers have after reading.
QVariant int64(qint64 value)
{
    return QVariant::fromValue<qint64>(value);
}

// Depth 0 is already one empty list, so the result holds depth + 1 lists: nestedLists(2) is
// [[[]]]. Callers that want exactly maximumDepth lists pass maximumDepth - 1.
QVariantList nestedLists(int depth)
{
    QVariantList value;
    // The element is wrapped in a QVariant by hand: braces around a lone QVariantList copy it
    // for some compilers instead of nesting it.
    for (int i = 0; i < depth; ++i)
        value = QVariantList{QVariant(value)};
    return value;
}

// Bit flags: All is 1 + 2 + 4. They are unscoped so that Binary | XML can be kept in an int, and
// are distinct from the scoped PropertyListFormat values of the same names.
enum Forms { Binary = 1, XML = 2, JSON = 4, All = 7 };

// A value with the forms that can hold it. A form missing from the flags is tested too: its writer
// must refuse the value.
struct RoundTrip
{
    const char *name;
    QVariant value;
    int forms;
};

// Supplies both the round-trip test and the comparison with the library, so a new entry is checked
// by both if its flags include XML.
std::vector<RoundTrip> roundTrips()
{
    // Odd keys map to strings and even ones to integers, so "key 3" gives "value 3" and "key 2"
    // gives 2000. With 300 keys and 300 different values, the objects outnumber the 256 that a
    // one-byte reference can address in the binary form.
    QVariantMap manyKeys;
    for (int i = 0; i < 300; ++i)
        manyKeys.insert(QString("key %1").arg(i), i % 2 ? QVariant(QString("value %1").arg(i)) : int64(i * 1000));
    // Forty elements pass the point where the binary form's count no longer fits in the four low
    // bits of the marker.
    QVariantList longList;
    for (int i = 0; i < 40; ++i)
        longList.append(int64(i));
    // Runs through each byte value from 0 to 255 and then 0 to 43 again, with a length that needs
    // more than one byte.
    QByteArray binary;
    for (int i = 0; i < 300; ++i)
        binary.append(char(i));
    // Built from the character: text literals would go through the decoders that drop it.
    const QString bom(QChar(0xFEFF));

    // The integers sit on both sides of the one-, two- and four-byte limits and at both ends of
    // qint64. The last entry makes exactly maximumDepth nested lists, the deepest that must still
    // be accepted.
    return {
        {"empty dictionary", QVariantMap{}, All},
        {"empty array", QVariantList{}, All},
        {"nested", QVariantMap{{"audioBoard", QVariantMap{{"speakers", QVariantList{QVariantMap{{"volume", 0.75}}, "x"}}}},
                               {"enabled", true}, {"empty", QVariantMap{}}, {"none", QVariantList{}}}, All},
        {"unicode", QVariantList{"Küche", "日本語のスピーカー", "emoji 🎵🔊", "e\u0301", "שלום", ""}, All},
        // A decoder that takes a leading U+FEFF for a byte-order mark drops it from the value.
        {"byte-order mark opening a string or key",
         QVariantMap{{bom + "key", QVariantList{bom, bom + "text", "mid" + bom + "dle"}}}, All},
        {"long strings and keys", QVariantMap{{QString(40, 'k'), QString(1000, 'v')}, {"é" + QString(20, 'x'), "ü"}}, All},
        {"integers", QVariantList{int64(0), int64(1), int64(-1), int64(255), int64(256), int64(65535), int64(65536),
                                  int64(4294967295LL), int64(4294967296LL), int64(-2147483648LL),
                                  int64(std::numeric_limits<qint64>::max()), int64(std::numeric_limits<qint64>::min())},
         All},
        {"reals", QVariantList{0.1, -1e300, 1.5e-300, 3.25, -0.5}, All},
        {"booleans", QVariantMap{{"yes", true}, {"no", false}}, All},
        {"more than fifteen elements", longList, All},
        {"many keys", manyKeys, All},
        {"data", QVariantList{QByteArray(), QByteArray("\x00\xff\x01", 3), binary}, Binary | XML},
        {"dates", QVariantList{utc("2001-01-01T00:00:00Z"), utc("2024-02-29T12:34:56Z"), utc("1970-01-01T00:00:00Z"),
                               utc("2068-12-31T23:59:59Z")},
         Binary | XML},
        {"dates beyond the XML range, with milliseconds",
         QVariantList{QDateTime::fromMSecsSinceEpoch(1234567890123LL, Qt::UTC), utc("2200-01-01T00:00:00Z"),
                      utc("1900-06-01T00:00:00Z")},
         Binary},
        {"control characters", QVariantList{QString("a\x01b"), QString(QChar(0)) + "nul"}, Binary | JSON},
        {"deepest nesting allowed", nestedLists(PropertyListSerialization::maximumDepth - 1), All},
    };
}

/// A document converted by the independent library: read in one form, written in the other.
QByteArray throughLibrary(const QByteArray &data, PropertyListFormat to)
{
    plist_t root = nullptr;
    // The target decides how the input is read: a request for XML means the data is binary, and
    // the other way round. Passing data already in the target form fails to parse and gives an
    // empty array.
    if (to == PropertyListFormat::XML)
        plist_from_bin(data.constData(), uint32_t(data.size()), &root);
    else
        plist_from_xml(data.constData(), uint32_t(data.size()), &root);
    if (!root)
        return {};
    char *out = nullptr;
    uint32_t length = 0;
    if (to == PropertyListFormat::XML)
        plist_to_xml(root, &out, &length);
    else
        plist_to_bin(root, &out, &length);
    // The bytes are copied here, so the library's buffer can be freed next. That buffer and the
    // tree are released separately.
    const QByteArray converted(out, length);
    std::free(out);
    plist_free(root);
    return converted;
}

// Searches lists and map values to any depth. Only qint64 counts as an integer, so the value must
// be normalized first: an int of -1 would not be noticed.
bool hasNegativeInteger(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &element : value.toList())
            if (hasNegativeInteger(element))
                return true;
        return false;
    }
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (const QVariant &element : map)
            if (hasNegativeInteger(element))
                return true;
        return false;
    }
    return value.typeId() == QMetaType::LongLong && value.toLongLong() < 0;
}

} // namespace

// For each value, every form either round-trips to the normalized value or refuses to write it, as
// the flags say.
TEST(PropertyList, RoundTripsThroughEveryForm)
{
    for (const RoundTrip &c : roundTrips()) {
        SCOPED_TRACE(c.name);
        // Comparison is with the normalized value, not the original, because reading gives the
        // normalized types.
        const QVariant expected = PropertyListSerialization::normalizedPropertyList(c.value);
        ASSERT_TRUE(expected.isValid());
        for (const PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
            const bool binary = format == PropertyListFormat::Binary;
            SCOPED_TRACE(binary ? "binary" : "XML");
            Error error;
            const QByteArray data = PropertyListSerialization::dataWithPropertyList(c.value, format, &error);
            // The form cannot hold this value, for example a date in the year 2200 in XML. There
            // is nothing to read back, so the loop moves on after checking the refusal.
            if (!(c.forms & (binary ? Binary : XML))) {
                EXPECT_TRUE(data.isEmpty());
                EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSPropertyListWriteInvalidError)) << error.debugDescription().toStdString();
                continue;
            }
            ASSERT_FALSE(data.isEmpty()) << error.debugDescription().toStdString();
            // Starts as the wrong format, so the check below passes only if the reader really sets
            // it.
            PropertyListFormat detected = binary ? PropertyListFormat::XML : PropertyListFormat::Binary;
            const QVariant back = PropertyListSerialization::propertyListWithData(data, &detected, &error);
            EXPECT_EQ(detected, format);
            EXPECT_EQ(back, expected) << error.debugDescription().toStdString();
        }
        Error error;
        const QByteArray json = JSONSerialization::dataWithJSONObject(c.value, JSONSerialization::WritingOption::Compact, &error);
        // Raw data and dates end here, since their flags leave JSON out.
        if (!(c.forms & JSON)) {
            EXPECT_TRUE(json.isEmpty());
            EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSPropertyListWriteInvalidError));
            continue;
        }
        ASSERT_FALSE(json.isEmpty()) << error.debugDescription().toStdString();
        EXPECT_EQ(JSONSerialization::JSONObjectWithData(json, &error), expected) << json.left(200).toStdString();
    }
}

// Reading back our own output would hide a mistake made the same way in writer and reader. Here
// libplist stands in for one side at a time.
TEST(PropertyList, BinaryFormAgreesWithAnIndependentImplementation)
{
    for (const RoundTrip &c : roundTrips()) {
        // Both directions pass through XML, so a value that XML cannot hold has no route.
        if (!(c.forms & XML))
            continue;
        SCOPED_TRACE(c.name);
        const QVariant expected = PropertyListSerialization::normalizedPropertyList(c.value);
        const QByteArray ours = PropertyListSerialization::dataWithPropertyList(c.value, PropertyListFormat::Binary);
        // Our binary is read by the library and comes back as XML: this checks our binary writer.
        EXPECT_EQ(PropertyListSerialization::propertyListWithData(throughLibrary(ours, PropertyListFormat::XML)), expected);

        // The library writes negative integers in a 16-byte form that nothing reads back as
        // negative; everything else it writes we read as it meant it.
        if (hasNegativeInteger(expected))
            continue;
        // The reverse path: our XML becomes the library's binary, which checks our binary reader
        // on bytes we did not write.
        const QByteArray theirs = throughLibrary(PropertyListSerialization::dataWithPropertyList(c.value, PropertyListFormat::XML),
                                                 PropertyListFormat::Binary);
        ASSERT_FALSE(theirs.isEmpty());
        EXPECT_EQ(PropertyListSerialization::propertyListWithData(theirs), expected);
    }
}

// An integer above the qint64 range is taken by its low 64 bits: 2^64 - 2 has the same bits as -2.
// The XML reader must agree with the binary one.
TEST(PropertyList, UnsignedSixtyFourBitIntegersKeepTheirBits)
{
    // 2^64 - 2 as another writer stores it: a 16-byte integer.
    QByteArray doc("bplist00");
    // The low four bits of the marker give the size as a power of two: 4 means 2^4 = 16 bytes. The
    // upper eight are zero and the lower eight carry the value.
    doc.append('\x14');
    doc.append(QByteArray(8, '\0'));
    doc.append(QByteArray::fromHex("fffffffffffffffe"));
    // The single entry of the table: the object starts at byte 8, right after the header.
    doc.append('\x08'); // offset table
    QByteArray trailer(32, '\0');
    // Bytes 6 and 7 of the trailer give the width of a table entry and of a reference, one byte
    // each here.
    trailer[6] = 1;
    trailer[7] = 1;
    qToBigEndian<quint64>(1, trailer.data() + 8);
    // The document is 8 + 17 + 1 = 26 bytes so far, which puts the table at 25. This must be
    // computed before the trailer is appended.
    qToBigEndian<quint64>(doc.size() - 1, trailer.data() + 24);
    doc.append(trailer);
    EXPECT_EQ(PropertyListSerialization::propertyListWithData(doc), int64(-2));
    EXPECT_EQ(PropertyListSerialization::propertyListWithData("<plist><integer>18446744073709551614</integer></plist>"),
              int64(-2));
}

namespace {

/// A binary document from raw objects: each entry is one object's bytes; object 0 is the top.
QByteArray binaryDocument(const std::vector<QByteArray> &objects, int refSize = 1,
                          std::optional<quint64> objectCount = {}, std::optional<quint64> tableOffset = {})
{
    // Objects are laid down in the given order after the eight-byte header, so the index in the
    // vector is the number used by references. Nothing is checked, which lets callers pass broken
    // objects.
    QByteArray doc("bplist00");
    std::vector<quint64> offsets;
    for (const QByteArray &object : objects) {
        // Recorded before the append, so it is the start of the object; the first one is at 8.
        offsets.push_back(doc.size());
        doc.append(object);
    }
    const quint64 table = doc.size();
    for (quint64 offset : offsets) {
        char bytes[4];
        qToBigEndian<quint32>(quint32(offset), bytes);
        doc.append(bytes, 4);
    }
    QByteArray trailer(32, '\0');
    // Table entries are four bytes wide whatever refSize is, enough for the deepest chains built
    // here. The reference width must match how the caller encoded its arrays and dictionaries.
    trailer[6] = 4;
    trailer[7] = char(refSize);
    // The two optional arguments replace the true count and table position, to make a trailer that
    // contradicts the document. The top object's number, bytes 16 to 23, stays 0.
    qToBigEndian<quint64>(objectCount.value_or(objects.size()), trailer.data() + 8);
    qToBigEndian<quint64>(tableOffset.value_or(table), trailer.data() + 24);
    return doc + trailer;
}

/// An array object of one-byte references.
QByteArray arrayOf(std::initializer_list<int> refs)
{
    // The count goes into the low four bits, where 15 has a special meaning, so this suits at most
    // 14 references, each below 256. arrayOf({1, 1}) gives the bytes A2 01 01.
    QByteArray object(1, char(0xA0 | refs.size()));
    for (int ref : refs)
        object.append(char(ref));
    return object;
}

/// A chain of `depth` arrays, each holding the next, with four-byte references.
QByteArray deepBinary(int depth)
{
    std::vector<QByteArray> objects;
    // A depth of 3 gives A1 00000001, A1 00000002 and A0: two arrays pointing at the next one,
    // then an empty array that ends the chain.
    for (int i = 0; i < depth; ++i) {
        QByteArray object("\xA1", 1);
        char ref[4];
        qToBigEndian<quint32>(quint32(std::min(i + 1, depth - 1)), ref);
        object.append(i + 1 < depth ? QByteArray(ref, 4) : QByteArray());
        if (i + 1 == depth)
            object = QByteArray("\xA0", 1);
        objects.push_back(object);
    }
    return binaryDocument(objects, 4);
}

/// An array object of two-byte references.
QByteArray arrayOfWide(const std::vector<quint16> &refs)
{
    QByteArray object;
    // Up to 14 the count fits in the marker itself.
    if (refs.size() < 15) {
        object.append(char(0xA0 | refs.size()));
    } else {
        // Low bits of 15 mean that the count follows as an integer object, here marker 0x11 for
        // two bytes. 2000 references begin with AF 11 07 D0.
        object.append("\xAF\x11", 2);
        char count[2];
        qToBigEndian<quint16>(quint16(refs.size()), count);
        object.append(count, 2);
    }
    for (quint16 ref : refs) {
        char bytes[2];
        qToBigEndian<quint16>(ref, bytes);
        object.append(bytes, 2);
    }
    return object;
}

/// A data (0x4) or ASCII string (0x5) object of 4096 bytes.
QByteArray fourKilobytes(char kind, char fill)
{
    // Low bits of 15 announce a separate count: 0x11 for a two-byte integer, then 0x1000 = 4096.
    // The length 3 is given explicitly because the last count byte is zero and would end a C
    // string.
    return QByteArray(1, char((kind << 4) | 0xF)) + QByteArray("\x11\x10\x00", 3) + QByteArray(4096, fill);
}

// Gives exactly depth arrays, the innermost empty, unlike nestedLists, which gives one more than
// its argument.
QByteArray deepXML(int depth)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + QByteArray("<array>").repeated(depth)
           + QByteArray("</array>").repeated(depth) + "</plist>";
}

} // namespace

TEST(PropertyList, MalformedDocumentsGiveAnError)
{
    // Forty arrays each holding the next one twice: 2^40 values from 41 objects.
    std::vector<QByteArray> bomb;
    // Object i is A2 followed by i + 1 twice, so object 0 refers to 1 and object 39 to 40, the
    // boolean pushed after the loop.
    for (int i = 0; i < 40; ++i)
        bomb.push_back(arrayOf({i + 1, i + 1}));
    bomb.push_back(QByteArray("\x09", 1));
    // Fifteen arrays each holding the next twice, then a string of 4 KB: 4 KB of document that
    // stands for 128 MiB of text.
    std::vector<QByteArray> textBomb;
    // Objects 0 to 14 double the string fifteen times: 2^15 * 4096 bytes = 2^27.
    for (int i = 0; i < 15; ++i)
        textBomb.push_back(arrayOf({i + 1, i + 1}));
    textBomb.push_back(fourKilobytes(0x5, 'a'));
    // The top array holds a chain 300 deep (object 1) and a chain 250 deep that ends in that same
    // object 1: each chain alone is within the depth limit, the second path through it is not.
    std::vector<QByteArray> deepShared{arrayOfWide({1, 301})};
    for (quint16 i = 1; i < 300; ++i)
        deepShared.push_back(arrayOfWide({quint16(i + 1)}));
    // Object 300 is empty and ends the first chain, which runs from 1 to 300.
    deepShared.push_back(arrayOfWide({}));
    // The second chain takes objects 301 to 550; the last of them is pushed after the loop.
    for (quint16 i = 301; i < 550; ++i)
        deepShared.push_back(arrayOfWide({quint16(i + 1)}));
    // Through this link the second path is 1 + 250 + 300 = 551 arrays deep. The top array lists
    // object 1 first, so it has already been decoded at a shallow level when this path reaches it.
    // A depth check made only on first decoding would miss it.
    deepShared.push_back(arrayOfWide({1}));

    // Raw bytes in the table read as marker, then count or references. AF 13 10 00... is an array
    // whose eight-byte count is 2^60; 5F 10 FF is a string claiming 255 characters with three
    // present; D1 01 01 is a one-pair dictionary whose key and value are both object 1, an
    // integer. The XML texts with a NUL byte give their length explicitly, because the text would
    // otherwise end at the NUL. The entities grow tenfold at each step, from 10 characters for a
    // to 10^6 for f, used ten times.
    const struct
    {
        const char *name;
        QByteArray data;
        // Entries that name no code expect this one; only the unknown binary version gives
        // another.
        qint64 code = NSPropertyListReadCorruptError;
    } cases[] = {
        {"empty", QByteArray()},
        {"text", "hello, world"},
        {"binary header only", "bplist00"},
        {"unknown binary version", "bplist15" + QByteArray(40, '\0'), NSPropertyListReadUnknownVersionError},
        {"table beyond the end", binaryDocument({QByteArray("\x09", 1)}, 1, {}, 1000)},
        {"object count beyond the table", binaryDocument({QByteArray("\x09", 1)}, 1, 1000000000000ULL)},
        {"reference beyond the objects", binaryDocument({arrayOf({5})})},
        {"array counting 2^60 elements", binaryDocument({QByteArray::fromHex("af131000000000000000")})},
        {"string longer than the document", binaryDocument({QByteArray::fromHex("5f10ff") + "abc"})},
        {"dictionary key not a string", binaryDocument({QByteArray::fromHex("d10101"), QByteArray("\x10\x01", 2)})},
        {"array holding itself", binaryDocument({arrayOf({0})})},
        {"nested too deeply (binary)", deepBinary(PropertyListSerialization::maximumDepth + 1)},
        {"nested 200000 deep (binary)", deepBinary(200000)},
        {"shared references expanding to 2^40 values", binaryDocument(bomb)},
        {"shared references expanding to 128 MiB of text", binaryDocument(textBomb)},
        {"a shared array reached again too deep", binaryDocument(deepShared, 2)},
        {"unknown object type", binaryDocument({QByteArray("\x70", 1)})},
        {"XML truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1</integer>"},
        {"XML wrong root", "<html><body>no</body></html>"},
        {"XML without a value", "<plist version=\"1.0\"></plist>"},
        {"XML with two values", "<plist><true/><false/></plist>"},
        {"XML key without a value", "<plist><dict><key>a</key></dict></plist>"},
        {"XML value without a key", "<plist><dict><string>a</string></dict></plist>"},
        {"XML unknown element", "<plist><number>1</number></plist>"},
        {"XML integer that is text", "<plist><integer>abc</integer></plist>"},
        {"XML integer with leading zero", "<plist><integer>010</integer></plist>"},
        {"XML integer beyond 64 bits", "<plist><integer>18446744073709551616</integer></plist>"},
        {"XML real that is text", "<plist><real>one</real></plist>"},
        {"XML date that is not one", "<plist><date>yesterday</date></plist>"},
        {"XML date out of range", "<plist><date>2100-01-01T00:00:00Z</date></plist>"},
        {"XML data not Base64", "<plist><data>@@@@</data></plist>"},
        {"XML text between elements", "<plist><array>loose<true/></array></plist>"},
        {"XML control character", "<plist><string>a\x01</string></plist>"},
        {"XML NUL byte in a string", QByteArray("<plist><string>a\0b</string></plist>", 35)},
        {"XML NUL byte in a key", QByteArray("<plist><dict><key>a\0</key><true/></dict></plist>", 48)},
        {"XML NUL as a character reference", "<plist><string>a&#0;b</string></plist>"},
        {"XML backspace", "<plist><string>a\x08b</string></plist>"},
        {"XML nested too deeply", deepXML(PropertyListSerialization::maximumDepth + 1)},
        {"XML nested 100000 deep", deepXML(100000)},
        {"XML entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
         "<plist><string>&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;</string></plist>"},
        {"larger than the limit", QByteArray(PropertyListSerialization::maximumDocumentSize + 1, ' ')},
    };
    // The two depth limits are tested one array past the maximum and then far past it, where
    // unbounded recursion would exhaust the stack.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // The detected format is not wanted, so null is passed for it.
        const QVariant value = PropertyListSerialization::propertyListWithData(c.data, nullptr, &error);
        EXPECT_FALSE(value.isValid());
        EXPECT_TRUE(error.is(NSCocoaErrorDomain, c.code)) << error.debugDescription().toStdString();
        // An error code alone is not enough; the message has to be there as well.
        EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
}

// Checks sharing, not just equal content: isSharedWith is true only if two Qt containers use the
// same underlying storage.
TEST(PropertyList, AnObjectReferencedManyTimesIsDecodedOnce)
{
    // An array that refers 1000 times to one 4 KB data object and 1000 times to one dictionary
    // {"key": that data}: 8 MB if every reference made its own copy.
    const QByteArray blob(4096, 'z');
    // Elements 0 to 999 refer to object 1, the data; the resize fills 1000 to 1999 with references
    // to object 2, the dictionary.
    std::vector<quint16> refs(1000, 1);
    refs.resize(2000, 2);
    // The dictionary D1 0003 0001 has one pair: its key is object 3, the string 0x53 "key", and
    // its value object 1. The references are two bytes wide, hence the 2 as the last argument.
    const QByteArray doc = binaryDocument({arrayOfWide(refs), fourKilobytes(0x4, 'z'), QByteArray::fromHex("d100030001"),
                                           QByteArray("\x53key", 4)},
                                          2);
    Error error;
    const QVariantList list = PropertyListSerialization::propertyListWithData(doc, nullptr, &error).toList();
    // Stops the test on a wrong size, because the indexing below relies on 2000 elements.
    ASSERT_EQ(list.size(), 2000) << error.debugDescription().toStdString();
    const QByteArray first = list[0].toByteArray();
    const QVariantMap firstMap = list[1000].toMap();
    EXPECT_EQ(first, blob);
    EXPECT_EQ(firstMap, (QVariantMap{{"key", blob}}));
    // The data inside the dictionary must be the very buffer that the array's own elements use, so
    // sharing holds across containers.
    EXPECT_TRUE(firstMap.value("key").toByteArray().isSharedWith(first));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(list[i].toByteArray().isSharedWith(first)) << "element " << i;
        ASSERT_TRUE(list[1000 + i].toMap().isSharedWith(firstMap)) << "element " << 1000 + i;
    }
}

// A partly received document must not be taken for a shorter valid one, wherever the cut falls.
TEST(PropertyList, EveryTruncationOfADocumentIsRefused)
{
    const QVariant value = QVariantMap{{"name", "Küche"}, {"list", QVariantList{int64(1), 2.5, true, QByteArray("x")}},
                                       {"date", utc("2020-01-02T03:04:05Z")}};
    for (const PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const QByteArray data = PropertyListSerialization::dataWithPropertyList(value, format);
        // An XML document cut after its last element is still whole.
        const qsizetype whole = format == PropertyListFormat::XML ? data.lastIndexOf("</plist>") + 8 : data.size();
        // Starts at 0, the empty document, and stops one short of the complete one. For XML that
        // means losing at least the final ">" of the closing tag; the added 8 is the length of
        // that tag.
        for (qsizetype length = 0; length < whole; ++length) {
            Error error;
            // The cut text still has to fail as corrupt, not merely give an invalid value, so the
            // code is checked for each length.
            const QVariant back = PropertyListSerialization::propertyListWithData(data.left(length), nullptr, &error);
            EXPECT_FALSE(back.isValid()) << "length " << length;
            EXPECT_EQ(error.code(), NSPropertyListReadCorruptError) << "length " << length;
        }
    }
}

// The writer, the validity check and the JSON check must agree on what is refused. Accepted values
// of other numeric types are converted instead, as the last comparison shows: 7u becomes the
// qint64 7.
TEST(PropertyList, ValuesThatAreNotPropertyListsAreRefused)
{
    const struct
    {
        const char *name;
        // The point inside a dictionary sits within a list as well, so the check has to descend
        // through both kinds of container. The largest quint64 is refused here although the
        // readers accept such integers by their bits.
        QVariant value;
    } cases[] = {
        {"a point", QVariant::fromValue(QPoint(1, 2))},
        {"an empty value", QVariant()},
        {"a point inside a dictionary", QVariantMap{{"k", QVariantList{QVariant::fromValue(QPoint())}}}},
        {"an unsigned integer beyond qint64", QVariant::fromValue<quint64>(std::numeric_limits<quint64>::max())},
        {"an invalid date", QDateTime()},
        {"nesting beyond the limit", nestedLists(PropertyListSerialization::maximumDepth + 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
            Error error;
            EXPECT_TRUE(PropertyListSerialization::dataWithPropertyList(c.value, format, &error).isEmpty());
            EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSPropertyListWriteInvalidError));
            // The check without writing must give the same answer as the attempt to write, for the
            // same format.
            EXPECT_FALSE(PropertyListSerialization::propertyListIsValidForFormat(c.value, format));
        }
        EXPECT_FALSE(JSONSerialization::isValidJSONObject(c.value));
    }
    // Other integer and real types are taken as qint64 and double.
    EXPECT_EQ(PropertyListSerialization::normalizedPropertyList(QVariantList{7, 7u, 2.5f, QStringList{"a"}}),
              QVariant(QVariantList{int64(7), int64(7), 2.5, QVariantList{"a"}}));
}

// Covers what JSON lacks compared with the other forms, the strictness of the reader, the option
// that keeps nulls, and how numbers are typed.
TEST(JSON, RefusesWhatJSONCannotHoldAndReadsNumbersByTheirForm)
{
    // The text entry is refused because of its position: the same string inside a list can be
    // written.
    const struct
    {
        const char *name;
        QVariant value;
    } unwritable[] = {
        {"data", QVariantMap{{"d", QByteArray("x")}}},
        {"date", QVariantList{QDateTime::currentDateTimeUtc()}},
        {"NaN", QVariantList{std::nan("")}},
        {"infinity", QVariantList{HUGE_VAL}},
        {"top-level string", "text"},
    };
    for (const auto &c : unwritable) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_TRUE(JSONSerialization::dataWithJSONObject(c.value, JSONSerialization::WritingOption::Compact, &error).isEmpty());
        EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSPropertyListWriteInvalidError));
    }
    // By default a null is an error, even inside an object, and so is a bare scalar at the top.
    // The nesting case has one array more than the limit.
    const struct
    {
        const char *name;
        QByteArray json;
    } unreadable[] = {
        {"truncated", "{\"a\": [1, 2"},
        {"trailing comma", "[1,]"},
        {"null inside", "{\"a\": null}"},
        {"top-level scalar", "42"},
        {"nested too deeply", QByteArray("[").repeated(PropertyListSerialization::maximumDepth + 1)
                                  + QByteArray("]").repeated(PropertyListSerialization::maximumDepth + 1)},
        {"empty", ""},
    };
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.name);
        Error error;
        // An invalid value marks failure. The kept nulls further down are different: they have a
        // type of their own.
        EXPECT_FALSE(JSONSerialization::JSONObjectWithData(c.json, &error).isValid());
        EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSPropertyListReadCorruptError));
    }
    // Asked to keep them, nulls read as the null value, wherever they stand; the rest as before.
    const QVariant kept = JSONSerialization::JSONObjectWithData("{\"a\": null, \"b\": [1, null, {\"c\": null}]}", nullptr,
                                                                JSONSerialization::ReadingOption::KeepNull);
    // Checked first, since toMap on another type would give an empty map and hide the cause of the
    // failures that follow.
    ASSERT_EQ(kept.typeId(), QMetaType::QVariantMap);
    // A missing key would give a QVariant without a type, so comparing the type tells a kept null
    // from a lost entry.
    EXPECT_EQ(kept.toMap().value("a").typeId(), QMetaType::Nullptr);
    const QVariantList list = kept.toMap().value("b").toList();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0], QVariant(int64(1)));
    EXPECT_EQ(list[1].typeId(), QMetaType::Nullptr);
    EXPECT_EQ(list[2].toMap().value("c").typeId(), QMetaType::Nullptr);
    // Keeping nulls must not relax the rest of the grammar: the trailing comma is still refused.
    EXPECT_FALSE(JSONSerialization::JSONObjectWithData("{\"a\": [1,]}", nullptr, JSONSerialization::ReadingOption::KeepNull).isValid());
    // The type follows the value: 2.0 has no fraction and reads as the integer 2, 2.5 stays a
    // real, and so does 1e300, which no qint64 can hold. The largest qint64 must arrive exactly,
    // which a detour through double would not allow.
    EXPECT_EQ(JSONSerialization::JSONObjectWithData("[2, 2.5, 2.0, 1e300, 9223372036854775807]"),
              QVariant(QVariantList{int64(2), 2.5, int64(2), 1e300, int64(std::numeric_limits<qint64>::max())}));
    // Called without options, the writer adds no white space. The key a comes before b because
    // QVariantMap keeps its keys sorted, whatever the order of insertion.
    EXPECT_EQ(JSONSerialization::dataWithJSONObject(QVariantMap{{"b", 1}, {"a", QVariantList{true, "x"}}}),
              QByteArray("{\"a\":[true,\"x\"],\"b\":1}"));
}
