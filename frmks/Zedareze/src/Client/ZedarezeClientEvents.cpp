// Qt's events as the records that cross to a host service, and records replayed as Qt's events.

#include "Client/ZedarezeClientEvents.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <bit>

namespace {

// Translates in both directions between Qt events and KSAUEvent records. Going out,
// KSAUEventFromQtEvent fills a record from a mouse, wheel or key event, with the helpers here
// settling modifiers, buttons and characters. Coming in, KSAUQtEventFromEvent builds the matching
// Qt event as a ReplayedEvent, which is both the Qt event and a holder of its record.
// KSAUReplayedRecord later finds that record again from a plain QEvent reference, which is how a
// replayed event is told from the user's own. The two directions must stay mirror images, above
// all in modifiers, button numbers and wheel units.
template <class QtEvent>
class ReplayedEvent : public QtEvent, public KSAUReplayedEventRecord
{
public:
    template <class... Arguments>
    explicit ReplayedEvent(const KSAUEvent &record, Arguments &&...arguments)
        : QtEvent(std::forward<Arguments>(arguments)...), KSAUReplayedEventRecord(record)
    {
    }
};

// Control with Shift, for example, gives 0x100000 | 0x20000 = 0x120000. Qt modifiers outside these
// four, such as the keypad one, are dropped.
quint64 modifierBits(Qt::KeyboardModifiers modifiers)
{
    quint64 bits = 0;
    if (modifiers & Qt::ShiftModifier)
        bits |= KSAUEventModifierShift;
    if (modifiers & Qt::ControlModifier)
        bits |= KSAUEventModifierCommand;
    if (modifiers & Qt::MetaModifier)
        bits |= KSAUEventModifierControl;
    if (modifiers & Qt::AltModifier)
        bits |= KSAUEventModifierOption;
    return bits;
}

// Exact inverse of modifierBits for the four known bits: 0x120000 becomes Control with Shift
// again. Other bits in the record are ignored.
Qt::KeyboardModifiers qtModifiers(quint64 bits)
{
    Qt::KeyboardModifiers modifiers;
    if (bits & KSAUEventModifierShift)
        modifiers |= Qt::ShiftModifier;
    if (bits & KSAUEventModifierCommand)
        modifiers |= Qt::ControlModifier;
    if (bits & KSAUEventModifierControl)
        modifiers |= Qt::MetaModifier;
    if (bits & KSAUEventModifierOption)
        modifiers |= Qt::AltModifier;
    return modifiers;
}

/// The character a key gives without modifiers but Shift, as the record keeps it.
QString charactersIgnoringModifiers(const QKeyEvent &key)
{
    // Built from the key code, not from text(), because with Control held the text of a letter is
    // usually a control character. Control+W therefore still gives "w", which
    // KSAUEventIsCloseShortcut compares with.
    const int code = key.key();
    if (code >= Qt::Key_A && code <= Qt::Key_Z) {
        // Qt uses one code for both cases of a letter, so Shift decides: Key_C is two after Key_A
        // and gives "c", or "C" with Shift.
        const QChar letter(char16_t('a' + (code - Qt::Key_A)));
        return key.modifiers() & Qt::ShiftModifier ? QString(letter.toUpper()) : QString(letter);
    }
    // In this range Qt's key codes equal the character codes, and a shifted symbol usually has a
    // code of its own, so Shift needs no handling.
    if (code >= Qt::Key_Space && code <= Qt::Key_AsciiTilde)
        return QString(QChar(char16_t(code)));
    return key.text();
}

// Letters are raised to upper case since Qt's letter codes are the capitals: "w" becomes 0x57,
// which is Key_W. Empty or longer strings and control characters such as a carriage return give
// Key_unknown.
int qtKey(const QString &charactersIgnoringModifiers)
{
    if (charactersIgnoringModifiers.size() != 1)
        return Qt::Key_unknown;
    const QChar character = charactersIgnoringModifiers.front().toUpper();
    if (character.unicode() >= Qt::Key_Space && character.unicode() <= Qt::Key_AsciiTilde)
        return character.unicode();
    return Qt::Key_unknown;
}

/// The record's number of a Qt button: its bit's place (left 0, right 1, middle 2, back 3, …).
qint64 buttonNumber(Qt::MouseButton button)
{
    // The middle button is bit value 4, or binary 100, and so gives 2. NoButton has no bit set and
    // would give 32, so callers must rule it out first.
    return qint64(std::countr_zero(quint32(button)));
}

/// The lowest held button that is neither the left nor the right one; none without one.
Qt::MouseButton otherHeld(Qt::MouseButtons held)
{
    const quint32 others = quint32(held) & ~quint32(Qt::LeftButton | Qt::RightButton);
    // Keeps only the lowest set bit. With left, middle and back held the value is 13; without left
    // and right 12 remains, and 12 & (~12 + 1) is 4, the middle button.
    return others ? Qt::MouseButton(others & (~others + 1)) : Qt::NoButton;
}

/// The record's type and button for a mouse event; none for one that is not carried (a move
/// without a button, a drag with only the right one held).
std::optional<std::pair<KSAUEvent::Type, qint64>> mouseKind(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held)
{
    using Kind = std::pair<KSAUEvent::Type, qint64>;
    // The second press of a double click arrives as its own Qt event type and counts as an
    // ordinary press here; the click count in the record tells them apart.
    const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
        if (button == Qt::LeftButton)
            return Kind(press ? KSAUEvent::Type::LeftMouseDown : KSAUEvent::Type::LeftMouseUp, 0);
        if (button == Qt::RightButton)
            return Kind(press ? KSAUEvent::Type::RightMouseDown : KSAUEvent::Type::RightMouseUp, 1);
        // A button whose number is above the record's maximum is not carried at all.
        if (button != Qt::NoButton && buttonNumber(button) <= KSAUEvent::maximumButtonNumber)
            return Kind(press ? KSAUEvent::Type::OtherMouseDown : KSAUEvent::Type::OtherMouseUp, buttonNumber(button));
        break;
    case QEvent::MouseMove:
        // The record names a single button, so the order decides when several are held: left
        // first, then the lowest of the others. Right and middle held together is a drag of the
        // middle one.
        if (held & Qt::LeftButton)
            return Kind(KSAUEvent::Type::LeftMouseDragged, 0);
        if (const Qt::MouseButton other = otherHeld(held); other != Qt::NoButton)
            return Kind(KSAUEvent::Type::OtherMouseDragged, buttonNumber(other));
        break;
    default:
        break;
    }
    return std::nullopt;
}

