// The audio source's stored target (from the preferences file): any bytes become at most one
// target, never crash, and a target that is made writes a stored form that reads back as an equal
// target.
//
// Input: the stored form's bytes (either property-list form, or anything else).

#include "FuzzSupport.h"

#include "foundation/PropertyListSerialization.h"
#include "speakers/CWAudioTarget.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto target = CWAudioTarget::targetWithPlistRepresentation(PropertyListSerialization::propertyListWithData(bytes));
    if (!target)
        return 0;
    const QVariantMap stored = target->plistRepresentation();
    FUZZ_CHECK(stored.value(QStringLiteral("class")).toString() == target->className());
    const auto again = CWAudioTarget::targetWithPlistRepresentation(stored);
    FUZZ_CHECK(again && *again == *target);
    (void)target->description();
    (void)target->humanReadableDescription();
    return 0;
}
