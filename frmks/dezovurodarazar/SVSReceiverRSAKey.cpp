/*
 * Loads an RSA private key from PEM text or a PEM file into a dictionary of hex strings. The file
 * variant checks the file's type and permissions, then passes its contents to the text variant. An
 * empty dictionary means failure, with the reason in the error if the caller gave one.
 */
#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include "dezovurodarazar/SVSRSA.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

Error keyError(const QString &description)
{
    return Error(NSCocoaErrorDomain, 3840, {{NSLocalizedDescriptionKey, description}});
}

// Gives a null string when the key lacks the parameter or the conversion fails.
QString hexOf(const EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    char *hex = BN_bn2hex(number);
    const QString text = hex ? QString::fromLatin1(hex) : QString();
    OPENSSL_free(hex);
    // Wiped before being freed, because the number may be the private exponent.
    BN_clear_free(number);
    return text;
}

} // namespace

QVariantMap SVSRSAKeyDictionaryFromPEM(const QByteArray &pem, Error *error)
{
    // The BIO reads the caller's bytes in place, so pem must stay unchanged until it is freed.
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    QVariantMap dictionary;
    // Other key types, such as EC, also parse as private keys and are turned away here.
    if (key && EVP_PKEY_is_a(key, "RSA")) {
        const QString n = hexOf(key, OSSL_PKEY_PARAM_RSA_N);
        const QString d = hexOf(key, OSSL_PKEY_PARAM_RSA_D);
        const QString e = hexOf(key, OSSL_PKEY_PARAM_RSA_E);
        // All three numbers or none, so a caller never gets a partial key.
        if (!n.isEmpty() && !d.isEmpty() && !e.isEmpty())
            dictionary = {{SVSRSAKeyModulusKey, n}, {SVSRSAKeyPrivateExponentKey, d}, {SVSRSAKeyPublicExponentKey, e}};
    }
    EVP_PKEY_free(key);
    if (dictionary.isEmpty() && error)
        *error = keyError(QStringLiteral("The text holds no RSA private key."));
    return dictionary;
}

QVariantMap SVSRSAKeyDictionaryFromPEMFile(const QString &path, Error *error)
{
    const QByteArray localPath = QFile::encodeName(path);
    struct stat status {};
    if (::stat(localPath.constData(), &status) != 0) {
        if (error)
            *error = Error::posix(errno, QStringLiteral("The receiver key file %1 cannot be read.").arg(path));
        return {};
    }
    // Any group or other permission bit refuses the file: 0600 and 0400 pass, 0640 does not. A
    // symbolic link is judged by its target, since stat follows it.
    if (!S_ISREG(status.st_mode) || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (error)
            *error = keyError(QStringLiteral("The receiver key file %1 must be a file only its owner can read (mode 0600).").arg(path));
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Reported as EACCES whatever made the open fail.
        if (error)
            *error = Error::posix(EACCES, QStringLiteral("The receiver key file %1 cannot be read.").arg(path));
        return {};
    }
    // An empty file ends up here too and gives the "no RSA private key" error.
    return SVSRSAKeyDictionaryFromPEM(file.readAll(), error);
}
