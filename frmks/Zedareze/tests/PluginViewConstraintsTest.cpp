// A plugin's own X11 interface is resizable or not as its data says: installed plugins of three
// makers and a bundle of the tests' own whose interface declares a fixed size.

#include "Views/KSAUPluginViewConstraints.h"
#include "Views/KSAUViewHelpers.h"

#include "audiotoolbox/AudioUnit.h"

#include "PluginTestSupport.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

const QString kFixture = QStringLiteral(VIEW_FIXTURES "/fixed-size-ui.lv2");
const QString kFixturePlugin = QStringLiteral("urn:zizarid:test:fixed-size-ui");

/// Whether a view carrying the interface's rules can be resized (horizontally, vertically).
std::pair<bool, bool> resizability(const AudioUnitUIInfo &interface)
{
    QWidget view;
    KSAUPluginViewConstraints::applyInterfaceConstraints(&view, interface, QSizeF(640, 360));
    return {KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, KSAULayoutConstraintOrientationHorizontal),
            KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(&view, KSAULayoutConstraintOrientationVertical)};
}

} // namespace

TEST(PluginViewConstraintsTest, InstalledInterfacesAreResizableUnlessTheySayOtherwise)
{
    struct Row
    {
        const char *plugin;
        const char *feature; // what the row stands for: listed by the interface, or nullptr
        bool resizable;
    };
    const Row rows[] = {
        // Its maker's interfaces list no-user-resize.
        {"urn:dragonfly:room", kAudioUnitUIFeature_NoUserResize, false},
        // The resize feature.
        {"http://lsp-plug.in/plugins/lv2/compressor_mono", kAudioUnitUIFeature_Resize, true},
        // None of the three.
        {"http://gareus.org/oss/lv2/balance", nullptr, true},
    };
    for (const Row &row : rows) {
        const QString uri = QString::fromLatin1(row.plugin);
        AudioComponent component = componentOfPlugin(uri);
        ASSERT_NE(component, nullptr) << row.plugin << ": the plugin sets of scripts/bootstrap are missing";
        const std::optional<AudioUnitUIInfo> interface = KSAUPluginViewConstraints::embeddableInterfaceOfComponent(component);
        ASSERT_TRUE(interface.has_value()) << row.plugin;
        EXPECT_TRUE(interface->isX11()) << row.plugin;
        EXPECT_FALSE(interface->binaryPath.isEmpty()) << row.plugin;
        if (row.feature) {
            EXPECT_TRUE(interface->hasFeature(row.feature)) << row.plugin;
        }
        for (const char *other : {kAudioUnitUIFeature_FixedSize, kAudioUnitUIFeature_NoUserResize, kAudioUnitUIFeature_Resize}) {
            if (!row.feature || qstrcmp(other, row.feature) != 0) {
                EXPECT_FALSE(interface->hasFeature(other)) << row.plugin << " " << other;
            }
        }
        EXPECT_EQ(KSAUPluginViewConstraints::interfaceHasFixedSize(*interface), !row.resizable) << row.plugin;
        EXPECT_EQ(resizability(*interface), std::make_pair(row.resizable, row.resizable)) << row.plugin;
    }
}

TEST(PluginViewConstraintsTest, AFixedSizeInTheInterfacesOwnFileHoldsTheViewAtItsOpeningSize)
{
    QList<AudioUnitUIInfo> interfaces;
    ASSERT_EQ(AudioUnitCopyUIInfo(kFixturePlugin, kFixture, &interfaces), noErr);
    ASSERT_EQ(interfaces.size(), 2);
    const auto x11 = std::find_if(interfaces.begin(), interfaces.end(), [](const AudioUnitUIInfo &i) { return i.isX11(); });
    const auto gtk = std::find_if(interfaces.begin(), interfaces.end(), [](const AudioUnitUIInfo &i) { return !i.isX11(); });
    ASSERT_NE(x11, interfaces.end());
    ASSERT_NE(gtk, interfaces.end());

    // The X11 interface's features come from the file its data points to, required and optional alike.
    EXPECT_EQ(x11->uri, kFixturePlugin + QStringLiteral("#x11"));
    EXPECT_TRUE(x11->hasFeature(kAudioUnitUIFeature_FixedSize));
    EXPECT_TRUE(x11->features.contains(QStringLiteral("http://lv2plug.in/ns/extensions/ui#parent")));
    EXPECT_EQ(x11->extensionData, QStringList{QStringLiteral("http://lv2plug.in/ns/extensions/ui#idleInterface")});
    EXPECT_EQ(x11->binaryPath, kFixture + QStringLiteral("/fixed_ui.so"));
    EXPECT_EQ(resizability(*x11), std::make_pair(false, false));
    EXPECT_EQ(resizability(*gtk), std::make_pair(true, true));

    // The rules are constant width and height at the size the interface opened at.
    QWidget view;
    KSAUPluginViewConstraints::applyInterfaceConstraints(&view, *x11, QSizeF(512, 288));
    const QList<KSAULayoutConstraint> rules = KSAUViewHelpers::_ksauConstraintsInViewTree(&view);
    ASSERT_EQ(rules.size(), 2);
    EXPECT_EQ(rules[0].firstAttribute, KSAULayoutAttributeWidth);
    EXPECT_EQ(rules[0].constant, 512);
    EXPECT_EQ(rules[1].firstAttribute, KSAULayoutAttributeHeight);
    EXPECT_EQ(rules[1].constant, 288);
    for (const KSAULayoutConstraint &rule : rules) {
        EXPECT_EQ(rule.firstItem, &view);
        EXPECT_EQ(rule.secondItem, nullptr);
        EXPECT_EQ(rule.priority, KSAULayoutPriorityRequired);
        EXPECT_EQ(rule.relation, KSAULayoutRelationEqual);
    }

    // A bundle that does not describe the plugin.
    EXPECT_EQ(AudioUnitCopyUIInfo(QStringLiteral("urn:zizarid:test:nothing-here"), kFixture, &interfaces),
              kAudioUnitErr_InvalidFile);
    EXPECT_TRUE(interfaces.isEmpty());
}
