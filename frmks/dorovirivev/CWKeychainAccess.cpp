/*
 * Keeps the passwords of remote speakers, each under its account name. The default store puts two
 * others behind one interface: the keychain, which is asked first and is the only one written to,
 * and an older dictionary in the preferences, which is only read and emptied. A password found
 * just in the preferences is moved to the keychain while it is being read. The return value tells
 * whether a call worked and lastError() why it did not; a later call on the same object replaces
 * that error, so it has to be read or copied first.
 */
#include "dorovirivev/CWKeychainAccess.h"

#include "dorovirivev/CWKeychainAccessImpl.h"
#include "foundation/UserDefaults.h"

namespace {

// Uses the same error domain as the keychain, so callers can test a refusal made here and one from
// the keychain in the same way.
Error refused(qint64 code, const QString &description)
{
    return Error(NSOSStatusErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

} // namespace

// To be called before anything else in a method that takes an account. On false the error is
// already set and the caller just returns; on true the error of the previous call is gone, so a
// success leaves none behind.
bool CWKeychainAccess::beginCallForAccount(const QString &account)
{
    // A speaker's account is never empty: libsecret would match a missing account with any item.
    if (account.isEmpty()) {
        setLastError(refused(errSecParam, QStringLiteral("No speaker account was given.")));
        return false;
    }
    setLastError(std::nullopt);
    return true;
}

// The account "Kitchen" gives "Remote Speaker:Kitchen". An empty account gives the bare prefix,
// which deleteAllAccounts() uses to find the entries.
QString CWKeychainAccessUserDefaultsEntry(const QString &account)
{
    return QStringLiteral("Remote Speaker:%1").arg(account);
}

// ---- CWKeychainAccess ----

CWKeychainAccess &CWKeychainAccess::defaultKeychain()
{
    // Built on the first call and kept until the program ends, so all callers share one object and
    // its lastError().
    static CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl store(
        std::make_unique<CWKeychainAccessSecKeychainImpl>(),
        std::make_unique<CWKeychainAccessUserDefaultsImpl>(UserDefaults::standardUserDefaults()));
    return store;
}

// The base versions of these four calls answer like a store that holds nothing and takes nothing,
// and leave lastError() as it was.
std::optional<QString> CWKeychainAccess::passwordForAccount(const QString &)
{
    return std::nullopt;
}

bool CWKeychainAccess::setPassword(const QString &, const QString &, const QString &)
{
    return false;
}

bool CWKeychainAccess::removePasswordForAccount(const QString &)
{
    return false;
}

bool CWKeychainAccess::deleteAllAccounts()
{
    return false;
}

// ---- the old preferences ----

CWKeychainAccessUserDefaultsImpl::CWKeychainAccessUserDefaultsImpl(UserDefaults &defaults)
    : m_defaults(defaults)
{
}

std::optional<QString> CWKeychainAccessUserDefaultsImpl::passwordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return std::nullopt;
    const QVariant value = readEntries().value(CWKeychainAccessUserDefaultsEntry(account));
    // A missing key gives an invalid QVariant, so this one test covers both an absent entry and
    // one that is not text.
    if (value.typeId() != QMetaType::QString) {
        setLastError(refused(errSecItemNotFound, QStringLiteral("No password is stored for this speaker.")));
        return std::nullopt;
    }
    return value.toString();
}

bool CWKeychainAccessUserDefaultsImpl::setPassword(const QString &, const QString &, const QString &)
{
    // Preferences are a plain file: no password goes there.
    setLastError(refused(errSecParam, QStringLiteral("Passwords are not stored in the preferences.")));
    return false;
}

// Returns a copy, and an empty map when the dictionary is absent. Changes to it reach the
// preferences only through writeEntries().
QVariantMap CWKeychainAccessUserDefaultsImpl::readEntries() const
{
    return m_defaults.dictionaryForKey(CWKeychainAccessUserDefaultsKey).value_or(QVariantMap());
}

// Replaces the whole dictionary, so the map passed in must come from readEntries(), or entries for
// other speakers are lost.
bool CWKeychainAccessUserDefaultsImpl::writeEntries(const QVariantMap &entries)
{
    // An ErrorOr that holds something means failure, so this branch is the failing one.
    if (ErrorOr error = m_defaults.setObject(entries, CWKeychainAccessUserDefaultsKey)) {
        setLastError(error);
        return false;
    }
    m_defaults.synchronize();
    return true;
}

bool CWKeychainAccessUserDefaultsImpl::removePasswordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return false;
    QVariantMap entries = readEntries();
    // remove() returns how many entries it took out. At 0 nothing is written back and the call
    // fails as not found.
    if (entries.remove(CWKeychainAccessUserDefaultsEntry(account)) == 0) {
        setLastError(refused(errSecItemNotFound, QStringLiteral("No password is stored for this speaker.")));
        return false;
    }
    return writeEntries(entries);
}

