#pragma once
/// The remote-control errors of the sending application: codes 26 to 33 of its error domain, with
/// their messages.

#include "engine/CWRTSPError.h" // CWZizaridErrorDomain

#include "foundation/Error.h"

enum CWRemoteControlErrorCode : qint64 {
    CWErrorCouldNotSetTXTRecord = 26,
    CWErrorCouldNotCreateNetService = 27,
    CWErrorCouldNotCreateTXTRecordData = 28,
    CWErrorNoScript = 29,
    CWErrorScriptUnknownError = 30,
    CWErrorNoFreeDACPPort = 33,
};

/// An error of "CWZizaridErrorDomain" with the code and, as its description, the code's message
/// ("Unknown error" for 31, 32 and every code outside 26 to 33).
Error CWErrorWithCode(qint64 code);
