/*
 * Checks a placeholder's identifier and name when it is made; the test is for null, so empty
 * strings pass. The type constant comes from CWSpeaker.h, which the header does not need.
 */
#include "speakers/SVOfflineSpeaker.h"

#include "foundation/Assert.h"
#include "speakers/CWSpeaker.h"

SVOfflineSpeaker::SVOfflineSpeaker(const QString &longIdentifier, const QString &name)
    : _longIdentifier(longIdentifier), _name(name)
{
    if (longIdentifier.isNull())
        foundation::detail::parameterAssertionFailed(__FILE__, __LINE__, __func__, "longIdentifier != nil");
    if (name.isNull())
        foundation::detail::parameterAssertionFailed(__FILE__, __LINE__, __func__, "name != nil");
}

unsigned SVOfflineSpeaker::speakerType() const
{
    return CWSpeakerTypeOffline;
}
