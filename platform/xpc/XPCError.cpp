// Errors of the connection layer.

#include "xpc/XPCError.h"

Error XPCError(qint64 code, const QString &description)
{
    return Error(NSCocoaErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}
