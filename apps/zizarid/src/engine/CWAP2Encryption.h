#pragma once
/// The encrypted control channel of one paired AirPlay 2 RTSP connection: every request leaves in
/// ChaCha20-Poly1305 frames of at most 1024 plaintext bytes, every reply arrives in such frames,
/// each direction with its own key and frame counter. A frame that fails to open halts the channel
/// for good: the bad frame stays in front and nothing after it is read.
///
/// Not locked: one connection uses it, one request at a time.

#include <QByteArray>

#include <cstdint>
#include <optional>

class CWAP2Encryption
{
public:
    CWAP2Encryption() = default;
    ~CWAP2Encryption();
    CWAP2Encryption(const CWAP2Encryption &) = delete;
    CWAP2Encryption &operator=(const CWAP2Encryption &) = delete;

    /// The largest plaintext a frame we write carries.
    static constexpr int kMaximumFramePlaintext = 1024;
    /// Bytes a frame has beyond its plaintext: two length bytes and the tag.
    static constexpr int kFrameOverhead = 2 + 16;

    /// Takes both keys (32 bytes each), restarts both counters and forgets received bytes.
    void setKeys(const QByteArray &encryptionKey, const QByteArray &decryptionKey);

    /// The data in frames; empty for empty data. None without a usable key or when sealing fails
    /// (counter values already spent by earlier frames of the call stay spent).
    std::optional<QByteArray> encryptWithData(const QByteArray &data);

    /// Takes `length` received bytes and appends to `into` the plaintext of every whole frame now
    /// in hand; a partial frame waits for the next call. False when the channel cannot continue:
    /// no key, or a frame that does not open (from then on every call is false).
    bool decryptBytes(const char *bytes, qsizetype length, QByteArray &into);

    uint64_t encryptionCounter() const { return m_encryptionCounter; }
    uint64_t decryptionCounter() const { return m_decryptionCounter; }

    /// Ciphertext followed by the 16-byte tag; none when the key is not 32 bytes, the nonce not
    /// 12 bytes, or sealing fails. An empty `aad` means none.
    static std::optional<QByteArray> sealPlaintext(const QByteArray &plaintext, const QByteArray &key,
                                                   const QByteArray &nonce, const QByteArray &aad = {});
    /// The plaintext of ciphertext followed by its tag; none when the tag does not verify, the
    /// input is shorter than a tag, or key or nonce have the wrong size.
    static std::optional<QByteArray> openCiphertext(const QByteArray &sealed, const QByteArray &key,
                                                    const QByteArray &nonce, const QByteArray &aad = {});

private:
    QByteArray m_encryptionKey;
    QByteArray m_decryptionKey;
    uint64_t m_encryptionCounter = 0;
    uint64_t m_decryptionCounter = 0;
    QByteArray m_pending;
};

/// The 12-byte nonce of a frame or packet: four zero bytes, then the counter little-endian.
void CWAP2CounterNonce(uint64_t counter, uint8_t nonce[12]);
