#pragma once
/// One event carried across to or from a host service. Its bytes are the event record as a
/// binary property list; reading them gives a record only when every field is there and in
/// range, and the record it gives carries the crossing mark.

#include "Shared/KSAUEvent.h"
#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"

#include <QByteArray>

#include <memory>
#include <optional>

class KSAUSecureEvent : public XPCObject, public KSAUSecureCoding<KSAUSecureEvent>
{
public:
    static inline const QString className = QStringLiteral("KSAUSecureEvent");
    /// Far above any record; a longer byte string is not read.
    static constexpr qsizetype maximumDataSize = 4096;

    explicit KSAUSecureEvent(QByteArray data) : m_data(std::move(data)) {}
    /// The wrapper for an event (the event's `secureEvent()`).
    static std::shared_ptr<KSAUSecureEvent> secureEvent(const KSAUEvent &event);

    const QByteArray &data() const { return m_data; }
    /// The event, marked as having crossed, or none when the bytes hold no valid record.
    std::optional<KSAUEvent> event() const;
    /// "<KSAUSecureEvent: 0x…>" followed by the event's description or "<invalid event>". Typed
    /// characters are never part of it.
    QString description() const;

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    QByteArray m_data;
};
