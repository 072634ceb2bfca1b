// The connection layer's logging category.

#include "xpc/XPCLogging.h"

Q_LOGGING_CATEGORY(lcXPC, "zizarid.xpc")
