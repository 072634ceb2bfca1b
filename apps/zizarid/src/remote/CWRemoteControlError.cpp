// The messages of the remote-control error codes.
#include "remote/CWRemoteControlError.h"

#include <QCoreApplication>

// Turns a remote-control error code into an error whose description can be shown to the user. The
// switch picks an English text, which is then looked up under the context "CWErrorWithCode" and
// stays English when no translation is found.
Error CWErrorWithCode(qint64 code)
{
    const char *message = nullptr;
    switch (code) {
    case CWErrorCouldNotSetTXTRecord:
        message = "The service publisher could not set the TXT record for the net service.";
        break;
    case CWErrorCouldNotCreateNetService:
        message = "The service publisher could not create the net service.";
        break;
    case CWErrorCouldNotCreateTXTRecordData:
        message = "The service publisher could not create the TXT record data from the dictionary.";
        break;
    case CWErrorNoScript:
        message = "The AppleScript handler was called with no AppleScript.";
        break;
    case CWErrorScriptUnknownError:
        message = "The AppleScript handler received an unknown error when trying to run the AppleScript.";
        break;
    case CWErrorNoFreeDACPPort:
        message = "The DACP server cannot find a free listening port.";
        break;
    default:
        // The code is still passed on unchanged: 31 gives an error with code 31 and this text, so
        // callers can tell unlisted codes apart.
        message = "Unknown error";
        break;
    }
    return Error(CWZizaridErrorDomain, code,
                 {{NSLocalizedDescriptionKey, QCoreApplication::translate("CWErrorWithCode", message)}});
}
