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

ErrorOr CWRTSPPairPinStart(CWRTSPConnection &connection)
{
    return notAvailable(connection, "start PIN pairing");
}

ErrorOr CWRTSPPairPinSetup(CWRTSPConnection &connection, const QString &, QVariantMap &)
{
    return notAvailable(connection, "pair");
}

ErrorOr CWRTSPPairVerify(CWRTSPConnection &connection, const QVariantMap &)
{
    return notAvailable(connection, "verify a pairing");
}

ErrorOr CWRTSPAuthSetup(CWRTSPConnection &connection)
{
    return notAvailable(connection, "set up authentication");
}
