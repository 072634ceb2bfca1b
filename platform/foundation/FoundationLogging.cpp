/*
 * Defines the library's logging category; debug messages are off by default.
 */
#include "foundation/FoundationLogging.h"

Q_LOGGING_CATEGORY(lcFoundation, "zizarid.foundation", QtInfoMsg)
