#pragma once
/// Where the audio payload key comes from, and the settings that feed it.
///
/// Normally every packetizer run draws a fresh random AES-128 key and IV and announces the key
/// wrapped with RSA-OAEP under the AirPlay 1 receiver public key. Both the public key and the old
/// fixed audio key are settings whose defaults are the well-known values; the fixed key is used
/// only when a caller asks for it, for a receiver told to use it without a wrapped key.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

/// Setting: the receivers' RSA public key as PEM text.
inline const QString CWAirPlayReceiverPublicKeyPreferenceKey = QStringLiteral("airplayReceiverPublicKey");
/// Setting: the fixed 16-byte audio key (data), used as key and IV when asked for.
inline const QString CWAirPlayFixedAudioKeyPreferenceKey = QStringLiteral("airplayFixedAudioKey");

/// The public half of the key every AirPlay 1 receiver holds (2048-bit RSA, PEM). It is public.
QByteArray CWAirPlayReceiverPublicKeyDefault();
/// The well-known fixed audio key.
QByteArray CWAirPlayFixedAudioKeyDefault();
/// The two settings with their defaults, for registering with the preferences.
QVariantMap CWAudioKeyRegisteredDefaults();

struct CWAudioKeyConfiguration
{
    /// PEM of the key that wraps the audio key for receivers.
    QByteArray receiverPublicKeyPEM = CWAirPlayReceiverPublicKeyDefault();
    /// Empty: a fresh random key and IV for the run. 16 bytes: that value as key and as IV.
    QByteArray fixedAudioKey;
};
