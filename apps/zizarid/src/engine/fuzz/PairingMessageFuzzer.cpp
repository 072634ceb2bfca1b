// Receivers' pairing replies (pair-setup M2, M4, M6 and pair-verify M2, M4) fed to fresh pairing
// objects in the order a session posts them: every malformed or hostile reply ends in an error
// (never a crash, never success without the keys that make it one).
//
// Input: one selector byte (which reply stream), then the replies, each a 16-bit big-endian
// length and that many bytes.

#include "FuzzSupport.h"

#include "engine/CWAP2PairSetup.h"
#include "engine/CWAP2PairVerify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t selector = input.byte();
    const auto reply = [&input] { return input.bytes(input.bigEndian16()); };
    ErrorOr error;
    if (selector & 1) {
        CWAP2PairVerify verify(QStringLiteral("SENDER"), QByteArray(32, 's'), QStringLiteral("AA:BB:CC:DD:EE:FF"),
                               QByteArray(32, 'k'));
        FUZZ_CHECK(verify.m1Data().has_value());
        const std::optional<QByteArray> m3 = verify.m3DataFromM2(reply(), error);
        // A fixed accessory key of 'k' bytes cannot have signed anything the input holds.
        FUZZ_CHECK(!m3 && error);
        FUZZ_CHECK(!verify.verifyM4(reply(), error) && error);
        FUZZ_CHECK(!verify.sharedSecret());
        return 0;
    }
    CWAP2PairSetup setup(kCWAP2TransientPairingCode, selector & 2, QStringLiteral("SENDER"), QByteArray(32, 's'));
    const std::optional<QByteArray> m3 = setup.m3DataFromM2(reply(), error);
    FUZZ_CHECK(m3.has_value() != error.has_value());
    if (!m3)
        return 0;
    FUZZ_CHECK(setup.sessionKey().size() == 64);
    // The receiver's proof depends on our random a: no input can hold it.
    FUZZ_CHECK(!setup.verifyM4(reply(), error) && error);
    FUZZ_CHECK(!setup.processM6(reply(), error) && error);
    FUZZ_CHECK(setup.accessoryLTPK().isEmpty());
    return 0;
}
