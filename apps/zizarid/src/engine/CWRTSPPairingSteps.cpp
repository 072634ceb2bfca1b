#include "engine/CWRTSPPairingSteps.h"

#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPError.h"

namespace {

Error notAvailable(const CWRTSPConnection &connection, const char *what)
{
    return CWRTSPError::internalError(
        QStringLiteral("Zizarid cannot %1 with the remote speaker \"%2\": this version has no support for it.")
            .arg(QLatin1String(what), connection.name()));
}

} // namespace

ErrorOr CWRTSPAP2Begin(CWRTSPConnection &connection, QVariantMap &, bool &needsPasscode)
{
    needsPasscode = false;
    return notAvailable(connection, "start an AirPlay 2 session");
}

ErrorOr CWRTSPAP2ContinueWithPasscode(CWRTSPConnection &connection, const QString &, QVariantMap &)
{
    return notAvailable(connection, "start an AirPlay 2 session");
}
