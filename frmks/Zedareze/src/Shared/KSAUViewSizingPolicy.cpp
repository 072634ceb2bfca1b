// The sizing policy of a hosted view and its coding.

#include "Shared/KSAUViewSizingPolicy.h"

#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

namespace {
// Both the encoder and the decoder use these names, so a changed spelling breaks the exchange with
// a process that has the old one.
const QString kHorizontally = QStringLiteral("canResizeHorizontally");
const QString kVertically = QStringLiteral("canResizeVertically");
} // namespace

void KSAUViewSizingPolicy::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeBool(m_canResizeHorizontally, kHorizontally);
    coder.encodeBool(m_canResizeVertically, kVertically);
}

void KSAUViewSizingPolicy::registerClass()
{
    XPCClassRegistry::registerClass(
        {className,
         {{kHorizontally, {XPCClassNSNumber}}, {kVertically, {XPCClassNSNumber}}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             // Neither key is demanded with KSAURequireKey, so for an absent one the policy takes
             // whatever decodeBoolForKey answers.
             return std::make_shared<KSAUViewSizingPolicy>(coder.decodeBoolForKey(kHorizontally),
                                                           coder.decodeBoolForKey(kVertically));
         }});
}
