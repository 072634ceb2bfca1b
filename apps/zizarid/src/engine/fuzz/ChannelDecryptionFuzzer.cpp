// Bytes arriving on an encrypted control channel, cut into reads as the input says: a frame
// that does not open halts the channel for good, nothing unauthenticated reaches the plaintext,
// and frames we sealed ourselves always open, however the reads cut them.
//
// Input: one byte saying where our own frames go (before or after the noise), read sizes and
// the noise, then the plaintext of our frames.

#include "FuzzSupport.h"

#include "engine/CWAP2Encryption.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const bool oursFirst = input.flag();
    const uint8_t cut = input.byte() | 1;
    const QByteArray noise = input.bytes(input.byte());
    const QByteArray plaintext = input.rest();

    const QByteArray key(32, 'k');
    CWAP2Encryption sender, receiver;
    sender.setKeys(key, QByteArray(32, 'x'));
    receiver.setKeys(QByteArray(32, 'x'), key);
    const QByteArray ours = sender.encryptWithData(plaintext).value();
    const QByteArray stream = oursFirst ? ours + noise : noise + ours;

    QByteArray out;
    bool halted = false;
    for (qsizetype offset = 0; offset < stream.size(); offset += cut) {
        const bool ok = receiver.decryptBytes(stream.constData() + offset, std::min<qsizetype>(cut, stream.size() - offset), out);
        FUZZ_CHECK(!halted || !ok);
        halted = halted || !ok;
    }
    if (oursFirst) {
        // Our frames come whole before the noise: they all open, whatever follows.
        FUZZ_CHECK(out.startsWith(plaintext));
        FUZZ_CHECK(out.size() == plaintext.size());
    } else if (!noise.isEmpty()) {
        // Noise in front cannot forge a tag: nothing of it, and nothing behind it, is taken.
        FUZZ_CHECK(out.isEmpty());
    }
    return 0;
}
