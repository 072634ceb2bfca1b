#pragma once
/// SRP-6a (RFC 5054) arithmetic shared by both kinds of pairing: AirPlay 1 PIN pairing uses the
/// 2048-bit group with SHA-1, AirPlay 2 pair-setup the 3072-bit group with SHA-512. Numbers go in
/// and out as unsigned big-endian bytes, minimal length unless said otherwise; PAD pads on the
/// left with zeros to the modulus length. Secret exponents are taken to their powers in constant
/// time (mpz_powm_sec) and every big integer that held a secret is wiped before it is freed.
///
/// Every function returns an empty array when its inputs are unusable (a zero B or A, u = 0).

#include "crypto/CommonDigest.h"

#include <QByteArray>

#include <cstdint>

using SRPHashFunction = unsigned char *(*)(const void *data, CC_LONG length, unsigned char *md);

/// The group and hash of one pairing. The generator and modulus bytes are not copied: they are
/// the static groups below, or the caller keeps them alive.
struct SRPContext
{
    int32_t keyLength = 0;       // bytes of K: 40 with SHA-1, 64 with SHA-512
    int32_t generatorLength = 0;
    const uint8_t *generator = nullptr;
    int32_t modulusLength = 0;
    const uint8_t *modulus = nullptr;
    int32_t hashLength = 0;
    SRPHashFunction hash = nullptr;
};

/// The 2048-bit group of RFC 5054 (g = 2) and its 3072-bit group (g = 5).
extern const uint8_t kSRPDefaultPrime2048[256];
extern const uint8_t kSRPDefaultGenerator2048[1];
extern const uint8_t kSRPDefaultPrime3072[384];
extern const uint8_t kSRPDefaultGenerator3072[1];

/// `hashBits` 512 selects SHA-512, anything else SHA-1.
void srp_init(SRPContext *context, int generatorLength, const uint8_t *generator, int modulusLength,
              const uint8_t *modulus, int hashBits);

/// x = H(salt | H(user | ":" | password)).
QByteArray srp_x(const SRPContext &context, const QByteArray &salt, const QByteArray &user, const QByteArray &password);
/// v = g^x mod N.
QByteArray srp_v(const SRPContext &context, const QByteArray &x);
/// k = H(N | PAD(g)).
QByteArray srp_k(const SRPContext &context);
/// A = g^a mod N.
QByteArray srp_A(const SRPContext &context, const QByteArray &a);
/// B = (k·v + g^b) mod N (the receiver's side).
QByteArray srp_B(const SRPContext &context, const QByteArray &b, const QByteArray &k, const QByteArray &v);
/// u = H(PAD(A) | PAD(B)).
QByteArray srp_u(const SRPContext &context, const QByteArray &A, const QByteArray &B);
/// S = (B − k·v)^(a + u·x) mod N; empty when B mod N is 0 or u is 0.
QByteArray srp_client_S(const SRPContext &context, const QByteArray &B, const QByteArray &k, const QByteArray &v,
                        const QByteArray &a, const QByteArray &u, const QByteArray &x);
/// The client's whole computation of S from its secret a, its A, the receiver's salt and B, and
/// the user's password (x, v, k and u on the way, the secret ones wiped); empty as srp_client_S.
QByteArray srp_client_S_with_password(const SRPContext &context, const QByteArray &salt, const QByteArray &user,
                                      const QByteArray &password, const QByteArray &a, const QByteArray &A,
                                      const QByteArray &B);
/// S = (A·v^u)^b mod N (the receiver's side); empty when A mod N is 0 or u is 0.
QByteArray srp_server_S(const SRPContext &context, const QByteArray &A, const QByteArray &v, const QByteArray &u,
                        const QByteArray &b);
/// K = H(PAD(S)), or H(PAD(S) | 00000000) | H(PAD(S) | 00000001) when the key is twice the hash.
QByteArray srp_K(const SRPContext &context, const QByteArray &S);
/// M1 = H((H(N) xor H(g)) | H(user) | salt | A | B | K), A and B hashed exactly as they were sent.
QByteArray srp_client_proof(const SRPContext &context, const QByteArray &user, const QByteArray &salt,
                            const QByteArray &A, const QByteArray &B, const QByteArray &K);
/// M2 = H(A | M1 | K).
QByteArray srp_server_proof(const SRPContext &context, const QByteArray &A, const QByteArray &M1, const QByteArray &K);
