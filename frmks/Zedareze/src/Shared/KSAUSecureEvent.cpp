// Events crossing the host boundary and their coding.

#include "Shared/KSAUSecureEvent.h"

#include "Shared/KSAUValueCoding.h"
#include "foundation/PropertyListSerialization.h"

namespace {
const QString kData = QStringLiteral("data");
} // namespace

std::shared_ptr<KSAUSecureEvent> KSAUSecureEvent::secureEvent(const KSAUEvent &event)
{
    return std::make_shared<KSAUSecureEvent>(
        PropertyListSerialization::dataWithPropertyList(event.dictionary(), PropertyListFormat::Binary));
}

std::optional<KSAUEvent> KSAUSecureEvent::event() const
{
    // The size is bounded before any parsing, so an oversized byte string costs no property list
    // work; exactly 4096 bytes still pass.
    if (m_data.isEmpty() || m_data.size() > maximumDataSize)
        return std::nullopt;
    // Starts as XML so that a parse that does not report a format is refused by the binary check
    // below.
    PropertyListFormat format = PropertyListFormat::XML;
    const QVariant plist = PropertyListSerialization::propertyListWithData(m_data, &format);
    if (format != PropertyListFormat::Binary || plist.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    // The mark is set here, on the reading side only; secureEvent() wraps an event without marking
    // it.
    std::optional<KSAUEvent> event = KSAUEvent::fromDictionary(plist.toMap());
    if (event)
        event->mark();
    return event;
}

QString KSAUSecureEvent::description() const
{
    // Decodes the bytes afresh on each call, since the object keeps no decoded event.
    const std::optional<KSAUEvent> decoded = event();
    return QStringLiteral("<KSAUSecureEvent: 0x%1>").arg(reinterpret_cast<quintptr>(this), 0, 16) +
           (decoded ? decoded->description() : QStringLiteral("<invalid event>"));
}

void KSAUSecureEvent::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeObject(m_data, kData);
}

void KSAUSecureEvent::registerClass()
{
    // Decoding checks only that the key holds a byte array. Whether the bytes form a valid record
    // is settled later, in event(), so an object with unusable data can still arrive here.
    XPCClassRegistry::registerClass({className, {{kData, {XPCClassNSData}}}, [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
        if (!KSAURequireKey(coder, className, kData))
            return nullptr;
        const QVariant data = coder.decodeObjectForKey(kData);
        if (coder.error() || data.typeId() != QMetaType::QByteArray)
            return nullptr;
        return std::make_shared<KSAUSecureEvent>(data.toByteArray());
    }});
}
