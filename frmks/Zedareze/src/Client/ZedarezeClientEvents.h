#pragma once
/// Events of the client window in the record that crosses to a host service, and back: what the
/// view passes on is read from Qt's events; what the host sends back is replayed as a Qt event
/// that still carries its record (and with it the crossing mark), so that the view can tell it
/// from the user's own and never send it across again.
///
/// Modifiers keep the window system's bits of the record: Qt's Control (the shortcut key here)
/// is the record's command bit, Meta its control bit. Locations are in the window's coordinates,
/// origin at the top left as Qt has them.

#include "Shared/KSAUEvent.h"

#include <QEvent>

#include <memory>
#include <optional>

class QWidget;

/// The modifier bits of the record.
inline constexpr quint64 KSAUEventModifierShift = 0x20000;
inline constexpr quint64 KSAUEventModifierControl = 0x40000;
inline constexpr quint64 KSAUEventModifierOption = 0x80000;
inline constexpr quint64 KSAUEventModifierCommand = 0x100000;

/// Carried by every Qt event replayed from a host's record.
class KSAUReplayedEventRecord
{
public:
    explicit KSAUReplayedEventRecord(KSAUEvent record) : m_record(std::move(record)) {}
    virtual ~KSAUReplayedEventRecord() = default;
    const KSAUEvent &record() const { return m_record; }

private:
    KSAUEvent m_record;
};

/// The record of a mouse button (any of them), mouse drag, wheel or key event received by
/// `receiver`; none for any other event (a move without a button, a drag with only the right
/// button held, …), which is not carried.
std::optional<KSAUEvent> KSAUEventFromQtEvent(const QEvent &event, const QWidget &receiver);
/// The record that the event was replayed from; nullptr for an event of the user's.
const KSAUReplayedEventRecord *KSAUReplayedRecord(const QEvent &event);
/// Whether the event came from a host (its record carries the crossing mark).
bool KSAUEventCameFromHost(const QEvent &event);
/// A Qt event for `receiver` that replays the record (its location taken as `receiver`'s window's
/// coordinates); nullptr for a kind Qt cannot replay.
std::unique_ptr<QEvent> KSAUQtEventFromEvent(const KSAUEvent &event, const QWidget &receiver);
/// Whether the record is the shortcut that closes a window: a key going down or up with the
/// command bit whose character without modifiers is "w".
bool KSAUEventIsCloseShortcut(const KSAUEvent &event);
