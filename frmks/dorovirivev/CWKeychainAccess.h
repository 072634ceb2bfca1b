#pragma once
/// Passwords of password-protected AirPlay speakers, one per account (the sending application
/// forms the account from the speaker's hardware address).
///
/// The shared store keeps them in the Secret Service as generic passwords (service "Remote
/// Speaker", description "AirTunes remote speaker password", the caller's label). Passwords that
/// older versions left in the preferences (the "keychain" dictionary, keys "Remote Speaker:" and
/// the account) are moved into the Secret Service the first time they are read; passwords are
/// never written to the preferences. Without a Secret Service nothing is remembered: the call
/// answers NO and `lastError()` says why, for the caller to tell the user.
///
/// A null or empty account names no speaker: it matches nothing and changes nothing.
/// Main thread; keychain calls block until the Secret Service answers or its time-out passes.

#include "foundation/Error.h"

#include <QString>

#include <optional>

class CWKeychainAccess
{
public:
    CWKeychainAccess() = default;
    virtual ~CWKeychainAccess() = default;
    CWKeychainAccess(const CWKeychainAccess &) = delete;
    CWKeychainAccess &operator=(const CWKeychainAccess &) = delete;

    /// The shared store (keychain first, old preferences as a fallback), made on first use and
    /// kept for the life of the process.
    static CWKeychainAccess &defaultKeychain();

    virtual std::optional<QString> passwordForAccount(const QString &account);
    virtual bool setPassword(const QString &password, const QString &account, const QString &label);
    /// YES when something was removed.
    virtual bool removePasswordForAccount(const QString &account);
    /// Removes every stored speaker password.
    virtual bool deleteAllAccounts();

    /// Why the last call failed; empty after a call that succeeded. Never holds a password.
    const ErrorOr &lastError() const { return m_lastError; }

protected:
    void setLastError(ErrorOr error) { m_lastError = std::move(error); }
    /// Begins a call for an account: clears the last error, and refuses (with that error) an
    /// account that names no speaker.
    bool beginCallForAccount(const QString &account);

private:
    ErrorOr m_lastError;
};
