#pragma once
/// A user-interface event as it crosses between a hosted view and the client window: a typed
/// record of the fields the other side needs to replay it, never an arbitrary object. The modifier
/// word and the window number keep the names the window system gives them ("_modifierFlags",
/// "_windowNumber"), since the crossing mark lives in the modifier word.

#include <QPointF>
#include <QString>
#include <QVariantMap>

#include <optional>

struct KSAUEvent {
    /// Kinds of events a hosted view passes on; anything else is not carried.
    enum class Type : int {
        LeftMouseDown = 1,
        LeftMouseUp = 2,
        RightMouseDown = 3,
        RightMouseUp = 4,
        MouseMoved = 5,
        LeftMouseDragged = 6,
        RightMouseDragged = 7,
        KeyDown = 10,
        KeyUp = 11,
        FlagsChanged = 12,
        ScrollWheel = 22,
        /// A button other than the left and the right one (`buttonNumber` says which).
        OtherMouseDown = 25,
        OtherMouseUp = 26,
        OtherMouseDragged = 27,
    };
    /// Bits set in the modifier word of an event that has crossed the boundary once.
    static constexpr quint64 crossedMark = 0xF4;
    /// The farthest a location in a window can lie from its origin, either way: the window
    /// system's coordinates are 16-bit, so no screen has a point beyond.
    static constexpr double maximumLocation = 32767;
    /// Buttons are numbered from 0 (left), 1 (right), 2 (middle) on; no pointer has more than this.
    static constexpr qint64 maximumButtonNumber = 31;

    Type type = Type::MouseMoved;
    quint64 modifierFlags = 0;
    qint64 windowNumber = 0;
    QPointF locationInWindow;
    double timestamp = 0;
    quint16 keyCode = 0;
    QString characters;
    QString charactersIgnoringModifiers;
    bool isARepeat = false;
    qint64 clickCount = 0;
    double deltaX = 0;
    double deltaY = 0;
    qint64 buttonNumber = 0;

    /// Sets the crossing mark (the word OR 0xF4).
    void mark() { modifierFlags |= crossedMark; }
    bool isMarked() const { return (modifierFlags & crossedMark) != 0; }

    /// The record as a property-list dictionary, and back: none unless every field is present
    /// and in range (a location within `maximumLocation` either way), with no other field. A record
    /// without "buttonNumber" (as older peers write it) has the button its type names.
    QVariantMap dictionary() const;
    static std::optional<KSAUEvent> fromDictionary(const QVariantMap &dictionary);
    QString description() const;

    bool operator==(const KSAUEvent &other) const = default;
};
