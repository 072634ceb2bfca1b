#pragma once
/// The pairing requests the remote speaker's connect chain makes on its RTSP connection to AirPlay 1
/// receivers: PIN pairing, pair-verify and auth-setup. This build has no AirPlay 1 pairing: each
/// request fails with an internal error (-1200) naming the speaker, which the chain reports like
/// any failed step (a failed pair-verify is not reported: the chain goes on with OPTIONS).

#include "foundation/Error.h"

#include <QString>
#include <QVariantMap>

class CWRTSPConnection;

/// Asks the receiver to show a PIN.
ErrorOr CWRTSPPairPinStart(CWRTSPConnection &connection);
/// Pairs with the PIN; on success `ltpkTokens` holds the tokens to keep.
ErrorOr CWRTSPPairPinSetup(CWRTSPConnection &connection, const QString &pin, QVariantMap &ltpkTokens);
/// Proves the pairing kept in the tokens.
ErrorOr CWRTSPPairVerify(CWRTSPConnection &connection, const QVariantMap &ltpkTokens);
ErrorOr CWRTSPAuthSetup(CWRTSPConnection &connection);
