#pragma once
/// The messages of AirPlay 2 pair-verify, built and checked here and posted by the session: both
/// sides prove their long-term identities from an earlier pair-setup over fresh X25519 keys, and
/// agree on the shared secret that keys the encrypted channel and the audio.

#include "engine/CWTLVRecord.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

class CWAP2PairVerify
{
public:
    CWAP2PairVerify(const QString &pairingIdentifier, const QByteArray &secretSeed, const QString &accessoryIdentifier,
                    const QByteArray &accessoryLTPK);
    ~CWAP2PairVerify();
    CWAP2PairVerify(const CWAP2PairVerify &) = delete;
    CWAP2PairVerify &operator=(const CWAP2PairVerify &) = delete;

    static QString contentType() { return QStringLiteral("application/octet-stream"); }

    bool verified() const { return _verified; }
    const QString &pairingIdentifier() const { return _pairingIdentifier; }
    const QString &accessoryIdentifier() const { return _accessoryIdentifier; }
    const QByteArray &accessoryLTPK() const { return _accessoryLTPK; }
    const QByteArray &ephemeralPublicKey() const { return _ephemeralPublicKey; }

    /// Our ephemeral key; none when the stored pairing is incomplete.
    std::optional<QByteArray> m1Data();
    std::optional<QByteArray> m3DataFromM2(const QByteArray &m2, ErrorOr &error);
    bool verifyM4(const QByteArray &m4, ErrorOr &error);
    /// The 32-byte shared secret once M4 has been verified; none before.
    std::optional<QByteArray> sharedSecret() const;

private:
    QByteArray _verifyEncryptionKey() const;

    bool _verified = false;
    QString _pairingIdentifier;
    QByteArray _secretSeed;
    QString _accessoryIdentifier;
    QByteArray _accessoryLTPK;
    CWTLVEncoder _encoder;
    QByteArray _ephemeralPublicKey;
    QByteArray _ephemeralSecretKey;
    QByteArray _accessoryEphemeralPublicKey;
    QByteArray _sharedSecret;
};
