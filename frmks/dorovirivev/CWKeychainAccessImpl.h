#pragma once
/// The three forms behind `CWKeychainAccess::defaultKeychain()`: the old preferences, the
/// Secret Service, and the default store that reads both and writes only the Secret Service.
/// Internal to DorovirIvev (and its tests).

#include "dorovirivev/CWKeychainAccess.h"
#include "keychain/Keychain.h"

#include <QVariantMap>

#include <memory>

class UserDefaults;

inline const QString CWKeychainAccessService = QStringLiteral("Remote Speaker");
inline const QString CWKeychainAccessDescription = QStringLiteral("AirTunes remote speaker password");
/// The preferences key of the old passwords, and the form of its entries' keys.
inline const QString CWKeychainAccessUserDefaultsKey = QStringLiteral("keychain");
QString CWKeychainAccessUserDefaultsEntry(const QString &account);

/// The passwords older versions kept in the preferences: read and removed, never written.
class CWKeychainAccessUserDefaultsImpl final : public CWKeychainAccess
{
public:
    explicit CWKeychainAccessUserDefaultsImpl(UserDefaults &defaults);

    std::optional<QString> passwordForAccount(const QString &account) override;
    /// Always NO: a password is never written to the preferences.
    bool setPassword(const QString &password, const QString &account, const QString &label) override;
    bool removePasswordForAccount(const QString &account) override;
    /// Removes every "Remote Speaker:" entry (other entries of the dictionary stay); YES when
    /// none is left.
    bool deleteAllAccounts() override;

private:
    QVariantMap readEntries() const;
    bool writeEntries(const QVariantMap &entries);

    UserDefaults &m_defaults;
};

/// The passwords in the Secret Service.
class CWKeychainAccessSecKeychainImpl final : public CWKeychainAccess
{
public:
    enum class DeleteAllResult { Deleted, NothingToDelete, Failed };

    explicit CWKeychainAccessSecKeychainImpl(std::chrono::milliseconds timeout = Keychain::DefaultTimeout);

    std::optional<QString> passwordForAccount(const QString &account) override;
    /// Replacing keeps the item's label; a new item takes `label`. Password and label are required.
    bool setPassword(const QString &password, const QString &account, const QString &label) override;
    bool removePasswordForAccount(const QString &account) override;
    /// YES when items were deleted (NO when there were none).
    bool deleteAllAccounts() override;
    DeleteAllResult deleteAll();

    /// Whether the last read failed because there was no such item (rather than no answer).
    bool lastReadFoundNothing() const;

private:
    Keychain m_keychain;
};

/// The default store: the Secret Service first, the old preferences as a fallback that is
/// emptied into the Secret Service.
class CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl final : public CWKeychainAccess
{
public:
    CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl(std::unique_ptr<CWKeychainAccessSecKeychainImpl> keychain,
                                                              std::unique_ptr<CWKeychainAccessUserDefaultsImpl> defaults);

    std::optional<QString> passwordForAccount(const QString &account) override;
    bool setPassword(const QString &password, const QString &account, const QString &label) override;
    bool removePasswordForAccount(const QString &account) override;
    /// Clears both forms; YES only when both succeeded (an empty keychain counts as success).
    bool deleteAllAccounts() override;

private:
    std::unique_ptr<CWKeychainAccessSecKeychainImpl> m_secKeychainImpl;
    std::unique_ptr<CWKeychainAccessUserDefaultsImpl> m_userDefaultsImpl;
};
