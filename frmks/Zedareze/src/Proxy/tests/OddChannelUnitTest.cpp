// A unit of an odd channel count (five, a plugin of the tests' own) in slots of other counts: run
// in stereo pairs, also where it could take every channel but in an odd group, and every channel
// processed.

#include "ProxyTestSupport.h"

#include "Instance/KSAUInstance.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

using namespace zedareze::test;
using namespace zedareze::proxy_test;
using namespace std::chrono_literals;

namespace {

const QString kFive = QStringLiteral("http://fixtures.zizarid.test/five");

} // namespace

TEST(OddChannelUnit, RunsInStereoPairsAndProcessesEveryChannel)
{
    struct Case { std::uint32_t channels; std::size_t copies; };
    // Four channels would fit the five, but the rule takes an odd maximum as a pair.
    for (const Case &c : {Case{4, 2}, Case{6, 3}, Case{8, 4}, Case{2, 1}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels");
        const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kFive));
        std::optional<OSStatus> loaded;
        instance->instantiateAudioUnitWithSettings({}, 44100, c.channels, true,
                                                   [&](AudioUnit, OSStatus status) { loaded = status; });
        ASSERT_TRUE(testenv::waitUntil([&] { return loaded.has_value(); }, 60s));
        ASSERT_EQ(*loaded, noErr);
        EXPECT_EQ(instance->units().size(), c.copies);

        auto block = noise(c.channels, 2048, 7 + c.channels);
        const auto before = block;
        processInBlocks(block, 512, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
            instance->processSamples(samples, count, frames, 44100);
        });
        for (std::uint32_t channel = 0; channel < c.channels; ++channel)
            for (std::uint32_t f = 0; f < 2048; ++f)
                ASSERT_EQ(block[channel][f], before[channel][f] * 2) << "channel " << channel << " frame " << f;
    }
}
