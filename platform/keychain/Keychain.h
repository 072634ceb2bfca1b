#pragma once
/// Generic passwords in the Secret Service (the user's default keyring), through libsecret.
///
/// An item is found by its service and account; it also carries a description and a label. Every
/// call waits for the Secret Service, but never longer than the keychain's time-out: a call that
/// has not been answered by then is cancelled and fails with ETIMEDOUT (a keyring that is starting
/// or stuck once held a lookup for twenty seconds). Calls that name one item refuse an empty
/// service or account with `errSecParam`: the Secret Service matches a missing attribute with
/// anything, so such a lookup would answer another account's password.
///
/// Failures are `Error` values: in NSOSStatusErrorDomain with the codes below, or
/// NSPOSIXErrorDomain/ETIMEDOUT. Secrets never appear in errors or logs.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

// Codes of NSOSStatusErrorDomain that the keychain answers.
enum KeychainStatus : qint64 {
    errSecSuccess = 0,
    errSecIO = -36,
    errSecParam = -50,
    /// No Secret Service: no session bus, or nothing serves org.freedesktop.secrets.
    errSecNotAvailable = -25291,
    errSecItemNotFound = -25300,
    /// The keyring is locked and could not be unlocked without asking the user.
    errSecInteractionNotAllowed = -25308,
};

/// The attributes of a generic-password item.
struct GenericPasswordAttributes {
    QString service;
    QString account;
    QString description;
};

class Keychain
{
public:
    static constexpr std::chrono::milliseconds DefaultTimeout{5000};

    explicit Keychain(std::chrono::milliseconds timeout = DefaultTimeout);

    std::chrono::milliseconds timeout() const { return m_timeout; }

    /// The password of the first item with this service and account.
    std::optional<QByteArray> findGenericPassword(const QString &service, const QString &account,
                                                  Error *error = nullptr) const;

    /// Makes a new item in the default keyring.
    ErrorOr addGenericPassword(const GenericPasswordAttributes &attributes, const QString &label,
                               const QByteArray &password) const;

    /// Gives the first item with `service` and `account` new attributes and a new password; its
    /// label stays. errSecItemNotFound when there is none.
    ErrorOr modifyGenericPassword(const QString &service, const QString &account,
                                  const GenericPasswordAttributes &attributes, const QByteArray &password) const;

    /// Deletes the first item with this service and account; errSecItemNotFound when there is none.
    ErrorOr deleteGenericPassword(const QString &service, const QString &account) const;

    /// Deletes every item with this service and description; errSecItemNotFound when there was
    /// none.
    ErrorOr deleteGenericPasswords(const QString &service, const QString &description) const;

    /// The label of the first item with this service and account.
    std::optional<QString> labelOfGenericPassword(const QString &service, const QString &account,
                                                  Error *error = nullptr) const;

private:
    std::chrono::milliseconds m_timeout;
};
