// The client window snapshot and its coding.

#include "Shared/KSAUClientWindowState.h"

#include "Shared/KSAUValueCoding.h"

namespace {
// These keys are shared by encodeWithCoder, the class table and the decoder in registerClass.
// Changing a string changes the encoded form, so sender and receiver must agree on it.
const QString kFrame = QStringLiteral("frame");
const QString kWindowID = QStringLiteral("windowID");
const QString kIsLocked = QStringLiteral("isLocked");
const QString kOrderIndex = QStringLiteral("orderIndex");
const QString kLevel = QStringLiteral("level");
const QString kKeyWindowID = QStringLiteral("keyWindowID");
const QString kAttachedSheet = QStringLiteral("attachedSheet");
const QString kTrackingMenu = QStringLiteral("trackingMenu");
} // namespace

bool KSAUClientWindowState::operator==(const KSAUClientWindowState &other) const
{
    // QRectF's own equality tolerates tiny floating-point differences, so rounding noise in the
    // frame does not make two states differ; the other fields compare exactly.
    return m_frame == other.m_frame && m_level == other.m_level && m_isLocked == other.m_isLocked &&
           m_attachedSheet == other.m_attachedSheet && m_trackingMenu == other.m_trackingMenu &&
           m_orderIndex == other.m_orderIndex && m_windowID == other.m_windowID &&
           m_keyWindowID == other.m_keyWindowID;
}

void KSAUClientWindowState::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    KSAUEncodeRect(coder, m_frame, kFrame);
    coder.encodeInt64(m_windowID, kWindowID);
    coder.encodeBool(m_isLocked, kIsLocked);
    coder.encodeInt64(m_orderIndex, kOrderIndex);
    coder.encodeInt64(m_level, kLevel);
    coder.encodeInt64(m_keyWindowID, kKeyWindowID);
    coder.encodeBool(m_attachedSheet, kAttachedSheet);
    coder.encodeBool(m_trackingMenu, kTrackingMenu);
}

void KSAUClientWindowState::registerClass()
{
    const XPCClassSet number{XPCClassNSNumber};
    // A field added to encodeWithCoder also needs its key and classes in this table and a read in
    // the lambda below. Booleans and integers alike are listed as NSNumber.
    XPCClassRegistry::registerClass(
        {className,
         {{kFrame, KSAURectClasses}, {kWindowID, number}, {kIsLocked, number}, {kOrderIndex, number},
          {kLevel, number}, {kKeyWindowID, number}, {kAttachedSheet, number}, {kTrackingMenu, number}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             const QRectF frame = KSAUDecodeRect(coder, kFrame);
             // A frame that fails to decode ends here with null, before any state is built around
             // an unusable rectangle.
             if (coder.error())
                 return nullptr;
             // The arguments follow the constructor's order, not the order of encoding; values are
             // found by key, so the two may differ.
             return std::make_shared<KSAUClientWindowState>(
                 frame, coder.decodeInt64ForKey(kLevel), coder.decodeBoolForKey(kIsLocked),
                 coder.decodeBoolForKey(kAttachedSheet), coder.decodeBoolForKey(kTrackingMenu),
                 coder.decodeInt64ForKey(kOrderIndex), coder.decodeInt64ForKey(kWindowID),
                 coder.decodeInt64ForKey(kKeyWindowID));
         }});
}
