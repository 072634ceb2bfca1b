/*
 * Keeps each speaker's pairing secret in a replaceable password store and falls back to a map in
 * memory when that store is absent or refuses a write. Reads consult the map first, then the
 * password store. The mutex guards the map and the store pointer, and is released before any call
 * into the password store, so a slow answer there does not block other threads on it.
 */
#include "shell/CWSecretSeedStore.h"

#include "shell/CWSecretServiceKeychain.h"

#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"

CWSecretSeedStore::Keychain::~Keychain() = default;

CWSecretSeedStore &CWSecretSeedStore::sharedStore()
{
    static CWSecretSeedStore store;
    return store;
}

CWSecretSeedStore::CWSecretSeedStore() : m_keychain(std::make_shared<CWSecretServiceKeychain>()) {}

void CWSecretSeedStore::setKeychain(std::shared_ptr<Keychain> keychain)
{
    std::lock_guard lock(m_mutex);
    m_keychain = std::move(keychain);
}

std::shared_ptr<CWSecretSeedStore::Keychain> CWSecretSeedStore::keychain() const
{
    // The caller gets shared ownership, so a password store replaced in the middle of a call stays
    // alive until that call ends.
    std::lock_guard lock(m_mutex);
    return m_keychain;
}

QString CWSecretSeedStore::accountForSpeaker(const QString &speaker)
{
    // Pairing secrets have a service of their own, so the speaker's identifier is the account.
    return speaker;
}

std::optional<QByteArray> CWSecretSeedStore::secretSeedForSpeaker(const QString &speaker) const
{
    {
        // A seed in this map is one whose write failed, so the password store may still hold an
        // older one; looking here first returns the newer seed.
        std::lock_guard lock(m_mutex);
        if (m_unsaved.contains(speaker))
            return m_unsaved.value(speaker);
    }
    const auto store = keychain();
    if (!store)
        return std::nullopt;
    return store->secretForAccount(accountForSpeaker(speaker));
}

bool CWSecretSeedStore::setSecretSeed(const QByteArray &seed, const QString &speaker)
{
    // Without a password store `kept` is false, and the seed takes the same path as a refused
    // write.
    const auto store = keychain();
    const bool kept = store
                      && store->setSecret(seed, accountForSpeaker(speaker), QStringLiteral("Zizarid pairing: %1").arg(speaker));
    {
        std::lock_guard lock(m_mutex);
        // A successful write must drop the earlier fallback entry, or reads would go on returning
        // that old seed.
        if (kept)
            m_unsaved.remove(speaker);
        else
            m_unsaved.insert(speaker, seed);
    }
    if (!kept)
        tellUserNotRemembered();
    return kept;
}

void CWSecretSeedStore::removeSecretSeedForSpeaker(const QString &speaker)
{
    {
        // The fallback entry goes first, and goes even when there is no password store.
        std::lock_guard lock(m_mutex);
        m_unsaved.remove(speaker);
    }
    if (const auto store = keychain())
        store->removeSecretForAccount(accountForSpeaker(speaker));
}

void CWSecretSeedStore::tellUserNotRemembered()
{
    QVariantMap info{{FNErrorDontShowAgain, QStringLiteral("CWPairingNotRemembered")}};
    FNErrorWindow::registerError(errorWithDomain(QStringLiteral("CWZizaridErrorDomain"), -1200, info,
                                                 QStringLiteral("Pairing Not Remembered"),
                                                 QStringLiteral("No password store is available, so the pairing with "
                                                                "this speaker is kept only until Zizarid quits. "
                                                                "Pairing secrets are never written to the preferences.")),
                                 FNErrorWindowOptionWarning, {});
}
