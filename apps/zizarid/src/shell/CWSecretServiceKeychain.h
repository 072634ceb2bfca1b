#pragma once
/// The pairing secrets' password store in the Secret Service: one generic-password item per
/// speaker, under a service of their own so that they never mix with speaker passwords.

#include "keychain/Keychain.h"
#include "shell/CWSecretSeedStore.h"

inline const QString CWPairingSecretService = QStringLiteral("Zizarid Pairing");
inline const QString CWPairingSecretDescription = QStringLiteral("AirPlay pairing secret");

class CWSecretServiceKeychain final : public CWSecretSeedStore::Keychain
{
public:
    std::optional<QByteArray> secretForAccount(const QString &account) override;
    bool setSecret(const QByteArray &secret, const QString &account, const QString &label) override;
    bool removeSecretForAccount(const QString &account) override;

private:
    ::Keychain m_keychain;
};
