// One Apple-Challenge answer (PKCS#1 v1.5 private-key operation, mpz_powm_sec) and one
// RSAES-OAEP unwrap of a 16-byte audio key, with a fresh 2048-bit key; each includes parsing the
// key dictionary, as the connection does for every operation.
#include "RSATestKeyPair.h"

#include "dezovurodarazar/SVSRSA.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

struct Fixture
{
    RSATestKeyPair key;
    QVariantMap dictionary = SVSRSAKeyDictionaryFromPEM(key.privateKeyPEM());
    QByteArray wrapped = key.wrap(QByteArray(16, '\x5a'));
};

Fixture &fixture()
{
    static Fixture made;
    return made;
}

void BM_ChallengeSignature(benchmark::State &state)
{
    Fixture &f = fixture();
    const QByteArray challenge(32, '\x11'); // 16 bytes of challenge, IPv4 address, MAC, zeros
    std::vector<uint8_t> signature(256);
    for (auto _ : state) {
        nanoRSA_key key;
        if (!nanoRSA_key_init(&key, f.dictionary)) {
            state.SkipWithError("key");
            break;
        }
        const int length = nanoRSA_private_encrypt_pkcs1_15(int(challenge.size()), reinterpret_cast<const uint8_t *>(challenge.constData()),
                                                            signature.data(), &key);
        nanoRSA_key_clear(&key);
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_ChallengeSignature)->Unit(benchmark::kMillisecond);

void BM_OAEPUnwrap(benchmark::State &state)
{
    Fixture &f = fixture();
    std::vector<uint8_t> message(256);
    for (auto _ : state) {
        nanoRSA_key key;
        if (!nanoRSA_key_init(&key, f.dictionary)) {
            state.SkipWithError("key");
            break;
        }
        const int length = nanoRSA_private_decrypt_pkcs1_oaep(int(f.wrapped.size()), reinterpret_cast<const uint8_t *>(f.wrapped.constData()),
                                                              message.data(), &key);
        nanoRSA_key_clear(&key);
        if (length != 16) {
            state.SkipWithError("unwrap");
            break;
        }
    }
}
BENCHMARK(BM_OAEPUnwrap)->Unit(benchmark::kMillisecond);

} // namespace
