// AirPlay 1 receivers' pairing replies (the three pair-setup replies, binary property lists, and
// the pair-verify reply) fed to fresh pairing objects in the order the connection posts them:
// nothing crashes, and no reply makes a pairing succeed without the secrets that make it one.
//
// Input: one selector byte (which reply stream), then the replies, each a 16-bit big-endian
// length and that many bytes.

#include "FuzzSupport.h"

#include "engine/raop_Pair_Setup.h"
#include "engine/raop_Pair_Verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t selector = input.byte();
    const auto reply = [&input] { return input.bytes(input.bigEndian16()); };
    if (selector & 1) {
        // The receiver key of 'k' bytes is no key whose owner could have signed the input.
        const raop_Pair_Verify verify(QByteArray(32, 'k'), QByteArray(32, 's'));
        FUZZ_CHECK(verify.isValid() && verify.stage1Data().size() == raop_Pair_Verify::kStage1Length);
        FUZZ_CHECK(!verify.stage2Data(reply()).has_value());
        return 0;
    }
    raop_Pair_Setup setup(QStringLiteral("DE:AD:BE:EE:EE:EF"), QStringLiteral("1234"), QByteArray(32, 's'));
    setup.stage2Data(reply());
    // The receiver's proof depends on our random a, so no input holds it: nothing is sealed, and
    // no key comes out.
    FUZZ_CHECK(setup.stage3Data(reply()).isEmpty());
    FUZZ_CHECK(!setup.stage4Key(reply()).has_value());
    return 0;
}
