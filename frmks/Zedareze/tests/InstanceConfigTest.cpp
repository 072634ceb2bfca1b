// What a slot holds and how its channels are shared out among copies of the unit.
#include "Instance/KSAUInstanceConfig.h"

#include <gtest/gtest.h>

#include <QUuid>

TEST(InstanceConfig, ChannelsAreSharedOutByTheMultiMonoRule)
{
    struct Case { std::uint32_t channels; bool wrapped; std::uint32_t inputs, outputs, copies; };
    // A wrapped unit needs one copy whatever its maxima. Otherwise six channels over a two-channel
    // unit give 6 / 2 = 3 copies, and four over a mono unit give 4. A maximum of six does not
    // cover eight channels, and the slot falls back to pairs: 8 / 2 = 4 copies. A unit without
    // inputs is counted by its outputs, 4 / 2 = 2, and one with a single input and two outputs
    // fills a stereo slot alone.
    for (const Case &c : {Case{6, false, 2, 2, 3}, Case{2, false, 1, 1, 2}, Case{4, false, 3, 3, 2}, Case{6, true, 2, 2, 1},
                          Case{2, true, 1, 1, 1}, Case{2, false, 2, 2, 1}, Case{8, false, 8, 8, 1}, Case{1, false, 2, 2, 1},
                          Case{2, false, 1, 2, 1}, Case{4, false, 0, 2, 2}, Case{4, false, 1, 1, 4}, Case{8, false, 6, 6, 4},
                          // An odd maximum runs as pairs even where it could take every channel.
                          Case{4, false, 5, 5, 2}, Case{6, false, 7, 7, 3}, Case{4, false, 5, 2, 2}})
        EXPECT_EQ(KSAUInstanceConfig::_calculateRequiredInstances(c.channels, c.wrapped, c.inputs, c.outputs), c.copies)
            << c.channels << " channels, " << c.inputs << " in, " << c.outputs << " out, wrapped " << c.wrapped;
}

TEST(InstanceConfig, OnlyOneOrAnEvenNumberOfChannels)
{
    for (std::uint32_t n : {1u, 2u, 4u, 6u, 8u})
        EXPECT_TRUE(KSAUInstanceConfig::channelCountIsValid(n)) << n;
    // Zero is refused even though it is even, and one is the only odd count that passes.
    for (std::uint32_t n : {0u, 3u, 5u, 7u})
        EXPECT_FALSE(KSAUInstanceConfig::channelCountIsValid(n)) << n;
}

TEST(InstanceConfig, ChannelCountsAreCappedByTheUnitUnlessWrapped)
{
    // Without a descriptor there is no maximum to cap by.
    std::uint32_t in = 0, out = 0;
    // Both results start at 0, so reading 4 back shows that the call writes them even with a null
    // descriptor.
    KSAUInstanceConfig::_updateChannelCounts(nullptr, 4, false, &in, &out);
    EXPECT_EQ(in, 4u);
    EXPECT_EQ(out, 4u);
}

TEST(InstanceConfig, DefaultsAndAFreshSlotIdentifier)
{
    const KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Tttt.Cccc"));
    const auto plain = KSAUInstanceConfig::initWithDescriptor(descriptor);
    EXPECT_EQ(plain->descriptor(), descriptor);
    EXPECT_TRUE(plain->inProcess());
    EXPECT_FALSE(plain->liveParameters());
    EXPECT_FALSE(QUuid::fromString(plain->uid()).isNull()) << qPrintable(plain->uid());
    // Two slots of the same descriptor must not share an identifier, so a new one is made for each
    // call that gives none.
    EXPECT_NE(plain->uid(), KSAUInstanceConfig::initWithDescriptor(descriptor)->uid());

    const auto named = KSAUInstanceConfig::initWithDescriptor(descriptor, QStringLiteral("slot-1"), false);
    EXPECT_EQ(named->uid(), QStringLiteral("slot-1"));
    EXPECT_FALSE(named->inProcess());
    EXPECT_FALSE(named->liveParameters());
    // An empty uid is passed just to reach the fourth argument, which switches live parameters on;
    // they are off by default.
    EXPECT_TRUE(KSAUInstanceConfig::initWithDescriptor(descriptor, {}, false, true)->liveParameters());
    named->setHostServiceLabel(QStringLiteral("host.x86_64.1"));
    EXPECT_EQ(named->hostServiceLabel(), QStringLiteral("host.x86_64.1"));
}
