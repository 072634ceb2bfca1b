/*
 * Splits outgoing data into length-prefixed sealed frames and reassembles incoming ones from
 * whatever pieces arrive. Each direction turns its frame counter into a nonce, so both ends stay
 * in step only while frames are handled in order and none is skipped. `setKeys` has to come first,
 * because both directions refuse to work without a 32-byte key. The static seal and open functions
 * use the same cipher but none of this state; their caller supplies key and nonce.
 */
#include "engine/CWAP2Encryption.h"

#include "engine/CWBytes.h"

#include "crypto/ChaChaPoly.h"
#include "crypto/SecureMemory.h"

#include <algorithm>

namespace {

bool usableKey(const QByteArray &key)
{
    return key.size() == qsizetype(ChaChaPoly::kKeyLength);
}

} // namespace

// Counter 258 (0x0102) gives 2 in byte 4, 1 in byte 5 and zero in the others.
void CWAP2CounterNonce(uint64_t counter, uint8_t nonce[12])
{
    nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = uint8_t(counter >> (8 * i));
}

CWAP2Encryption::~CWAP2Encryption()
{
    secureWipe(m_encryptionKey);
    secureWipe(m_decryptionKey);
    secureWipe(m_pending);
}

void CWAP2Encryption::setKeys(const QByteArray &encryptionKey, const QByteArray &decryptionKey)
{
    secureWipe(m_encryptionKey);
    secureWipe(m_decryptionKey);
    // Own copies, so that wiping them never touches the caller's bytes.
    m_encryptionKey = QByteArray(encryptionKey.constData(), encryptionKey.size());
    m_decryptionKey = QByteArray(decryptionKey.constData(), decryptionKey.size());
    // Nonces start over here, so handing in the same keys again would repeat nonces already used
    // with them.
    m_encryptionCounter = 0;
    m_decryptionCounter = 0;
    secureWipe(m_pending);
}

std::optional<QByteArray> CWAP2Encryption::encryptWithData(const QByteArray &data)
{
    if (!usableKey(m_encryptionKey))
        return std::nullopt;
    // Rounds up: 2500 bytes make (2500 + 1023) / 1024 = 3 frames of 1024, 1024 and 452 bytes, 2554
    // bytes with the overhead. Empty data makes none.
    const qsizetype frames = (data.size() + kMaximumFramePlaintext - 1) / kMaximumFramePlaintext;
    QByteArray output(data.size() + frames * kFrameOverhead, Qt::Uninitialized);
    auto *out = reinterpret_cast<uint8_t *>(output.data());
    for (qsizetype offset = 0; offset < data.size();) {
        const auto n = uint16_t(std::min<qsizetype>(kMaximumFramePlaintext, data.size() - offset));
        out[0] = uint8_t(n);
        out[1] = uint8_t(n >> 8);
        uint8_t nonce[ChaChaPoly::kNonceLength];
        CWAP2CounterNonce(m_encryptionCounter, nonce);
        // The two length bytes travel in clear but are passed as associated data, so changing them
        // makes the frame fail to open.
        if (!ChaChaPoly::seal(bytesOf(m_encryptionKey), nonce, out, 2, bytesOf(data) + offset, n, out + 2,
                              out + 2 + n))
            return std::nullopt;
        ++m_encryptionCounter;
        out += 2 + n + ChaChaPoly::kTagLength;
        offset += n;
    }
    return output;
}

bool CWAP2Encryption::decryptBytes(const char *bytes, qsizetype length, QByteArray &into)
{
    if (!usableKey(m_decryptionKey))
        return false;
    if (length > 0)
        m_pending.append(bytes, length);

    qsizetype consumed = 0;
    bool ok = true;
    for (;;) {
        const qsizetype left = m_pending.size() - consumed;
        if (left < 2)
            break;
        const auto *frame = bytesOf(m_pending) + consumed;
        const qsizetype n = frame[0] | (qsizetype(frame[1]) << 8);
        // A frame with n = 10 needs 28 bytes; with fewer in hand it stays in `m_pending`. The
        // length can reach 65535, so frames larger than the ones we write are accepted too.
        if (left < n + kFrameOverhead)
            break;
        uint8_t nonce[ChaChaPoly::kNonceLength];
        CWAP2CounterNonce(m_decryptionCounter, nonce);
        const qsizetype start = into.size();
        // Room is added before the output pointer is taken, as growing may move the buffer.
        into.resize(start + n);
        if (!ChaChaPoly::open(bytesOf(m_decryptionKey), nonce, frame, 2, frame + 2, size_t(n), frame + 2 + n,
                              reinterpret_cast<uint8_t *>(into.data()) + start)) {
            // The frame stays in front with the counter it failed with: every later call fails on
            // it again, so nothing behind a forged or damaged frame is ever believed.
            into.resize(start);
            ok = false;
            break;
        }
        ++m_decryptionCounter;
        consumed += n + kFrameOverhead;
    }
    // Opened frames are dropped in one go, which also keeps `frame` valid during the loop. After a
    // failure the plaintext of the frames before the bad one is still in `into`.
    m_pending.remove(0, consumed);
    return ok;
}

std::optional<QByteArray> CWAP2Encryption::sealPlaintext(const QByteArray &plaintext, const QByteArray &key,
                                                         const QByteArray &nonce, const QByteArray &aad)
{
    if (!usableKey(key) || nonce.size() != qsizetype(ChaChaPoly::kNonceLength))
        return std::nullopt;
    QByteArray sealed(plaintext.size() + qsizetype(ChaChaPoly::kTagLength), Qt::Uninitialized);
    auto *out = reinterpret_cast<uint8_t *>(sealed.data());
    if (!ChaChaPoly::seal(bytesOf(key), bytesOf(nonce), bytesOf(aad), size_t(aad.size()), bytesOf(plaintext),
                          size_t(plaintext.size()), out, out + plaintext.size()))
        return std::nullopt;
    return sealed;
}

std::optional<QByteArray> CWAP2Encryption::openCiphertext(const QByteArray &sealed, const QByteArray &key,
                                                          const QByteArray &nonce, const QByteArray &aad)
{
    // The size check keeps `length` from going negative; a bare 16-byte tag that verifies opens to
    // empty plaintext.
    if (!usableKey(key) || nonce.size() != qsizetype(ChaChaPoly::kNonceLength) ||
        sealed.size() < qsizetype(ChaChaPoly::kTagLength))
        return std::nullopt;
    const qsizetype length = sealed.size() - qsizetype(ChaChaPoly::kTagLength);
    QByteArray plaintext(length, Qt::Uninitialized);
    if (!ChaChaPoly::open(bytesOf(key), bytesOf(nonce), bytesOf(aad), size_t(aad.size()), bytesOf(sealed),
                          size_t(length), bytesOf(sealed) + length, reinterpret_cast<uint8_t *>(plaintext.data())))
        return std::nullopt;
    return plaintext;
}
