// The host's answer to a view request and its coding.

#include "Shared/KSAUServiceWindowInitialState.h"

#include "Shared/KSAUValueCoding.h"

namespace {
// These names are the wire format: the encoder, the class table and the decoder below must agree
// on them, as must both processes.
const QString kServiceWindowEndpoint = QStringLiteral("endpoint");
const QString kServiceWindowFrame = QStringLiteral("frame");
const QString kServiceWindowID = QStringLiteral("windowID");
const QString kContextID = QStringLiteral("contextID");
const QString kSizingPolicy = QStringLiteral("sizingPolicy");
} // namespace

// A null sizingPolicy is replaced by the default one, which forbids resizing in both directions,
// so sizingPolicy() never answers null on a newly built object.
KSAUServiceWindowInitialState::KSAUServiceWindowInitialState(const QRectF &frame, qint64 windowID, quint32 contextID,
                                                             XPCListenerEndpoint endpoint,
                                                             std::shared_ptr<const KSAUViewSizingPolicy> sizingPolicy)
    : m_frame(frame), m_windowID(windowID), m_contextID(contextID), m_endpoint(std::move(endpoint)),
      m_sizingPolicy(sizingPolicy ? std::move(sizingPolicy) : std::make_shared<KSAUViewSizingPolicy>())
{
}

std::shared_ptr<KSAUServiceWindowInitialState> KSAUServiceWindowInitialState::placeholder()
{
    return std::make_shared<KSAUServiceWindowInitialState>(QRectF(), 0, 0, XPCListenerEndpoint(), nullptr);
}

void KSAUServiceWindowInitialState::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeObject(QVariant::fromValue(m_endpoint), kServiceWindowEndpoint);
    KSAUEncodeRect(coder, m_frame, kServiceWindowFrame);
    coder.encodeInt64(m_windowID, kServiceWindowID);
    // Widened to 64 bits without a sign change: context 0xFFFFFFFF travels as 4294967295, not as
    // -1, and the decoder narrows it again.
    coder.encodeInt64(qint64(m_contextID), kContextID);
    coder.encodeObject(XPCObjectValue(m_sizingPolicy), kSizingPolicy);
}

void KSAUServiceWindowInitialState::registerClass()
{
    XPCClassRegistry::registerClass(
        {className,
         {{kServiceWindowEndpoint, {XPCClassListenerEndpoint}},
          {kServiceWindowFrame, KSAURectClasses},
          {kServiceWindowID, {XPCClassNSNumber}},
          {kContextID, {XPCClassNSNumber}},
          {kSizingPolicy, {KSAUViewSizingPolicy::className}}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             // The encoder always writes the endpoint; an answer without one could never be shown.
             if (!KSAURequireKey(coder, className, kServiceWindowEndpoint))
                 return nullptr;
             const QVariant endpoint = coder.decodeObjectForKey(kServiceWindowEndpoint);
             // A missing frame gives the zero rectangle and is accepted; a malformed one fails the
             // coder, which the next check catches.
             const QRectF frame = KSAUDecodeRect(coder, kServiceWindowFrame);
             // The type is compared because value() on a variant of another type could quietly
             // give an empty endpoint. This one check covers the errors of both decodes above.
             if (coder.error() || endpoint.typeId() != qMetaTypeId<XPCListenerEndpoint>())
                 return nullptr;
             // Keeps the low 32 bits, which restores what the encoder widened; a received
             // 0x100000001 would become 1.
             const auto contextID = quint32(quint64(coder.decodeInt64ForKey(kContextID)) & 0xFFFFFFFFu);
             // If the policy cast gives null, the constructor puts the default policy in its
             // place.
             return std::make_shared<KSAUServiceWindowInitialState>(
                 frame, coder.decodeInt64ForKey(kServiceWindowID), contextID, endpoint.value<XPCListenerEndpoint>(),
                 XPCObjectCast<KSAUViewSizingPolicy>(coder.decodeObjectForKey(kSizingPolicy)));
         }});
}
