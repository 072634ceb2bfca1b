// The parameter tree: addresses found through nested groups, values read through the
// implementor's provider and changes passed to its observer.

#include "audiotoolbox/AUParameterTree.h"

#include <gtest/gtest.h>

namespace {
// Builds small trees and checks lookup by address, the order of the flattened list and the
// implementor's two hooks. The test and the tree share the same parameter objects, so results are
// compared by identity. Values set on a parameter are stored and passed to the observer; a
// provider, once set, decides what value() answers but leaves the stored value alone.
std::shared_ptr<AUParameter> parameter(AUParameterAddress address, const char *name, AUValue value = 0)
{
    AUParameterDescription d;
    d.identifier = QString::fromLatin1(name).toLower();
    d.name = QString::fromLatin1(name);
    d.address = address;
    return std::make_shared<AUParameter>(d, value);
}
} // namespace

TEST(AUParameterTree, FindsParametersThroughGroupsInOrder)
{
    auto gain = parameter(0, "Gain", 1);
    auto low = parameter(10, "Low");
    auto high = parameter(11, "High");
    auto eq = std::make_shared<AUParameterGroup>("eq", "EQ", QList<AUParameterNodePtr>{low, high});
    auto tree = AUParameterTree::createTreeWithChildren({gain, eq});

    EXPECT_EQ(tree->parameterWithAddress(11), high);
    EXPECT_EQ(tree->parameterWithAddress(0), gain);
    EXPECT_EQ(tree->parameterWithAddress(12), nullptr);
    // The group is replaced by its children at its own place, which gives 0, 10, 11, and is not
    // listed itself.
    const auto all = tree->allParameters();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], gain);
    EXPECT_EQ(all[1], low);
    EXPECT_EQ(all[2], high);
}

TEST(AUParameterTree, ValuesGoThroughTheImplementor)
{
    auto gain = parameter(3, "Gain", 0.5f);
    auto tree = AUParameterTree::createTreeWithChildren({gain});
    EXPECT_EQ(gain->value(), 0.5f) << "without a provider, the value given";

    std::vector<std::pair<AUParameterAddress, AUValue>> observed;
    tree->setImplementorValueObserver([&](AUParameter &p, AUValue v) { observed.emplace_back(p.address(), v); });
    gain->setValue(0.75f);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0], std::make_pair(AUParameterAddress(3), 0.75f));
    EXPECT_EQ(gain->value(), 0.75f);

    tree->setImplementorValueProvider([](const AUParameter &p) { return AUValue(p.address()) * 2; });
    // The provider answers address 3 times 2, which hides the stored 0.75.
    EXPECT_EQ(gain->value(), 6.0f);
    EXPECT_EQ(gain->storedValue(), 0.75f);

    // A parameter outlives its tree: it keeps its own value and calls nobody.
    tree.reset();
    gain->setValue(0.25f);
    EXPECT_EQ(observed.size(), 1u);
    // With the tree gone the provider is no longer asked, or this would still be 6.
    EXPECT_EQ(gain->value(), 0.25f);
}
