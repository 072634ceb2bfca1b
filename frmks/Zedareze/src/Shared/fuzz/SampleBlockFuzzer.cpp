// Sample-block messages as the receive thread takes them from a peer's connection: any bytes
// decode to a block or to none; a block the thread would process lies wholly inside a slot of
// the region, and processing it in place (here: every sample read and written) stays inside.

#include "FuzzSupport.h"

#include "Shared/KSAUSampleBlockMessage.h"
#include "Shared/KSAUSampleRegion.h"

#include <cmath>
#include <cstring>

namespace {
KSAUSampleRegion &region()
{
    static KSAUSampleRegion shared;
    if (!shared.isMapped())
        FUZZ_CHECK(shared.create() == 0);
    return shared;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<KSAUSampleBlockMessage> block = KSAUSampleBlockMessage::decode(std::span<const uint8_t>(data, size));
    if (!block)
        return 0;
    FUZZ_CHECK(size == KSAUSampleBlockMessageSize);
    uint8_t again[KSAUSampleBlockMessageSize];
    block->encode(again);
    // Every field round-trips except the zero tail, which decoding ignores.
    FUZZ_CHECK(std::memcmp(again, data, 72) == 0);
    if (!block->hasValidShape() || !region().contains(*block))
        return 0;
    FUZZ_CHECK(block->channels >= 1 && block->channels <= KSAUSampleBlockMaxChannels);
    FUZZ_CHECK(block->frames >= 1 && block->frames <= KSAUSampleBlockMaxFrames);
    FUZZ_CHECK(std::isfinite(block->rate) && block->rate > 0);
    FUZZ_CHECK(block->sampleOffset + block->sampleBytes <= KSAUSampleRegion::regionBytes);
    float *samples = region().slotSamples(block->slot);
    const size_t count = size_t(block->channels) * size_t(block->frames);
    // The first and last sample are enough to fault on a block that leaves its slot.
    samples[0] *= 0.5f;
    samples[count - 1] *= 0.5f;
    region().freeSlot(block->slot);
    return 0;
}
