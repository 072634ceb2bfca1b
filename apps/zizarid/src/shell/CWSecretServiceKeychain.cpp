/*
 * Adapts the generic-password calls of the keychain library to the secret store's interface,
 * turning error objects into an empty optional or false. A missing item is an expected answer and
 * is not logged; other errors are.
 */
#include "shell/CWSecretServiceKeychain.h"

#include "virirez/FNLogError.h"

std::optional<QByteArray> CWSecretServiceKeychain::secretForAccount(const QString &account)
{
    Error error;
    const auto secret = m_keychain.findGenericPassword(CWPairingSecretService, account, &error);
    if (!secret && !error.is(NSOSStatusErrorDomain, errSecItemNotFound))
        FNLogError(error); // the error names the failure, never the secret
    return secret;
}

bool CWSecretServiceKeychain::setSecret(const QByteArray &secret, const QString &account, const QString &label)
{
    const GenericPasswordAttributes attributes{CWPairingSecretService, account, CWPairingSecretDescription};
    // Replacing is tried first, and an item is added only when none was found. Any other error
    // ends the attempt and is reported as false.
    ErrorOr error = m_keychain.modifyGenericPassword(CWPairingSecretService, account, attributes, secret);
    if (error && error->is(NSOSStatusErrorDomain, errSecItemNotFound))
        error = m_keychain.addGenericPassword(attributes, label, secret);
    if (error)
        FNLogError(*error);
    return !error;
}

bool CWSecretServiceKeychain::removeSecretForAccount(const QString &account)
{
    const ErrorOr error = m_keychain.deleteGenericPassword(CWPairingSecretService, account);
    if (error && !error->is(NSOSStatusErrorDomain, errSecItemNotFound))
        FNLogError(*error);
    // Removing an item that does not exist also answers false, though nothing is logged.
    return !error;
}
