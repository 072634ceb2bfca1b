#pragma once
/// Where the pairing secret of each speaker ("secretSeed" of its pairing tokens) is kept: the
/// password store (Secret Service), never the preferences file. Without a password store the
/// secret is kept in memory until the application quits, and the user is told.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class CWSecretSeedStore
{
public:
    /// A password store: secrets by account.
    class Keychain
    {
    public:
        virtual ~Keychain();
        virtual std::optional<QByteArray> secretForAccount(const QString &account) = 0;
        /// Adds the secret or replaces the account's one; answers whether the store took it.
        virtual bool setSecret(const QByteArray &secret, const QString &account, const QString &label) = 0;
        virtual bool removeSecretForAccount(const QString &account) = 0;
    };

    static CWSecretSeedStore &sharedStore();
    CWSecretSeedStore();

    /// The password store in use: the Secret Service unless replaced; none means secrets are
    /// kept for this run only.
    void setKeychain(std::shared_ptr<Keychain> keychain);
    std::shared_ptr<Keychain> keychain() const;

    std::optional<QByteArray> secretSeedForSpeaker(const QString &speaker) const;
    /// False when the password store did not take it (kept for this run; the user is told).
    bool setSecretSeed(const QByteArray &seed, const QString &speaker);
    void removeSecretSeedForSpeaker(const QString &speaker);

    /// The account under which a speaker's secret is kept.
    static QString accountForSpeaker(const QString &speaker);

private:
    static void tellUserNotRemembered();

    mutable std::mutex m_mutex;
    std::shared_ptr<Keychain> m_keychain;
    // Secrets the password store did not take, for this run only.
    QMap<QString, QByteArray> m_unsaved;
};
