/*
 * Tests archiving of plain values (lists, maps, strings, numbers) and the refusals on the way
 * back. One path archives a nested value and decodes it again. The other builds archives by hand:
 * ref and classObject make the entries, archiveWithObjects wraps them in the archive dictionary
 * and serializes it, and KeyedUnarchiver must either return a value or leave an invalid QVariant
 * with a given error code. The hand-made archives depend on position, since a reference is just an
 * index into the object list, so inserting an entry shifts the meaning of the references after it.
 */
#include "foundation/KeyedArchiver.h"
#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

namespace {

// The classes most decoding cases allow. Cases that test the filter itself pass a smaller set,
// such as the array class alone, so that strings or numbers are refused.
const QSet<QString> kPlainClasses{NSArrayClassName, NSMutableArrayClassName, NSDictionaryClassName,
                                  NSMutableDictionaryClassName, NSStringClassName, NSNumberClassName};

// A reference is a one-entry map, which the binary writer stores as a UID. ref(2) therefore stands
// for the entry at index 2 of the object list.
QVariant ref(qint64 uid)
{
    return QVariantMap{{QStringLiteral("CF$UID"), uid}};
}

/// A hand-made archive around the given objects, root at index 1.
QByteArray archiveWithObjects(const QVariantList &objects, qint64 root = 1)
{
    // The root is named by reference, not stored in place. Index 0 is left for the "$null" entry
    // by the callers, which is why the default root is 1 and a root of 0 means nil.
    const QVariantMap archive{{QStringLiteral("$archiver"), QStringLiteral("NSKeyedArchiver")},
                              {QStringLiteral("$version"), qint64(100000)},
                              {QStringLiteral("$top"), QVariantMap{{QStringLiteral("root"), ref(root)}}},
                              {QStringLiteral("$objects"), objects}};
    return PropertyListSerialization::dataWithPropertyList(archive, PropertyListFormat::Binary);
}

// Describes a class the way an instance's $class reference expects to find it: its own name, then
// the list of names from the class up to NSObject.
QVariant classObject(const QString &name)
{
    return QVariantMap{{QStringLiteral("$classname"), name},
                       {QStringLiteral("$classes"), QVariantList{name, QStringLiteral("NSObject")}}};
}

TEST(KeyedArchiverTest, RoundTripsNestedValuesAndWritesReferencesAsUIDs)
{
    // The mix covers a boolean, a negative integer, a real, an empty list, and a string that
    // occurs both inside the map and beside it, so that sharing can be counted in the bytes.
    const QVariantList value{
        QVariantMap{{QStringLiteral("uid"), QStringLiteral("aufx.abcd.wxyz")},
                    {QStringLiteral("isV3"), false},
                    {QStringLiteral("n"), qint64(-7)},
                    {QStringLiteral("x"), 2.5}},
        QStringLiteral("aufx.abcd.wxyz"),
        QVariantList{},
    };
    Error error;
    // The assertion below stops the test on an empty result, because the later checks would only
    // repeat the same failure.
    const QByteArray data = KeyedArchiver::archivedDataWithRootObject(value, &error);
    ASSERT_FALSE(data.isEmpty()) << error.debugDescription().toStdString();
    EXPECT_TRUE(data.startsWith("bplist00"));
    // The repeated string is stored once: the archive shares equal strings.
    EXPECT_EQ(data.count("aufx.abcd.wxyz"), 1);
    EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, data, &error), QVariant(value));

    // References read back as {"CF$UID": n} and are written back as references.
    const QVariant plist = PropertyListSerialization::propertyListWithData(data);
    // Decoding the rewritten bytes works only if the references survived as references. Written as
    // ordinary dictionaries, they would no longer be the UIDs the first archive held.
    const QByteArray rewritten = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
    EXPECT_EQ(KeyedUnarchiver::unarchivedObjectOfClasses(kPlainClasses, rewritten), QVariant(value));
}

TEST(KeyedArchiverTest, RefusesValuesThatAreNotPlain)
{
    Error error;
    // Raw bytes are refused even when nested in a list, so the check has to reach the elements and
    // not just the root. Failure shows as an empty result plus the write error.
    EXPECT_TRUE(KeyedArchiver::archivedDataWithRootObject(QVariantList{QByteArray("x")}, &error).isEmpty());
    EXPECT_EQ(error.code(), NSPropertyListWriteInvalidError);
}

