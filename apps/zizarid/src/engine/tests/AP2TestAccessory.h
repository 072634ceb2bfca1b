#pragma once
/// A pairing accessory for the sender's pairing tests: the receiver's side of pair-setup (SRP-6a
/// 3072/SHA-512, M2, M4, M6) and pair-verify (M2, M4), answering the bodies it is given. It
/// can be told to answer wrongly in the ways receivers do.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class AP2TestAccessory
{
public:
    explicit AP2TestAccessory(QString password, QString identifier = QStringLiteral("AA:BB:CC:DD:EE:FF"));

    /// Chooses the receiver's SRP secret b until `accept(B as sent, 384 bytes)` is true.
    template<typename Accept>
    void chooseServerSecret(Accept accept)
    {
        do
            drawServerSecret();
        while (!accept(m_B));
    }

    QByteArray pairSetupM2(const QByteArray &m1);
    QByteArray pairSetupM4(const QByteArray &m3);
    QByteArray pairSetupM6(const QByteArray &m5);
    QByteArray pairVerifyM2(const QByteArray &m1);
    QByteArray pairVerifyM4(const QByteArray &m3);

    const QByteArray &salt() const { return m_salt; }
    const QByteArray &sentB() const { return m_B; }
    const QByteArray &premasterSecret() const { return m_S; }
    const QByteArray &sessionKey() const { return m_K; }
    const QByteArray &publicKey() const { return m_publicKey; }
    const QString &identifier() const { return m_identifier; }
    /// What the controller proved in M5 (identifier and key) and whether its signature held.
    const QString &controllerIdentifier() const { return m_controllerIdentifier; }
    const QByteArray &controllerLTPK() const { return m_controllerLTPK; }
    /// The pair-verify shared secret and whether the controller's M3 signature verified.
    const QByteArray &verifySharedSecret() const { return m_verifyShared; }
    bool controllerVerified() const { return m_controllerVerified; }

    bool corruptProof = false;
    /// Changes the M4 proof before it goes out; none leaves the proof record out.
    std::function<std::optional<QByteArray>(const QByteArray &)> alterProof;
    bool signAsOtherIdentifier = false;
    bool corruptSignature = false;
    /// M6 presents another long-term key than the one that signs it, as an impostor would.
    bool presentOtherKey = false;

private:
    void drawServerSecret();

    QString m_password;
    QString m_identifier;
    QByteArray m_seed, m_publicKey, m_secretKey;
    QByteArray m_salt, m_b, m_B, m_v, m_S, m_K;
    QString m_controllerIdentifier;
    QByteArray m_controllerLTPK;
    QByteArray m_verifySecret, m_verifyPublic, m_peerVerifyPublic, m_verifyShared;
    bool m_controllerVerified = false;
};
