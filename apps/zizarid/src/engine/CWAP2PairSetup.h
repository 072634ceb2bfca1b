#pragma once
/// The messages of AirPlay 2 pair-setup, built and checked here and posted by the session: SRP-6a
/// over the 3072-bit group with SHA-512 and the user "Pair-Setup" (M1-M4), then, for a lasting
/// pairing, the exchange of long-term Ed25519 identities sealed under the session key (M5, M6).
/// A transient pairing stops after M4 and keys its channel from the session key.
///
/// Also the pairing helpers both directions share: error records, nonces, long-term keys from a
/// seed and the one-block HKDF-SHA512.

#include "engine/CWTLVRecord.h"
#include "engine/CWSRP.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

/// The fixed code of transient pairing. Receivers accept this one: it is the code every
/// description of the protocol gives, and no other interoperates.
inline const QString kCWAP2TransientPairingCode = QStringLiteral("3939");

class CWAP2PairSetup
{
public:
    /// `pairingIdentifier` and `secretSeed` (32 bytes) are this sender's identity; a transient
    /// pairing needs neither.
    CWAP2PairSetup(const QString &password, bool transient, const QString &pairingIdentifier,
                   const QByteArray &secretSeed);
    ~CWAP2PairSetup();
    CWAP2PairSetup(const CWAP2PairSetup &) = delete;
    CWAP2PairSetup &operator=(const CWAP2PairSetup &) = delete;

    static QString contentType() { return QStringLiteral("application/octet-stream"); }

    bool transient() const { return _transient; }
    const QString &userName() const { return _userName; }
    const QString &pairingIdentifier() const { return _pairingIdentifier; }

    QByteArray m1Data() const;
    /// M3 from the receiver's M2; none with `error` set when M2 is malformed or an error reply.
    std::optional<QByteArray> m3DataFromM2(const QByteArray &m2, ErrorOr &error);
    /// Checks the receiver's proof in M4; a wrong proof clears the session key.
    bool verifyM4(const QByteArray &m4, ErrorOr &error);
    /// K = SHA-512(PAD(S)), 64 bytes once M3 is built; empty after a wrong proof.
    const QByteArray &sessionKey() const { return _sessionKey; }
    /// Our identity sealed for the receiver; none without a session key, identifier or seed.
    std::optional<QByteArray> m5Data();
    /// Opens and checks the receiver's identity in M6.
    bool processM6(const QByteArray &m6, ErrorOr &error);
    const QString &accessoryIdentifier() const { return _accessoryIdentifier; }
    const QByteArray &accessoryLTPK() const { return _accessoryLTPK; }

    /// The error an error record stands for, none without one. `stage` names the message.
    static ErrorOr errorFromTLVRecords(const QList<CWTLVRecord> &records, const QString &stage);
    /// Four zero bytes and the name: the nonce of a sealed pairing sub-message.
    static QByteArray nonceWithName(const char *name);
    /// The Ed25519 pair of a 32-byte seed (public 32 bytes, secret 64); false for another size.
    static bool longTermKeysFromSeed(const QByteArray &seed, QByteArray &publicKey, QByteArray &privateKey);
    /// HKDF-SHA512 limited to one block: `length` 1 to 64 bytes; none outside that or without a key.
    static std::optional<QByteArray> deriveKeyWithKey(const QByteArray &key, const QString &salt, const QString &info,
                                                      int length);

    /// Tests that must reach an exact number (a short S, say) choose a instead of drawing it.
    void setClientPrivateKeyForTesting(const QByteArray &a) { _clientPrivateKey = a; }

private:
    QByteArray _pairSetupEncryptionKey() const;

    bool _transient = false;
    QString _userName;
    QString _code;
    QString _pairingIdentifier;
    QByteArray _secretSeed;
    CWTLVEncoder _encoder;
    QByteArray _serverSalt;
    QByteArray _serverPublicKey;
    QByteArray _clientPublicKey;
    QByteArray _clientPrivateKey;
    QByteArray _clientProof;
    QByteArray _expectedServerProof;
    QByteArray _sessionKey;
    QString _accessoryIdentifier;
    QByteArray _accessoryLTPK;
    SRPContext _srpContext;
};
