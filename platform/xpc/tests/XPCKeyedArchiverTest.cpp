// Message values on their own: what writes reads back the same, and what a hostile document
// holds is refused whole with a decoding error.

#include "XPCTestSupport.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCError.h"
#include "xpc/XPCListenerEndpoint.h"

#include <gtest/gtest.h>

#include <QPointF>

namespace {

// The classes that need no registration. Objects and endpoints are left out, so a test has to
// allow those by name.
const XPCClassSet plainClasses{XPCClassNSString, XPCClassNSNumber, XPCClassNSData, XPCClassNSDate,
                               XPCClassNSArray, XPCClassNSDictionary};

// Turns an already encoded argument list into a message body without going through the archiver,
// so tests can build documents that the archiver would not write.
QByteArray document(const QVariantList &encoded)
{
    return PropertyListSerialization::dataWithPropertyList(encoded, PropertyListFormat::Binary);
}

// No test registers this class. It exists to be refused, which is why it encodes nothing.
class UnregisteredThing : public XPCObject
{
public:
    QString xpcClassName() const override { return QStringLiteral("UnregisteredThing"); }
    void encodeWithCoder(XPCKeyedArchiver &) const override {}
};

} // namespace

TEST(XPCKeyedArchiverTest, WritesTheDocumentedFormAndReadsItBack)
{
    // Both writing and reading a point depend on its registration, so this comes first.
    XPCTestPoint::registerClass();
    auto point = std::make_shared<XPCTestPoint>();
    point->x = 5;
    point->name = QStringLiteral("p");
    // A dictionary with the reserved key cannot be written as a plain map, because the reader
    // would take it for an object. It forces the longer form with separate keys and objects.
    const QVariantMap holdsClassKey{{QStringLiteral("$class"), qint64(1)}};
    // The positions matter: the checks below pick out 6 (the reserved key), 7 (the point) and 8
    // (the absent value) by index.
    const QVariantList values{QStringLiteral("s"), qint64(-3), 0.25, false, QByteArray("\xff", 1),
                              QVariantList{qint64(1), QStringLiteral("two")}, holdsClassKey,
                              XPCObjectValue(point), QVariant()};
    Error error;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues(values, nullptr, &error);
    ASSERT_FALSE(body.isEmpty()) << error.debugDescription().toStdString();

    // The wire form, read by the plain property-list reader.
    const QVariantList wire = PropertyListSerialization::propertyListWithData(body).toList();
    ASSERT_EQ(wire.size(), values.size());
    // In this form "$class" appears as an ordinary entry of the key list, so it cannot be confused
    // with the marker beside it.
    EXPECT_EQ(wire.at(6).toMap(), (QVariantMap{{QStringLiteral("$class"), QStringLiteral("NSDictionary")},
                                               {QStringLiteral("NS.keys"), QVariantList{QStringLiteral("$class")}},
                                               {QStringLiteral("NS.objects"), QVariantList{qint64(1)}}}));
    // The point's next is null and its key is left out entirely; the reader treats a missing field
    // as an absent value.
    EXPECT_EQ(wire.at(7).toMap(), (QVariantMap{{QStringLiteral("$class"), XPCTestPoint::className},
                                               {QStringLiteral("x"), qint64(5)},
                                               {QStringLiteral("name"), QStringLiteral("p")}}));
    // An absent value still takes up a position in the list, so it is written as a marker and the
    // entries keep their count and order.
    EXPECT_EQ(wire.at(8).toMap(), (QVariantMap{{QStringLiteral("$class"), QStringLiteral("$null")}}));

    // One class set is needed for each value. The absent value at position 8 is read under the
    // plain classes, so it needs no class of its own.
    QList<XPCClassSet> allowed(values.size(), plainClasses);
    allowed[7] = {XPCTestPoint::className};
    const auto read = XPCKeyedUnarchiver::unarchivedValues(body, allowed, {}, &error);
    ASSERT_TRUE(read) << error.debugDescription().toStdString();
    for (int i = 0; i < values.size(); ++i) {
        // The point comes back as a new object and is compared by its fields after the loop.
        if (i == 7)
            continue;
        EXPECT_EQ(read->at(i), values.at(i)) << i;
    }
    const auto readPoint = XPCObjectCast<XPCTestPoint>(read->at(7));
    ASSERT_TRUE(readPoint);
    EXPECT_EQ(readPoint->x, 5);
    EXPECT_EQ(readPoint->name, QStringLiteral("p"));
}

