// The event record that hosted views and the client window pass to each other.

#include "Shared/KSAUEvent.h"

#include <cmath>
#include <limits>

namespace {
const QString kType = QStringLiteral("type");
const QString kModifierFlags = QStringLiteral("_modifierFlags");
const QString kWindowNumber = QStringLiteral("_windowNumber");
const QString kLocationX = QStringLiteral("locationX");
const QString kLocationY = QStringLiteral("locationY");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kKeyCode = QStringLiteral("keyCode");
const QString kCharacters = QStringLiteral("characters");
const QString kCharactersIgnoringModifiers = QStringLiteral("charactersIgnoringModifiers");
const QString kIsARepeat = QStringLiteral("isARepeat");
const QString kClickCount = QStringLiteral("clickCount");
const QString kDeltaX = QStringLiteral("deltaX");
const QString kDeltaY = QStringLiteral("deltaY");
const QString kButtonNumber = QStringLiteral("buttonNumber");
// Entries a record has besides buttonNumber. A field added to dictionary() must raise it too, or
// fromDictionary refuses the records that dictionary() writes.
constexpr int kFieldsWithoutButton = 13;
// Key events carry a few characters; a longer text is not a key press.
constexpr qsizetype kMaximumCharacters = 64;

// A number can be cast to Type without naming an enumerator (8 does not), so the kinds are listed
// one by one. A kind added to Type has to be added here as well, or fromDictionary refuses it;
// with no default label, a compiler that checks enum switches can point out the gap.
bool knownType(qint64 value)
{
    switch (KSAUEvent::Type(value)) {
    case KSAUEvent::Type::LeftMouseDown: case KSAUEvent::Type::LeftMouseUp: case KSAUEvent::Type::RightMouseDown:
    case KSAUEvent::Type::RightMouseUp: case KSAUEvent::Type::MouseMoved: case KSAUEvent::Type::LeftMouseDragged:
    case KSAUEvent::Type::RightMouseDragged: case KSAUEvent::Type::KeyDown: case KSAUEvent::Type::KeyUp:
    case KSAUEvent::Type::FlagsChanged: case KSAUEvent::Type::ScrollWheel: case KSAUEvent::Type::OtherMouseDown:
    case KSAUEvent::Type::OtherMouseUp: case KSAUEvent::Type::OtherMouseDragged:
        return true;
    }
    return false;
}

// Takes only a QVariant that holds a qint64: a double 1.0, a bool or a 32-bit int gives none. A
// missing key does too, since value() then returns an invalid QVariant.
std::optional<qint64> integer(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return value.toLongLong();
}

// Accepts an integer as well as a double, so 5 and 5.0 read the same; a NaN or an infinity gives
// none.
std::optional<double> finiteNumber(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::LongLong)
        return std::nullopt;
    const double number = value.toDouble();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

/// A coordinate a window can have.
std::optional<double> coordinate(const QVariantMap &map, const QString &key)
{
    // The limit itself is allowed: 32767 and -32767 pass, 32767.5 does not.
    const std::optional<double> number = finiteNumber(map, key);
    if (!number || std::fabs(*number) > KSAUEvent::maximumLocation)
        return std::nullopt;
    return number;
}

// The length counts UTF-16 units: 64 pass, 65 give none. An empty string is a valid value, but a
// missing key is not.
std::optional<QString> text(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QString || value.toString().size() > kMaximumCharacters)
        return std::nullopt;
    return value.toString();
}

/// The button a record without a number means by its type.
qint64 impliedButton(KSAUEvent::Type type)
{
    switch (type) {
    case KSAUEvent::Type::RightMouseDown: case KSAUEvent::Type::RightMouseUp: case KSAUEvent::Type::RightMouseDragged:
        return 1;
    case KSAUEvent::Type::OtherMouseDown: case KSAUEvent::Type::OtherMouseUp: case KSAUEvent::Type::OtherMouseDragged:
        return 2;
    default:
        return 0;
    }
}

} // namespace

