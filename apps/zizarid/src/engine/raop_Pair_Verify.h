#pragma once
/// The messages of AirPlay 1 pair-verify, built and checked here and posted by the RTSP
/// connection: fresh X25519 keys on both sides, and each side's Ed25519 signature over the two
/// ephemeral keys, sealed with one AES-128-CTR stream keyed from the shared secret. The receiver's
/// signature proves it is the receiver whose public key the PIN pairing stored.

#include <QByteArray>
#include <QString>

#include <optional>

class raop_Pair_Verify
{
public:
    static QString contentType() { return QStringLiteral("application/octet-stream"); }
    static QString uri() { return QStringLiteral("/pair-verify"); }

    static constexpr qsizetype kStage1Length = 68;
    /// The receiver's ephemeral key and its sealed signature.
    static constexpr qsizetype kReply1Length = 96;

    /// `serverLTPK`: the receiver's 32-byte public key from pairing; `secretSeed`: the 32 bytes our
    /// Ed25519 key pair comes from.
    raop_Pair_Verify(const QByteArray &serverLTPK, const QByteArray &secretSeed);
    ~raop_Pair_Verify();
    raop_Pair_Verify(const raop_Pair_Verify &) = delete;
    raop_Pair_Verify &operator=(const raop_Pair_Verify &) = delete;

    /// Both key pairs were made: false for a stored key or seed of the wrong size.
    bool isValid() const { return mValid; }

    /// 01 00 00 00, our ephemeral public key, our long-term public key.
    QByteArray stage1Data() const;
    /// From the receiver's first reply (at least 96 bytes): 00 00 00 00 and our sealed signature.
    /// None when the reply is short, or its signature does not verify with the stored key.
    std::optional<QByteArray> stage2Data(const QByteArray &reply1) const;

    const QByteArray &ephemeralPublicKey() const { return mSTPK; }
    const QByteArray &publicKey() const { return mLTPK; }

private:
    QByteArray mLTSK;
    QByteArray mLTPK;
    QByteArray mServerLTPK;
    QByteArray mSTSK;
    QByteArray mSTPK;
    bool mValid = false;
};
