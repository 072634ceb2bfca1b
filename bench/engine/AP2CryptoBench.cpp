// The AirPlay 2 crypto a session pays for: one pair-setup and one pair-verify (both sides, the
// receiver's played by a small in-process accessory of the tests), the encrypted channel's
// throughput both ways, and sealing one audio packet on the transmitter's path.

#include "AP2TestAccessory.h"

#include "engine/CWAP2AudioSealer.h"
#include "engine/CWAP2Encryption.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWAP2PairVerify.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

namespace {

// One fixed seed for the sender's long-term identity. Pair-verify has to be given the same seed
// and identifier as the pair-setup before it, or the accessory would not recognise the sender.
const QByteArray kSeed(32, 's');

} // namespace

static void BM_PairSetupTransient(benchmark::State &state)
{
    AP2TestAccessory accessory(kCWAP2TransientPairingCode);
    for (auto _ : state) {
        // A fresh setup for each round, since one object carries the state of one exchange; the
        // accessory is kept and starts over with the new M1.
        CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, {}, {});
        ErrorOr error;
        // The nesting is the protocol order: M1 produces M2, M2 produces M3, and only an existing
        // M3 is passed on for M4.
        const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
        if (!m3 || !setup.verifyM4(accessory.pairSetupM4(*m3), error))
            state.SkipWithError("pair-setup failed");
    }
    state.SetLabel("both sides, M1-M4");
}
BENCHMARK(BM_PairSetupTransient)->Unit(benchmark::kMillisecond);

static void BM_PairSetupSenderSideOnly(benchmark::State &state)
{
    AP2TestAccessory accessory(kCWAP2TransientPairingCode);
    // The accessory's answer is made once, before timing, and used in every round, so the loop
    // holds only the sender's work. The difference from BM_PairSetupTransient is mainly the
    // accessory's share.
    const QByteArray m2 = accessory.pairSetupM2({});
    for (auto _ : state) {
        CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, {}, {});
        ErrorOr error;
        benchmark::DoNotOptimize(setup.m3DataFromM2(m2, error));
    }
    state.SetLabel("our M3 from M2: a, A, S, K and the proofs");
}
BENCHMARK(BM_PairSetupSenderSideOnly)->Unit(benchmark::kMillisecond);

static void BM_PairVerify(benchmark::State &state)
{
    AP2TestAccessory accessory(QStringLiteral("1234"));
    // A full pairing rather than a transient one, done once outside the timing, because
    // pair-verify needs the accessory's identifier and long-term public key.
    CWAP2PairSetup setup(QStringLiteral("1234"), false, QStringLiteral("SENDER"), kSeed);
    ErrorOr error;
    const auto m3 = setup.m3DataFromM2(accessory.pairSetupM2(setup.m1Data()), error);
    // The order of the operands matters: each step runs only if the one before succeeded, so M5 is
    // built after M4 was verified, and the accessory's identity is read only after M6 was
    // processed.
    if (!m3 || !setup.verifyM4(accessory.pairSetupM4(*m3), error) ||
        !setup.processM6(accessory.pairSetupM6(setup.m5Data().value()), error)) {
        state.SkipWithError("pairing failed");
        return;
    }
    for (auto _ : state) {
        CWAP2PairVerify verify(QStringLiteral("SENDER"), kSeed, setup.accessoryIdentifier(), setup.accessoryLTPK());
        const auto verifyM3 = verify.m3DataFromM2(accessory.pairVerifyM2(verify.m1Data().value()), error);
        if (!verifyM3 || !verify.verifyM4(accessory.pairVerifyM4(*verifyM3), error))
            state.SkipWithError("pair-verify failed");
    }
    state.SetLabel("both sides, M1-M4");
}
BENCHMARK(BM_PairVerify)->Unit(benchmark::kMillisecond);

static void BM_ChannelThroughput(benchmark::State &state)
{
    CWAP2Encryption sender, receiver;
    const QByteArray a(32, 'a'), b(32, 'b');
    // The two key pairs are mirrored: what one side encrypts with its first key, the other has to
    // decrypt with its second.
    sender.setKeys(a, b);
    receiver.setKeys(b, a);
    const QByteArray message(int(state.range(0)), 'm');
    QByteArray out;
    for (auto _ : state) {
        const QByteArray framed = sender.encryptWithData(message).value();
        out.clear();
        if (!receiver.decryptBytes(framed.constData(), framed.size(), out))
            state.SkipWithError("frame did not open");
    }
    // Counts each plaintext byte once although it is both sealed and opened, so the figure is for
    // the round trip, not for one direction.
    state.SetBytesProcessed(int64_t(state.iterations()) * message.size());
    state.SetLabel("seal and open");
}
BENCHMARK(BM_ChannelThroughput)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

static void BM_SealAudioPacket(benchmark::State &state)
{
    const QByteArray key(32, 'k');
    // The span only points into key, which is declared first and therefore outlives the sealer.
    CWAP2AudioSealer sealer(std::span(reinterpret_cast<const uint8_t *>(key.constData()), 32));
    // A typical ALAC packet: 12-byte header and about 1,000 payload bytes, sealed in place.
    uint8_t packet[4096] = {0x80, 0x60};
    // Gives 1012 and 1420 bytes for the two arguments, well below the 4096 of the buffer, so there
    // is room for what sealing adds.
    const int length = 12 + int(state.range(0));
    for (auto _ : state) {
        // Input and output are the same buffer, so later rounds seal what the previous one left
        // there. The cost depends on the length, which stays the same.
        const int sealed = sealer.sealPacket(packet, length, packet, sizeof packet);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetLabel("in place");
}
BENCHMARK(BM_SealAudioPacket)->Arg(1000)->Arg(1408)->Unit(benchmark::kMicrosecond);
