#pragma once
/// Curve25519 signing (Ed25519, key pairs from a 32-byte seed) and key agreement (X25519).

#include <cstddef>
#include <cstdint>

namespace Curve25519 {

inline constexpr size_t kSeedLength = 32;
inline constexpr size_t kPublicKeyLength = 32;
inline constexpr size_t kSigningSecretKeyLength = 64;
inline constexpr size_t kSignatureLength = 64;
inline constexpr size_t kAgreementKeyLength = 32;

/// The Ed25519 key pair of a seed: the same seed always gives the same pair.
bool signingKeyPairFromSeed(const uint8_t *seed, uint8_t *publicKey, uint8_t *secretKey);
void sign(const uint8_t *secretKey, const uint8_t *message, size_t length, uint8_t *signature);
bool verify(const uint8_t *publicKey, const uint8_t *message, size_t length, const uint8_t *signature);

/// X25519 of a secret scalar with the base point.
bool agreementPublicKey(const uint8_t *secretKey, uint8_t *publicKey);
/// X25519 of a secret scalar with the peer's public key. False for a peer key of small order
/// (the shared secret would be all zero).
bool sharedSecret(const uint8_t *secretKey, const uint8_t *peerPublicKey, uint8_t *shared);

} // namespace Curve25519