TEST(KeyedArchiverTest, DecodingKeepsToTheAllowedClassesAndRefusesMalformedArchives)
{
    // Both class entries are built once and placed at index 2 of the archives below, where the
    // root's $class reference points.
    const QVariant arrayClass = classObject(NSArrayClassName);
    const QVariant dictClass = classObject(NSDictionaryClassName);
    const QVariant objects = QStringLiteral("NS.objects");
    const QVariant keys = QStringLiteral("NS.keys");
    // One archive to decode, with the set of classes it may contain and the expected outcome; the
    // text names the case in failure messages.
    struct Case
    {
        const char *what;
        QByteArray data;
        QSet<QString> allowed;
        qint64 code; // 0: decodes
    };
    // Most entries share one layout: index 0 is "$null", 1 the root, 2 its class and 3 an element.
    // So ref(1) inside the root's own objects makes a cycle, ref(0) puts nil into the array, and
    // ref(99) points past the end. In the number-as-key case, ref(3) serves as both key and
    // object, and only its use as a key is wrong.
    const Case cases[] = {
        {"a string root", archiveWithObjects({QStringLiteral("$null"), QStringLiteral("x")}), kPlainClasses, 0},
        {"a class not allowed",
         archiveWithObjects({QStringLiteral("$null"), QVariantMap{{QStringLiteral("$class"), ref(2)}}, classObject("NSURL")}),
         kPlainClasses, NSCoderReadCorruptError},
        {"strings not allowed", archiveWithObjects({QStringLiteral("$null"), QStringLiteral("x")}),
         {NSArrayClassName}, NSCoderReadCorruptError},
        {"numbers not allowed",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)}, {objects.toString(), QVariantList{ref(3)}}},
                             arrayClass, qint64(1)}),
         {NSArrayClassName}, NSCoderReadCorruptError},
        {"an array that holds itself",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)}, {objects.toString(), QVariantList{ref(1)}}},
                             arrayClass}),
         kPlainClasses, NSCoderReadCorruptError},
        {"a reference out of range",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)}, {objects.toString(), QVariantList{ref(99)}}},
                             arrayClass}),
         kPlainClasses, NSCoderReadCorruptError},
        {"nil inside an array",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)}, {objects.toString(), QVariantList{ref(0)}}},
                             arrayClass}),
         kPlainClasses, NSCoderReadCorruptError},
        {"a number as a dictionary key",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)},
                                         {keys.toString(), QVariantList{ref(3)}},
                                         {objects.toString(), QVariantList{ref(3)}}},
                             dictClass, qint64(5)}),
         kPlainClasses, NSCoderReadCorruptError},
        {"keys and objects of different counts",
         archiveWithObjects({QStringLiteral("$null"),
                             QVariantMap{{QStringLiteral("$class"), ref(2)},
                                         {keys.toString(), QVariantList{}},
                                         {objects.toString(), QVariantList{ref(3)}}},
                             dictClass, qint64(5)}),
         kPlainClasses, NSCoderReadCorruptError},
        {"a nil root", archiveWithObjects({QStringLiteral("$null")}, 0), kPlainClasses, NSCoderValueNotFoundError},
        {"not a property list", QByteArray("garbage"), kPlainClasses, NSCoderReadCorruptError},
        {"a plain property list", PropertyListSerialization::dataWithPropertyList(QVariantList{}, PropertyListFormat::Binary),
         kPlainClasses, NSCoderReadCorruptError},
    };
    // The error object is fresh in each pass, so a code left by an earlier case cannot satisfy a
    // later one.
    for (const Case &c : cases) {
        Error error;
        const QVariant out = KeyedUnarchiver::unarchivedObjectOfClasses(c.allowed, c.data, &error);
        // For the case that decodes, only validity is checked; the value itself is compared in the
        // round-trip test.
        if (c.code == 0) {
            EXPECT_TRUE(out.isValid()) << c.what << ": " << error.debugDescription().toStdString();
        } else {
            EXPECT_FALSE(out.isValid()) << c.what;
            EXPECT_EQ(error.code(), c.code) << c.what;
        }
    }
}

TEST(KeyedArchiverTest, ASharedArrayCannotExpandWithoutLimit)
{
    // Each level is an array holding the level below twice: 2^40 values if expanded in full.
    QVariantList objects{QStringLiteral("$null"), classObject(NSArrayClassName), QStringLiteral("leaf")};
    // The first three entries take indexes 0 to 2, so the first array lands at index 3 and refers
    // twice to the leaf at 2. The next one, at 4, refers twice to 3, and so on up to index 42.
    for (int level = 0; level < 40; ++level) {
        // Taken before the append, so it is the index of the last entry so far: the leaf at first,
        // then the previous level's array.
        const qint64 below = objects.size() - 1;
        objects.append(QVariantMap{{QStringLiteral("$class"), ref(1)},
                                   {QStringLiteral("NS.objects"), QVariantList{ref(below), ref(below)}}});
    }
    Error error;
    // The root is the last array appended, index 42, so decoding starts at the widest point. There
    // is no cycle here, and cycle detection alone would not stop it; the decoder has to limit the
    // total work.
    const QVariant out = KeyedUnarchiver::unarchivedObjectOfClasses(
        kPlainClasses, archiveWithObjects(objects, objects.size() - 1), &error);
    EXPECT_FALSE(out.isValid());
    EXPECT_EQ(error.code(), NSCoderReadCorruptError);
}

} // namespace