/// The Qt button of a record's number; the middle one for a number Qt has no button for.
Qt::MouseButton qtButton(qint64 number)
{
    // Shifting by the number undoes buttonNumber: 3 gives bit value 8, the back button. 26 is the
    // place of Qt's highest button bit. 0 and 1 also fall to the middle button, because left and
    // right have record types of their own and do not come through here.
    return number >= 2 && number <= 26 ? Qt::MouseButton(1u << number) : Qt::MiddleButton;
}

QPointF windowLocation(const QWidget &receiver, const QPointF &local)
{
    return receiver.mapTo(receiver.window(), local);
}

} // namespace

const KSAUReplayedEventRecord *KSAUReplayedRecord(const QEvent &event)
{
    // A cross cast: QEvent and the record holder are unrelated bases of ReplayedEvent, so only a
    // dynamic cast gets from one to the other. It yields null for an ordinary Qt event.
    return dynamic_cast<const KSAUReplayedEventRecord *>(&event);
}

bool KSAUEventCameFromHost(const QEvent &event)
{
    const KSAUReplayedEventRecord *replayed = KSAUReplayedRecord(event);
    // Being replayed is not enough: the record must carry the mark too.
    return replayed && replayed->record().isMarked();
}

std::optional<KSAUEvent> KSAUEventFromQtEvent(const QEvent &event, const QWidget &receiver)
{
    KSAUEvent record;
    const QWidget *window = receiver.window();
    // internalWinId gives 0 for a widget without a native window, whereas winId would create one
    // as a side effect.
    record.windowNumber = window ? qint64(window->internalWinId()) : 0;
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
        const auto &mouse = static_cast<const QMouseEvent &>(event);
        const auto kind = mouseKind(event.type(), mouse.button(), mouse.buttons());
        if (!kind)
            return std::nullopt;
        record.type = kind->first;
        record.buttonNumber = kind->second;
        record.modifierFlags = modifierBits(mouse.modifiers());
        record.locationInWindow = windowLocation(receiver, mouse.position());
        // Qt counts milliseconds and the record seconds, so 1500 becomes 1.5.
        record.timestamp = double(mouse.timestamp()) / 1000.0;
        // Only the second press of a double click has a count of 2. Its release has 1 like any
        // other, and a move has 0.
        record.clickCount = event.type() == QEvent::MouseButtonDblClick ? 2 : (event.type() == QEvent::MouseMove ? 0 : 1);
        return record;
    }
    case QEvent::Wheel: {
        const auto &wheel = static_cast<const QWheelEvent &>(event);
        record.type = KSAUEvent::Type::ScrollWheel;
        record.modifierFlags = modifierBits(wheel.modifiers());
        record.locationInWindow = windowLocation(receiver, wheel.position());
        record.timestamp = double(wheel.timestamp()) / 1000.0;
        // Wheel notches are 120 eighths of a degree; the record counts lines.
        record.deltaX = wheel.angleDelta().x() / 120.0;
        // An angle delta of -240, two notches, becomes -2.0. Fine wheels send less than 120 and
        // give fractions, which the record keeps.
        record.deltaY = wheel.angleDelta().y() / 120.0;
        return record;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto &key = static_cast<const QKeyEvent &>(event);
        record.type = event.type() == QEvent::KeyPress ? KSAUEvent::Type::KeyDown : KSAUEvent::Type::KeyUp;
        record.modifierFlags = modifierBits(key.modifiers());
        record.timestamp = double(key.timestamp()) / 1000.0;
        // The native scan code cut to 16 bits. The replay hands it back to Qt as the scan code, so
        // the same number returns.
        record.keyCode = quint16(key.nativeScanCode() & 0xFFFF);
        record.characters = key.text();
        record.charactersIgnoringModifiers = charactersIgnoringModifiers(key);
        record.isARepeat = key.isAutoRepeat();
        return record;
    }
    default:
        return std::nullopt;
    }
}

