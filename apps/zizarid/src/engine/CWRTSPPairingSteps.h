#pragma once
/// The pairing requests the remote speaker's connect chain makes on its RTSP connection to AirPlay 1
/// receivers: PIN start, PIN pair-setup in three round trips, pair-verify in two, and auth-setup.

#include "foundation/Error.h"

#include <QString>
#include <QVariantMap>

class CWRTSPConnection;

/// Keys of a receiver's pairing tokens: the sender's own seed and the receiver's long-term key.
inline const QString kPairingTokenSecretSeed = QStringLiteral("secretSeed");
inline const QString kPairingTokenLTPK = QStringLiteral("ltpk");

/// Asks the receiver to show a PIN.
ErrorOr CWRTSPPairPinStart(CWRTSPConnection &connection);
/// Pairs with the PIN; on success `ltpkTokens` holds the tokens to keep ("secretSeed", put there
/// first when missing, and the receiver's "ltpk").
ErrorOr CWRTSPPairPinSetup(CWRTSPConnection &connection, const QString &pin, QVariantMap &ltpkTokens);
/// Proves the pairing kept in the tokens ("ltpk", "secretSeed"). A receiver that cannot prove it
/// holds the paired key ends it with a pairing-not-verified error (-1403); nothing more is sent.
ErrorOr CWRTSPPairVerify(CWRTSPConnection &connection, const QVariantMap &ltpkTokens);
/// Presents the sender's fixed public value to a receiver that asks for it (the reply is unused).
ErrorOr CWRTSPAuthSetup(CWRTSPConnection &connection);
