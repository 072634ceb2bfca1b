// A registration as a client's message brings it to a host: anything must decode to one or be
// refused without a crash, and one that decodes must write back and read to an equal one.

#include "FuzzSupport.h"

#include "Hosting/KSAURegistration.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KSAURegistration::registerClass();
    const QList<XPCClassSet> allowed{{KSAURegistration::className}};
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, allowed, {});
    if (!values)
        return 0;
    const auto registration = XPCObjectCast<KSAURegistration>(values->at(0));
    if (!registration)
        return 0;
    FUZZ_CHECK(registration->descriptor() != nullptr);
    (void)registration->description();
    (void)registration->visualizerTapPortName();
    std::vector<int> descriptors;
    const QByteArray again = XPCKeyedArchiver::archivedDataWithValues(*values, &descriptors);
    FUZZ_CHECK(!again.isEmpty() && descriptors.empty());
    const auto reread = XPCKeyedUnarchiver::unarchivedValues(again, allowed, {});
    FUZZ_CHECK(reread.has_value());
    const auto back = XPCObjectCast<KSAURegistration>(reread->at(0));
    FUZZ_CHECK(back && *back == *registration && back->descriptor() == registration->descriptor() &&
               back->remotePortName() == registration->remotePortName() &&
               back->liveParameters() == registration->liveParameters());
    return 0;
}