TEST(XPCKeyedArchiverTest, RefusesWhatCannotBeSent)
{
    // The integer case is 2 to the power 63, or 9223372036854775808, one more than the largest
    // signed 64-bit value. The last case uses a Qt type that has no form in a message.
    const struct {
        const char *name;
        QVariant value;
    } cases[] = {
        {"unregistered class", XPCObjectValue(std::make_shared<UnregisteredThing>())},
        {"empty endpoint", QVariant::fromValue(XPCListenerEndpoint())},
        {"integer past signed 64 bits", QVariant(quint64(1) << 63)},
        {"no wire form", QVariant(QPointF(1, 2))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // An empty body is how the archiver reports failure, so the error is checked as well.
        EXPECT_TRUE(XPCKeyedArchiver::archivedDataWithValues({c.value}, nullptr, &error).isEmpty());
        EXPECT_EQ(error.domain(), NSCocoaErrorDomain);
    }
}

TEST(XPCKeyedArchiverTest, RefusesHostileDocumentsWhole)
{
    // Without the registration, the point cases below would be refused for an unknown class and
    // would not reach the field they are meant to test.
    XPCTestPoint::registerClass();
    // Wraps the number in 32 arrays, one for each permitted level, so the number itself lies one
    // level below them.
    QVariant deep = qint64(0);
    for (int i = 0; i < XPCKeyedUnarchiver::maximumDepth; ++i)
        deep = QVariantList{deep};
    QVariantList wide;
    // The loop includes its upper bound and so makes 100001 numbers, one more than the limit even
    // before the array around them is counted.
    for (int i = 0; i <= XPCKeyedUnarchiver::maximumObjectCount; ++i)
        wide.append(qint64(i));
    // Adds the class name to the given fields, so each case spells out only the field that is
    // wrong.
    auto pointWith = [](QVariantMap fields) {
        fields.insert(QStringLiteral("$class"), XPCTestPoint::className);
        return fields;
    };
    // Each case pairs one encoded value with the classes allowed for it. The deep and the wide
    // cases allow both arrays and numbers, so only the limits can refuse them. In the first two
    // cases the container is allowed and its content is not.
    const struct {
        const char *name;
        QVariant encoded;
        XPCClassSet allowed;
    } cases[] = {
        {"string inside an allowed array", QVariantList{qint64(1), QStringLiteral("x")}, {XPCClassNSArray, XPCClassNSNumber}},
        {"number inside an allowed dictionary", QVariantMap{{QStringLiteral("k"), qint64(1)}}, {XPCClassNSDictionary, XPCClassNSString}},
        {"dictionary not allowed", QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}, {XPCClassNSString}},
        {"class name not a string", QVariantMap{{QStringLiteral("$class"), qint64(1)}}, plainClasses},
        {"null with more fields", QVariantMap{{QStringLiteral("$class"), QStringLiteral("$null")}, {QStringLiteral("x"), qint64(1)}}, plainClasses},
        {"keys and objects that do not pair", QVariantMap{{QStringLiteral("$class"), XPCClassNSDictionary}, {QStringLiteral("NS.keys"), QVariantList{QStringLiteral("a")}}, {QStringLiteral("NS.objects"), QVariantList{}}}, plainClasses},
        {"a key that is not a string", QVariantMap{{QStringLiteral("$class"), XPCClassNSDictionary}, {QStringLiteral("NS.keys"), QVariantList{qint64(1)}}, {QStringLiteral("NS.objects"), QVariantList{qint64(1)}}}, plainClasses},
        {"endpoint without its descriptor", QVariantMap{{QStringLiteral("$class"), XPCClassListenerEndpoint}, {QStringLiteral("fd"), qint64(0)}}, {XPCClassListenerEndpoint}},
        {"nested object of a class not allowed in the field", pointWith({{QStringLiteral("next"), QVariantMap{{QStringLiteral("k"), qint64(1)}}}}), {XPCTestPoint::className}},
        {"boolean where an integer field belongs", pointWith({{QStringLiteral("x"), true}}), {XPCTestPoint::className}},
        {"too deep", deep, {XPCClassNSArray, XPCClassNSNumber}},
        {"too many values", wide, {XPCClassNSArray, XPCClassNSNumber}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // One value is sent with one class set, so the counts agree and cannot be the cause of the
        // refusal. The descriptor list is empty, which leaves the endpoint case's index 0 with
        // nothing to refer to.
        EXPECT_FALSE(XPCKeyedUnarchiver::unarchivedValues(document({c.encoded}), {c.allowed}, {}, &error));
        // The exact code is required here, so a failure of another kind does not pass as a
        // refusal.
        EXPECT_TRUE(error.is(NSCocoaErrorDomain, NSCoderReadCorruptError)) << error.debugDescription().toStdString();
    }
}
