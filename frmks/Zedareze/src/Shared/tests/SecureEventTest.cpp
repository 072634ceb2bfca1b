// Events across the host boundary: the crossing mark, the round trip of the record, and bytes
// that hold no valid record.

#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUValueCoding.h"

#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

KSAUEvent keyDown()
{
    KSAUEvent event;
    event.type = KSAUEvent::Type::KeyDown;
    // Holds none of the bits in 0xF4, so the mark added on the way shows up as 0x1F4.
    event.modifierFlags = 0x100;
    event.windowNumber = 4711;
    event.locationInWindow = {12.5, 40};
    event.timestamp = 1234.25;
    event.keyCode = 36;
    event.characters = QStringLiteral("a");
    event.charactersIgnoringModifiers = QStringLiteral("A");
    event.isARepeat = true;
    event.clickCount = 0;
    return event;
}

// The binary form is the one an event is read from; the same record written as XML is refused
// below.
QByteArray binary(const QVariant &value)
{
    return PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary);
}

} // namespace

TEST(SecureEventTest, MarkingSetsTheCrossingBitsOnce)
{
    struct Case {
        quint64 before, after;
    };
    // Marking sets the bits 0xF4 and keeps the others: 0x100 becomes 0x1F4, while 0x4 is already
    // part of the mark and gives plain 0xF4. A second call finds the bits set and changes nothing.
    for (const Case c : {Case{0x100, 0x1F4}, Case{0, 0xF4}, Case{0x1F4, 0x1F4}, Case{0x4, 0xF4}}) {
        KSAUEvent event;
        event.modifierFlags = c.before;
        event.mark();
        EXPECT_EQ(event.modifierFlags, c.after);
        event.mark();
        EXPECT_EQ(event.modifierFlags, c.after);
        EXPECT_TRUE(event.isMarked());
    }
    KSAUEvent plain;
    plain.modifierFlags = 0x100;
    EXPECT_FALSE(plain.isMarked());
}

TEST(SecureEventTest, TheRecordCrossesAConnectionAndArrivesMarked)
{
    KSAUForceLinkSwiftClasses();
    const KSAUEvent sent = keyDown();
    std::vector<int> descriptors;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues({XPCObjectValue(KSAUSecureEvent::secureEvent(sent))},
                                                                     &descriptors);
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{KSAUSecureEvent::className}}, {});
    ASSERT_TRUE(values);
    const auto secure = XPCObjectCast<KSAUSecureEvent>(values->at(0));
    ASSERT_TRUE(secure);
    const auto received = secure->event();
    ASSERT_TRUE(received);
    // The flags are the only difference allowed between the two. The event was sent unmarked, so
    // the mark comes from the crossing and not from the caller.
    KSAUEvent expected = sent;
    expected.modifierFlags = 0x1F4;
    EXPECT_EQ(*received, expected);
    EXPECT_TRUE(secure->description().startsWith(QStringLiteral("<KSAUSecureEvent: 0x")));
    EXPECT_TRUE(secure->description().contains(QStringLiteral("keyCode=36")));
    // What was typed stays out of logs.
    EXPECT_FALSE(secure->description().contains(QStringLiteral("characters")));
}

