#pragma once
/// The receiver's RSA private key, a setting of the receiving application: the path of a PEM file
/// that only its owner may read (mode 0600 or stricter). The key is never built into the program;
/// without one the receiver answers no Apple-Challenge and takes only unencrypted streams.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

/// Preference: the path of the receiver's private key file (a string).
inline const QString SVSReceiverRSAKeyFileDefaultsKey = QStringLiteral("receiverRSAPrivateKeyFile");

/// The key dictionary ("n", "d" as hexadecimal, "e") of an RSA private key in PEM (PKCS#1 or
/// PKCS#8, unencrypted); empty with *error set when the text holds none.
QVariantMap SVSRSAKeyDictionaryFromPEM(const QByteArray &pem, Error *error = nullptr);
/// The same from a file, refused (empty, *error set) when the file can be read by anyone but its
/// owner or is no regular file.
QVariantMap SVSRSAKeyDictionaryFromPEMFile(const QString &path, Error *error = nullptr);