std::unique_ptr<QEvent> KSAUQtEventFromEvent(const KSAUEvent &event, const QWidget &receiver)
{
    const Qt::KeyboardModifiers modifiers = qtModifiers(event.modifierFlags);
    const QWidget *window = receiver.window();
    // Undoes windowLocation: the record's point is in window coordinates, while Qt expects the
    // receiver's own. The global position is worked out from the result.
    const QPointF local = window ? receiver.mapFrom(window, event.locationInWindow) : event.locationInWindow;
    const QPointF global = receiver.mapToGlobal(local);
    // The record's timestamp and click count are not passed to the Qt event; a receiver that needs
    // them reads them from the attached record.
    const auto mouse = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) -> std::unique_ptr<QEvent> {
        return std::make_unique<ReplayedEvent<QMouseEvent>>(event, type, local, global, button, held, modifiers);
    };
    switch (event.type) {
    case KSAUEvent::Type::LeftMouseDown:
        return mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
    case KSAUEvent::Type::LeftMouseUp:
        // Qt lists the buttons still held after the event, so a release names its button but
        // leaves it out of the held ones.
        return mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    case KSAUEvent::Type::RightMouseDown:
        return mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
    case KSAUEvent::Type::RightMouseUp:
        return mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton);
    case KSAUEvent::Type::MouseMoved:
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
    case KSAUEvent::Type::LeftMouseDragged:
        // For a move Qt wants no button as the cause and puts the dragging one among the held
        // buttons.
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
    case KSAUEvent::Type::RightMouseDragged:
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::RightButton);
    case KSAUEvent::Type::OtherMouseDown:
        return mouse(QEvent::MouseButtonPress, qtButton(event.buttonNumber), qtButton(event.buttonNumber));
    case KSAUEvent::Type::OtherMouseUp:
        return mouse(QEvent::MouseButtonRelease, qtButton(event.buttonNumber), Qt::NoButton);
    case KSAUEvent::Type::OtherMouseDragged:
        return mouse(QEvent::MouseMove, Qt::NoButton, qtButton(event.buttonNumber));
    case KSAUEvent::Type::ScrollWheel:
        // The pixel delta stays empty and the lines become an angle delta again: 1.5 lines give
        // 180. The cast to int cuts off anything smaller than one unit.
        return std::make_unique<ReplayedEvent<QWheelEvent>>(
            event, local, global, QPoint(), QPoint(int(event.deltaX * 120), int(event.deltaY * 120)), Qt::NoButton,
            modifiers, Qt::NoScrollPhase, false);
    case KSAUEvent::Type::KeyDown:
    case KSAUEvent::Type::KeyUp:
        // The key is found from the character, so one without a printable character, such as an
        // arrow, arrives as Key_unknown; its scan code and text are still passed on.
        return std::make_unique<ReplayedEvent<QKeyEvent>>(
            event, event.type == KSAUEvent::Type::KeyDown ? QEvent::KeyPress : QEvent::KeyRelease,
            qtKey(event.charactersIgnoringModifiers), modifiers, quint32(event.keyCode), quint32(0), quint32(0),
            event.characters, event.isARepeat);
    case KSAUEvent::Type::FlagsChanged:
        return nullptr;
    }
    return nullptr;
}

bool KSAUEventIsCloseShortcut(const KSAUEvent &event)
{
    // The comparison is exact, so with Shift held the character is "W" and does not match. Further
    // modifiers such as Option make no difference.
    return (event.type == KSAUEvent::Type::KeyDown || event.type == KSAUEvent::Type::KeyUp)
           && (event.modifierFlags & KSAUEventModifierCommand) != 0
           && event.charactersIgnoringModifiers == QLatin1String("w");
}
