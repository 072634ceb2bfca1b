#pragma once
/// The pairing and AirPlay 2 requests the remote speaker's connect chain makes on its RTSP
/// connection: PIN pairing, pair-verify and auth-setup of AirPlay 1 receivers, and the start of an
/// AirPlay 2 session. The AirPlay 1 requests are in CWRTSPAirPlay1Pairing.cpp. This build has no
/// AirPlay 2 session: its requests fail with an internal error (-1200) naming the speaker, which
/// the chain reports like any failed step.

#include "foundation/Error.h"

#include <QString>
#include <QVariantMap>

class CWRTSPConnection;

/// Pairing-token keys of the receiver's identity, left out when pairing again with a passcode.
inline const QString kCWAP2CredentialAccessoryID = QStringLiteral("hkAccessoryID");
inline const QString kCWAP2CredentialAccessoryLTPK = QStringLiteral("hkAccessoryLTPK");

/// Asks the receiver to show a PIN.
ErrorOr CWRTSPPairPinStart(CWRTSPConnection &connection);
/// Pairs with the PIN; on success `ltpkTokens` holds the tokens to keep.
ErrorOr CWRTSPPairPinSetup(CWRTSPConnection &connection, const QString &pin, QVariantMap &ltpkTokens);
/// Proves the pairing kept in the tokens ("ltpk", "secretSeed"). A receiver that cannot prove it
/// holds the paired key ends it with a pairing-not-verified error (-1403); nothing more is sent.
ErrorOr CWRTSPPairVerify(CWRTSPConnection &connection, const QVariantMap &ltpkTokens);
/// Presents the sender's fixed public value to a receiver that asks for it (the reply is unused).
ErrorOr CWRTSPAuthSetup(CWRTSPConnection &connection);
/// Starts an AirPlay 2 session with the stored tokens; `needsPasscode` when the receiver asks for
/// one. On success `credentials` holds the tokens to keep.
ErrorOr CWRTSPAP2Begin(CWRTSPConnection &connection, QVariantMap &credentials, bool &needsPasscode);
ErrorOr CWRTSPAP2ContinueWithPasscode(CWRTSPConnection &connection, const QString &passcode, QVariantMap &credentials);