// Each value goes in with a variant type that fromDictionary checks for, so changing a cast here
// breaks the reading side.
QVariantMap KSAUEvent::dictionary() const
{
    return {{kType, qint64(type)},
            // The word travels as its two's-complement signed value: plist integers are signed.
            {kModifierFlags, qint64(modifierFlags)},
            {kWindowNumber, windowNumber},
            {kLocationX, locationInWindow.x()},
            {kLocationY, locationInWindow.y()},
            {kTimestamp, timestamp},
            {kKeyCode, qint64(keyCode)},
            {kCharacters, characters},
            {kCharactersIgnoringModifiers, charactersIgnoringModifiers},
            {kIsARepeat, isARepeat},
            {kClickCount, clickCount},
            {kDeltaX, deltaX},
            {kDeltaY, deltaY},
            {kButtonNumber, buttonNumber}};
}

std::optional<KSAUEvent> KSAUEvent::fromDictionary(const QVariantMap &map)
{
    // The count together with the check of each known key keeps foreign fields out: a map of 14
    // entries without buttonNumber is refused, because 13 are expected then, and an unknown key in
    // place of a required one leaves that one missing.
    const bool numbered = map.contains(kButtonNumber);
    if (map.size() != kFieldsWithoutButton + (numbered ? 1 : 0))
        return std::nullopt;
    // An absent number stands as 0 only to pass the range check; the type decides the button at
    // the end.
    const auto button = numbered ? integer(map, kButtonNumber) : std::optional<qint64>(0);
    if (!button || *button < 0 || *button > maximumButtonNumber)
        return std::nullopt;
    const auto type = integer(map, kType);
    const auto flags = integer(map, kModifierFlags);
    const auto window = integer(map, kWindowNumber);
    const auto x = coordinate(map, kLocationX), y = coordinate(map, kLocationY);
    const auto timestamp = finiteNumber(map, kTimestamp);
    const auto keyCode = integer(map, kKeyCode);
    const auto characters = text(map, kCharacters);
    const auto ignoring = text(map, kCharactersIgnoringModifiers);
    const QVariant repeat = map.value(kIsARepeat);
    const auto clicks = integer(map, kClickCount);
    const auto dx = finiteNumber(map, kDeltaX), dy = finiteNumber(map, kDeltaY);
    // Each optional is tested before it is dereferenced, so the order within the condition
    // matters. The key code must lie in 0 to 65535 because the cast to quint16 below would wrap,
    // turning 65536 into 0.
    if (!type || !knownType(*type) || !flags || !window || !x || !y || !timestamp || !keyCode || *keyCode < 0 ||
        *keyCode > std::numeric_limits<quint16>::max() || !characters || !ignoring ||
        repeat.typeId() != QMetaType::Bool || !clicks || *clicks < 0 || !dx || !dy)
        return std::nullopt;
    KSAUEvent event;
    event.type = Type(*type);
    // Undoes the signed form: -1 in the map becomes a word with all 64 bits set.
    event.modifierFlags = quint64(*flags);
    event.windowNumber = *window;
    event.locationInWindow = {*x, *y};
    event.timestamp = *timestamp;
    event.keyCode = quint16(*keyCode);
    event.characters = *characters;
    event.charactersIgnoringModifiers = *ignoring;
    event.isARepeat = repeat.toBool();
    event.clickCount = *clicks;
    event.deltaX = *dx;
    event.deltaY = *dy;
    event.buttonNumber = numbered ? *button : impliedButton(event.type);
    return event;
}

// Prints the modifier word in hexadecimal and leaves out the characters, the repeat flag and the
// deltas.
QString KSAUEvent::description() const
{
    return QStringLiteral("KSAUEvent: type=%1 loc=(%2,%3) time=%4 flags=0x%5 win=%6 keyCode=%7 clickCount=%8 button=%9")
        .arg(int(type))
        .arg(locationInWindow.x())
        .arg(locationInWindow.y())
        .arg(timestamp)
        .arg(modifierFlags, 0, 16)
        .arg(windowNumber)
        .arg(keyCode)
        .arg(clickCount)
        .arg(buttonNumber);
}