bool CWKeychainAccessUserDefaultsImpl::deleteAllAccounts()
{
    setLastError(std::nullopt);
    QVariantMap entries = readEntries();
    const QString prefix = CWKeychainAccessUserDefaultsEntry(QString());
    bool removed = false;
    // erase() already returns the next entry, so the iterator is advanced only when nothing was
    // erased. Keys without the prefix stay.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it.key().startsWith(prefix)) {
            it = entries.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // Having nothing to delete is a success here, unlike in removePasswordForAccount(), and saves
    // a write.
    if (!removed)
        return true;
    return writeEntries(entries);
}

// ---- the Secret Service ----

CWKeychainAccessSecKeychainImpl::CWKeychainAccessSecKeychainImpl(std::chrono::milliseconds timeout)
    : m_keychain(timeout)
{
}

// Means something only directly after passwordForAccount(), as it looks at the last error. It
// separates "no such item" from failures such as a timeout.
bool CWKeychainAccessSecKeychainImpl::lastReadFoundNothing() const
{
    return lastError() && lastError()->is(NSOSStatusErrorDomain, errSecItemNotFound);
}

std::optional<QString> CWKeychainAccessSecKeychainImpl::passwordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return std::nullopt;
    Error error;
    const std::optional<QByteArray> password = m_keychain.findGenericPassword(CWKeychainAccessService, account, &error);
    if (!password) {
        setLastError(error);
        return std::nullopt;
    }
    return QString::fromUtf8(*password);
}

bool CWKeychainAccessSecKeychainImpl::setPassword(const QString &password, const QString &account,
                                                  const QString &label)
{
    if (!beginCallForAccount(account))
        return false;
    // Only null strings are refused; an empty password passes.
    if (password.isNull() || label.isNull()) {
        setLastError(refused(errSecParam, QStringLiteral("A speaker password needs a password and a label.")));
        return false;
    }
    const GenericPasswordAttributes attributes{CWKeychainAccessService, account, CWKeychainAccessDescription};
    const QByteArray secret = password.toUtf8();
    // Changing comes first and adding only follows when there is no item, so an account does not
    // get a second one. Any other error ends the attempt. The label is passed only when adding, so
    // an existing item is changed without it.
    ErrorOr error = m_keychain.modifyGenericPassword(CWKeychainAccessService, account, attributes, secret);
    if (error && error->is(NSOSStatusErrorDomain, errSecItemNotFound))
        error = m_keychain.addGenericPassword(attributes, label, secret);
    setLastError(error);
    return !error;
}

bool CWKeychainAccessSecKeychainImpl::removePasswordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return false;
    const ErrorOr error = m_keychain.deleteGenericPassword(CWKeychainAccessService, account);
    setLastError(error);
    return !error;
}

