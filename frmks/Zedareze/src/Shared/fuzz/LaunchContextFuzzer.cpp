// Launch contexts as a host service reads them from its program arguments: any text gives a
// context or none, and a context that reads encodes to a text that reads back to an equal one.

#include "FuzzSupport.h"

#include "Shared/KSAUHostLaunchContext.h"
#include "Shared/KSAUServiceConstants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<KSAUHostLaunchContext> context =
        KSAUHostLaunchContext::initWithArguments({QStringLiteral("host"), KSAUServiceConstants::argHostLaunchContext, text});
    if (!context)
        return 0;
    const std::optional<QString> encoded = context->encodedValue();
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(!encoded->contains(QLatin1Char('+')) && !encoded->contains(QLatin1Char('/')) && !encoded->contains(QLatin1Char('=')));
    const std::optional<KSAUHostLaunchContext> again = KSAUHostLaunchContext::initWithEncodedValue(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *context);
    FUZZ_CHECK(context->identityKey().startsWith(context->bundlePath() + QLatin1Char('|')));
    return 0;
}
