/*
 * Supplies the default values of the two audio key settings and pairs each with its preference key
 * in one map; no state is kept.
 */
#include "engine/CWAudioKey.h"

QByteArray CWAirPlayReceiverPublicKeyDefault()
{
    return QByteArrayLiteral(
        "-----BEGIN PUBLIC KEY-----\n"
        "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA59dE8qLieItsH1WgjrcF\n"
        "RKj6eUWqi+bGLOX1HL3U3GhC/j0Qg90u3sG/1CUtwC5vOYvfDmFI6oSFXi5ELabW\n"
        "JmT2dKHzBJKa3k9ok+8t9ucRqMd6DZHJ2YCCLlDRKSKv6kDqnw4UwPdpOMXziC/A\n"
        "Mj3Z/lUVX1G7WSHCAWKf1zNS1eLvqr+boEjXuBOitnZ/bDzPHrTOZz0Dew0uowxf\n"
        "/+sG+NCK3eQJVxqcaJ/vEHKIVd2M+5qL71yJQ+87X6oV3eaYvt3zWZYD6z5vYTcr\n"
        "tij2VZ9Zmni/UAaHqn9JdsBWLUEpVviYnhimNVvYFZeCXg/IdTQ+x4IRdiXNv5hE\n"
        "ewIDAQAB\n"
        "-----END PUBLIC KEY-----\n");
}

QByteArray CWAirPlayFixedAudioKeyDefault()
{
    // The 32 hex digits decode to 16 bytes, the one length the packetizer's constructor accepts
    // for a fixed key.
    return QByteArray::fromHex("5be1c07a93d24f6e8a1d3c5b7f29e046");
}

QVariantMap CWAudioKeyRegisteredDefaults()
{
    // The PEM is stored as text, the fixed key as raw bytes.
    return {
        {CWAirPlayReceiverPublicKeyPreferenceKey, QString::fromLatin1(CWAirPlayReceiverPublicKeyDefault())},
        {CWAirPlayFixedAudioKeyPreferenceKey, CWAirPlayFixedAudioKeyDefault()},
    };
}
