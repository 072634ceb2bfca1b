#pragma once
/// The messages of AirPlay 1 PIN pair-setup, built and checked here and posted by the RTSP
/// connection: SRP-6a with the PIN over the 2048-bit group with SHA-1, then each side's Ed25519
/// public key sealed with AES-128-GCM under a key drawn from the SRP session key.
///
/// A reply that cannot be used gives an empty next body or no key, never an error of its own:
/// the receiver's answer to the empty body, or the caller, reports it.

#include "engine/CWSRP.h"

#include <QByteArray>
#include <QString>

#include <optional>

class raop_Pair_Setup
{
public:
    static QString contentType() { return QStringLiteral("application/x-apple-binary-plist"); }
    static QString uri() { return QStringLiteral("/pair-setup-pin"); }

    /// `secretSeed` (32 bytes) gives the Ed25519 key pair whose public key the receiver learns.
    raop_Pair_Setup(const QString &userName, const QString &code, const QByteArray &secretSeed);
    ~raop_Pair_Setup();
    raop_Pair_Setup(const raop_Pair_Setup &) = delete;
    raop_Pair_Setup &operator=(const raop_Pair_Setup &) = delete;

    /// {"method": "pin", "user": user name}.
    QByteArray stage1Data() const;
    /// From the reply carrying "pk" (B) and "salt": {"pk": A, "proof": M1}; empty when the reply
    /// lacks them or B is unusable.
    QByteArray stage2Data(const QByteArray &reply1);
    /// From the reply carrying the receiver's "proof" (M2): our public key sealed, as {"epk",
    /// "authTag"}; empty when the proof is not M2.
    QByteArray stage3Data(const QByteArray &reply2);
    /// The receiver's 32-byte Ed25519 public key opened from the last reply, or none (also when
    /// the receiver's proof was not taken).
    std::optional<QByteArray> stage4Key(const QByteArray &reply3) const;

    const QByteArray &publicKey() const { return mLTPK; }

    /// Tests that must reach an exact number (a short S, say) choose a instead of drawing it.
    void setClientPrivateKeyForTesting(const QByteArray &a) { mTestClientPrivateKey = a; }

private:
    /// Seals (or opens) with the key and IV of the session key, the IV advanced `increment` times.
    bool gcm(bool seal, int increment, const QByteArray &in, QByteArray &out, QByteArray &tag) const;

    QString mUserName;
    QString mPIN;
    QByteArray mLTPK;
    QByteArray mSalt;
    QByteArray mA;
    QByteArray mB;
    QByteArray mM1;
    QByteArray mK;
    bool mProofTaken = false;
    SRPContext mSRP;
    QByteArray mTestClientPrivateKey;
};
