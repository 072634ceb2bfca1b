// The framework's error constructor and its debug channel.
#include "vadedeza/HWError.h"

#include "foundation/Assert.h"

// Builds errors of the framework's domain from a positive code and a non-empty description, and
// finds the debug logger by channel name.
Error HWError(qint64 code, const QString &description)
{
    FN_PARAMETER_ASSERT(code > 0);
    FN_PARAMETER_ASSERT(!description.isEmpty());
    return Error(HWErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

std::shared_ptr<FNDebugLogger> HWDebugLogger()
{
    return FNDebugLogger::loggerWithName(HWDebugChannelName);
}
