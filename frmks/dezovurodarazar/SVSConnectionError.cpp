/*
 * Turns a session code or an errno value into an Error, with its readable text in the user info.
 */
#include "dezovurodarazar/SVSConnectionError.h"

#include <cstring>

Error SVSConnectionError(int code)
{
    QString description;
    switch (code) {
    // Zero is a real error here, so code 0 must not be read as success.
    case SVSConnectionErrorClosed:
        description = QStringLiteral("The connection was closed.");
        break;
    case SVSConnectionErrorPeerClosed:
        description = QStringLiteral("The peer closed the connection.");
        break;
    case SVSConnectionErrorBadRequest:
        description = QStringLiteral("Bad request.");
        break;
    case SVSConnectionErrorAudioStreamNotResumed:
        description = QStringLiteral("The audio stream could not be resumed.");
        break;
    default:
        break;
    }
    QVariantMap userInfo;
    // A code without a case, such as 2, keeps its number and domain but gets no description key.
    if (!description.isEmpty())
        userInfo.insert(NSLocalizedDescriptionKey, description);
    return Error(kSVSConnectionErrorDomain, code, userInfo);
}

Error SVSPOSIXError(const QString &function, int errorNumber)
{
    // strerror answers in the locale's encoding, hence fromLocal8Bit; the number stays readable
    // whatever the language.
    return Error(NSPOSIXErrorDomain, errorNumber,
                 {{NSLocalizedDescriptionKey, QStringLiteral("Error during %1: %2 (%3)")
                                                  .arg(function, QString::fromLocal8Bit(std::strerror(errorNumber)))
                                                  .arg(errorNumber)}});
}
