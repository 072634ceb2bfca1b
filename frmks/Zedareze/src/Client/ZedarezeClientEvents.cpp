// Qt's events as the records that cross to a host service, and records replayed as Qt's events.

#include "Client/ZedarezeClientEvents.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

namespace {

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
    const int code = key.key();
    if (code >= Qt::Key_A && code <= Qt::Key_Z) {
        const QChar letter(char16_t('a' + (code - Qt::Key_A)));
        return key.modifiers() & Qt::ShiftModifier ? QString(letter.toUpper()) : QString(letter);
    }
    if (code >= Qt::Key_Space && code <= Qt::Key_AsciiTilde)
        return QString(QChar(char16_t(code)));
    return key.text();
}

int qtKey(const QString &charactersIgnoringModifiers)
{
    if (charactersIgnoringModifiers.size() != 1)
        return Qt::Key_unknown;
    const QChar character = charactersIgnoringModifiers.front().toUpper();
    if (character.unicode() >= Qt::Key_Space && character.unicode() <= Qt::Key_AsciiTilde)
        return character.unicode();
    return Qt::Key_unknown;
}

KSAUEvent::Type mouseType(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, bool *carried)
{
    *carried = true;
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (button == Qt::LeftButton)
            return KSAUEvent::Type::LeftMouseDown;
        if (button == Qt::RightButton)
            return KSAUEvent::Type::RightMouseDown;
        break;
    case QEvent::MouseButtonRelease:
        if (button == Qt::LeftButton)
            return KSAUEvent::Type::LeftMouseUp;
        if (button == Qt::RightButton)
            return KSAUEvent::Type::RightMouseUp;
        break;
    case QEvent::MouseMove:
        if (held & Qt::LeftButton)
            return KSAUEvent::Type::LeftMouseDragged;
        break;
    default:
        break;
    }
    *carried = false;
    return KSAUEvent::Type::MouseMoved;
}

QPointF windowLocation(const QWidget &receiver, const QPointF &local)
{
    return receiver.mapTo(receiver.window(), local);
}

} // namespace

const KSAUReplayedEventRecord *KSAUReplayedRecord(const QEvent &event)
{
    return dynamic_cast<const KSAUReplayedEventRecord *>(&event);
}

bool KSAUEventCameFromHost(const QEvent &event)
{
    const KSAUReplayedEventRecord *replayed = KSAUReplayedRecord(event);
    return replayed && replayed->record().isMarked();
}

std::optional<KSAUEvent> KSAUEventFromQtEvent(const QEvent &event, const QWidget &receiver)
{
    KSAUEvent record;
    const QWidget *window = receiver.window();
    record.windowNumber = window ? qint64(window->internalWinId()) : 0;
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
        const auto &mouse = static_cast<const QMouseEvent &>(event);
        bool carried = false;
        record.type = mouseType(event.type(), mouse.button(), mouse.buttons(), &carried);
        if (!carried)
            return std::nullopt;
        record.modifierFlags = modifierBits(mouse.modifiers());
        record.locationInWindow = windowLocation(receiver, mouse.position());
        record.timestamp = double(mouse.timestamp()) / 1000.0;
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
        record.deltaY = wheel.angleDelta().y() / 120.0;
        return record;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto &key = static_cast<const QKeyEvent &>(event);
        record.type = event.type() == QEvent::KeyPress ? KSAUEvent::Type::KeyDown : KSAUEvent::Type::KeyUp;
        record.modifierFlags = modifierBits(key.modifiers());
        record.timestamp = double(key.timestamp()) / 1000.0;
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
    const QPointF local = window ? receiver.mapFrom(window, event.locationInWindow) : event.locationInWindow;
    const QPointF global = receiver.mapToGlobal(local);
    const auto mouse = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) -> std::unique_ptr<QEvent> {
        return std::make_unique<ReplayedEvent<QMouseEvent>>(event, type, local, global, button, held, modifiers);
    };
    switch (event.type) {
    case KSAUEvent::Type::LeftMouseDown:
        return mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
    case KSAUEvent::Type::LeftMouseUp:
        return mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    case KSAUEvent::Type::RightMouseDown:
        return mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
    case KSAUEvent::Type::RightMouseUp:
        return mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton);
    case KSAUEvent::Type::MouseMoved:
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
    case KSAUEvent::Type::LeftMouseDragged:
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
    case KSAUEvent::Type::RightMouseDragged:
        return mouse(QEvent::MouseMove, Qt::NoButton, Qt::RightButton);
    case KSAUEvent::Type::ScrollWheel:
        return std::make_unique<ReplayedEvent<QWheelEvent>>(
            event, local, global, QPoint(), QPoint(int(event.deltaX * 120), int(event.deltaY * 120)), Qt::NoButton,
            modifiers, Qt::NoScrollPhase, false);
    case KSAUEvent::Type::KeyDown:
    case KSAUEvent::Type::KeyUp:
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
    return (event.type == KSAUEvent::Type::KeyDown || event.type == KSAUEvent::Type::KeyUp)
           && (event.modifierFlags & KSAUEventModifierCommand) != 0
           && event.charactersIgnoringModifiers == QLatin1String("w");
}