TEST(SecureEventTest, BytesWithoutAValidRecordGiveNoEvent)
{
    const QVariantMap good = keyDown().dictionary();
    // Starts from the good record each time and replaces or adds a single key, so a refusal can
    // only come from that one change.
    auto with = [&](const QString &key, const QVariant &value) {
        QVariantMap map = good;
        map.insert(key, value);
        return binary(map);
    };
    QVariantMap missing = good;
    missing.remove(QStringLiteral("keyCode"));
    // Several cases sit just past a limit: 32768 where 32767 is still a location, and button 32.
    // Others have the right key but the wrong type, such as a number for the repeat flag, which
    // must not be converted silently.
    const struct {
        const char *what;
        QByteArray data;
    } cases[] = {
        {"no bytes", QByteArray()},
        {"not a property list", QByteArrayLiteral("not an archive")},
        {"a list, not a record", binary(QVariantList{1, 2})},
        {"the record as XML", PropertyListSerialization::dataWithPropertyList(good, PropertyListFormat::XML)},
        {"a field missing", binary(missing)},
        {"a field too many", with(QStringLiteral("_private"), 1)},
        {"an unknown event type", with(QStringLiteral("type"), qint64(99))},
        {"a key code past 16 bits", with(QStringLiteral("keyCode"), qint64(70000))},
        {"a location that is not finite", with(QStringLiteral("locationX"), std::numeric_limits<double>::infinity())},
        {"a location past any screen", with(QStringLiteral("locationX"), 32768.0)},
        {"a location past any screen the other way", with(QStringLiteral("locationY"), -32768.0)},
        {"a location beyond an int", with(QStringLiteral("locationY"), 3e9)},
        {"a whole-number location past any screen", with(QStringLiteral("locationX"), qint64(1) << 40)},
        {"characters past any key press", with(QStringLiteral("characters"), QString(65, QLatin1Char('x')))},
        {"a repeat flag that is a number", with(QStringLiteral("isARepeat"), qint64(1))},
        {"a negative click count", with(QStringLiteral("clickCount"), qint64(-1))},
        {"a window number that is text", with(QStringLiteral("_windowNumber"), QStringLiteral("1"))},
        {"a button past any pointer's", with(QStringLiteral("buttonNumber"), qint64(32))},
        {"a negative button", with(QStringLiteral("buttonNumber"), qint64(-1))},
        {"a button number that is text", with(QStringLiteral("buttonNumber"), QStringLiteral("2"))},
        {"bytes past the limit", QByteArray(KSAUSecureEvent::maximumDataSize + 1, 'b')},
    };
    for (const auto &c : cases) {
        // Building the object accepts any bytes. They are judged when the event is asked for,
        // which then gives none, and the description says so instead of failing.
        const KSAUSecureEvent secure(c.data);
        EXPECT_FALSE(secure.event()) << c.what;
        EXPECT_TRUE(secure.description().endsWith(QStringLiteral(">") + QStringLiteral("<invalid event>"))) << c.what;
    }
    // The control for the table above: the unchanged record, written by the same helper, does give
    // an event.
    EXPECT_TRUE(KSAUSecureEvent(binary(good)).event());
    // The farthest points a window has, either way, still are locations.
    for (const double edge : {32767.0, -32767.0})
        EXPECT_TRUE(KSAUSecureEvent(with(QStringLiteral("locationX"), edge)).event()) << edge;
}

TEST(SecureEventTest, OtherButtonsCrossWithTheirNumberAndOlderRecordsTakeTheTypesButton)
{
    KSAUEvent back;
    back.type = KSAUEvent::Type::OtherMouseDown;
    back.buttonNumber = 3;
    back.locationInWindow = {5, 6};
    back.clickCount = 1;
    const std::optional<KSAUEvent> received = KSAUSecureEvent(binary(back.dictionary())).event();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->type, KSAUEvent::Type::OtherMouseDown);
    EXPECT_EQ(received->buttonNumber, 3);

    // A peer that writes no button number: the button its type names.
    const struct {
        // The number expected when the record has none: 0 for the left button, 1 for the right, 2
        // for the others, and 0 for a key event, which has no button.
        KSAUEvent::Type type;
        qint64 button;
    } older[] = {{KSAUEvent::Type::LeftMouseDown, 0}, {KSAUEvent::Type::RightMouseUp, 1},
                 {KSAUEvent::Type::OtherMouseDragged, 2}, {KSAUEvent::Type::KeyDown, 0}};
    for (const auto &row : older) {
        KSAUEvent event;
        event.type = row.type;
        // A value that no row expects. It is removed from the record again, so the number read
        // back must come from the type.
        event.buttonNumber = 9;
        QVariantMap record = event.dictionary();
        // This field may be absent, unlike the key code, whose absence above makes the whole
        // record invalid.
        record.remove(QStringLiteral("buttonNumber"));
        const std::optional<KSAUEvent> read = KSAUSecureEvent(binary(record)).event();
        ASSERT_TRUE(read) << int(row.type);
        EXPECT_EQ(read->buttonNumber, row.button) << int(row.type);
    }
}

TEST(SecureEventTest, AnArchiveWithoutDataDoesNotDecode)
{
    KSAUForceLinkSwiftClasses();
    // The object names its class but carries no data entry. Here the unarchiver itself must
    // refuse, so no object comes out that could be asked for an event.
    const QByteArray body = binary(QVariantList{QVariantMap{{XPCClassKey, KSAUSecureEvent::className}}});
    EXPECT_FALSE(XPCKeyedUnarchiver::unarchivedValues(body, {{KSAUSecureEvent::className}}, {}));
    // The entry is present this time but holds text instead of bytes, which must be refused just
    // like a missing one.
    const QByteArray wrongClass = binary(QVariantList{QVariantMap{{XPCClassKey, KSAUSecureEvent::className},
                                                                  {QStringLiteral("data"), QStringLiteral("text")}}});
    EXPECT_FALSE(XPCKeyedUnarchiver::unarchivedValues(wrongClass, {{KSAUSecureEvent::className}}, {}));
}