// Three results instead of two, so that the default store can take an empty keychain as cleared.
// lastError() is set for NothingToDelete as well.
CWKeychainAccessSecKeychainImpl::DeleteAllResult CWKeychainAccessSecKeychainImpl::deleteAll()
{
    const ErrorOr error = m_keychain.deleteGenericPasswords(CWKeychainAccessService, CWKeychainAccessDescription);
    setLastError(error);
    if (!error)
        return DeleteAllResult::Deleted;
    return error->is(NSOSStatusErrorDomain, errSecItemNotFound) ? DeleteAllResult::NothingToDelete
                                                                 : DeleteAllResult::Failed;
}

// False also when there was nothing to delete.
bool CWKeychainAccessSecKeychainImpl::deleteAllAccounts()
{
    return deleteAll() == DeleteAllResult::Deleted;
}

// ---- the default store ----

CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl::CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl(
    std::unique_ptr<CWKeychainAccessSecKeychainImpl> keychain, std::unique_ptr<CWKeychainAccessUserDefaultsImpl> defaults)
    : m_secKeychainImpl(std::move(keychain))
    , m_userDefaultsImpl(std::move(defaults))
{
}

std::optional<QString> CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl::passwordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return std::nullopt;
    if (std::optional<QString> password = m_secKeychainImpl->passwordForAccount(account))
        return password;
    // Both are taken now, because the setPassword() call below replaces the keychain's last error.
    const bool keychainFoundNothing = m_secKeychainImpl->lastReadFoundNothing();
    const ErrorOr keychainError = m_secKeychainImpl->lastError();

    std::optional<QString> old = m_userDefaultsImpl->passwordForAccount(account);
    if (!old) {
        // With no password in either store the keychain's error is the one reported, so a timeout
        // is not hidden behind the "not found" of the preferences.
        setLastError(keychainError);
        return std::nullopt;
    }
    // Moved only when the keychain answered that it had none: one that did not answer in time
    // would only make the caller wait a second time.
    if (keychainFoundNothing
        && m_secKeychainImpl->setPassword(*old, account, QStringLiteral("Remote Speaker: %1").arg(account)))
        m_userDefaultsImpl->removePasswordForAccount(account);
    // Returned even if the move failed. The old entry is then still in the preferences, and the
    // next read can try again.
    return old;
}

bool CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl::setPassword(const QString &password,
                                                                           const QString &account, const QString &label)
{
    // When the keychain fails the call fails; the password is not put into the preferences
    // instead.
    if (!m_secKeychainImpl->setPassword(password, account, label)) {
        setLastError(m_secKeychainImpl->lastError());
        return false;
    }
    setLastError(std::nullopt);
    // Done only after the keychain has taken the new password. An old entry left here would be
    // found again once the keychain item was removed. Often there is none, so the result is not
    // looked at.
    m_userDefaultsImpl->removePasswordForAccount(account);
    return true;
}

bool CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl::removePasswordForAccount(const QString &account)
{
    if (!beginCallForAccount(account))
        return false;
    // Both are always asked.
    const bool fromKeychain = m_secKeychainImpl->removePasswordForAccount(account);
    // Kept in its own variable, since joining the calls with || would skip this one after a
    // success. The entry left behind would then be moved back into the keychain by the next read.
    const bool fromDefaults = m_userDefaultsImpl->removePasswordForAccount(account);
    // One success is enough, and lastError() then stays clear although the other store found
    // nothing.
    if (!fromKeychain && !fromDefaults)
        setLastError(m_secKeychainImpl->lastError());
    return fromKeychain || fromDefaults;
}

bool CWKeychainAccessSecKeychainWithFallbackToUserDefaultsImpl::deleteAllAccounts()
{
    const bool keychainCleared =
        m_secKeychainImpl->deleteAll() != CWKeychainAccessSecKeychainImpl::DeleteAllResult::Failed;
    // Runs even when the keychain failed, so as much as possible is deleted.
    const bool defaultsCleared = m_userDefaultsImpl->deleteAllAccounts();
    // If both failed, the keychain's error is the one reported.
    setLastError(!keychainCleared ? m_secKeychainImpl->lastError()
                 : !defaultsCleared ? m_userDefaultsImpl->lastError()
                                    : std::nullopt);
    return keychainCleared && defaultsCleared;
}
