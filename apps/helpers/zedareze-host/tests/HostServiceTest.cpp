// The service side's pieces in this process: the range checks of a client's values, and a unit
// that tells its proxies of changes made by its interface and is let go when they are gone.

#include "HostTestSupport.h"
#include "PluginAudioTestSupport.h"

#include "HostService/ZedarezeHostArguments.h"
#include "HostService/ZedarezeHostService.h"
#include "HostService/ZedarezeHostUnit.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <cmath>
#include <limits>

using namespace zedareze::host_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

TEST(ZedarezeHostService, ClientValuesAreTakenOnlyInRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char *what;
        QVariant value;
        bool rate, channels, address;
    };
    const Case cases[] = {
        {"48 kHz", 48000.0, true, false, true},
        {"two", qint64(2), true, true, true},
        {"zero", qint64(0), false, false, true},
        {"a fraction", 2.5, true, false, false},
        {"negative", -1.0, false, false, false},
        {"65 channels", qint64(65), true, false, true},
        {"past 32 bits", qint64(1) << 33, false, false, false},
        {"two megahertz", 2.0e6, false, false, true},
        {"not a number", nan, false, false, false},
        {"infinite", inf, false, false, false},
        {"a string", QStringLiteral("2"), false, false, false},
        {"a list", QVariantList{2}, false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZedarezeHostArguments::rate(c.value).has_value(), c.rate) << c.what;
        EXPECT_EQ(ZedarezeHostArguments::channels(c.value).has_value(), c.channels) << c.what;
        EXPECT_EQ(ZedarezeHostArguments::uint32(c.value).has_value(), c.address) << c.what;
    }
    EXPECT_TRUE(ZedarezeHostArguments::dictionary(QVariantMap{{QStringLiteral("a"), 1}}));
    EXPECT_FALSE(ZedarezeHostArguments::dictionary(QVariantList{}));
}

TEST(ZedarezeHostService, AUnitTellsItsProxiesWhatItsInterfaceChangedAndGoesWhenTheyDo)
{
    ZedarezeHostService::create(); // registers the classes the protocols carry
    const auto registration = std::make_shared<KSAURegistration>(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")),
                                                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::shared_ptr<KSAUInitialState> state;
    std::optional<qint32> status;
    const auto unit = ZedarezeHostUnit::load(registration, 48000, 2, {}, [&](std::shared_ptr<KSAUInitialState> s, qint32 st) {
        state = std::move(s);
        status = st;
    });
    ASSERT_TRUE(testenv::waitUntil([&] { return status.has_value(); }, 60s));
    ASSERT_EQ(*status, noErr);
    ASSERT_TRUE(state);
    bool abandoned = false;
    unit->setAbandonedHandler([&] { abandoned = true; });

    auto processor = std::make_unique<ProcessorConnection>(*state);
    ASSERT_TRUE(testenv::waitUntil([&] { return unit->connectionCount() == 1; }, 30s));
    // A knob dragged through many values: the proxy hears of the state once it settles.
    for (float value = 0; value <= 6.0f; value += 0.5f)
        unit->parameterChangedByView(0, value);
    ASSERT_TRUE(testenv::waitUntil([&] { return !processor->wrapper->calls(QStringLiteral("settingsDidChangeWithPlist:")).empty(); }, 30s));
    testenv::waitUntil([] { return false; }, 500ms);
    const auto told = processor->wrapper->calls(QStringLiteral("settingsDidChangeWithPlist:"));
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().value(0).typeId(), QMetaType::QVariantMap);
    EXPECT_FLOAT_EQ(unit->instance()->valueForParameter(0), 6.0f);

    // The proxy goes: after a grace time for a reload to come back, the unit is given up.
    processor.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return unit->connectionCount() == 0; }, 30s));
    EXPECT_FALSE(abandoned);
    EXPECT_TRUE(testenv::waitUntil([&] { return abandoned; }, 30s));
    unit->invalidate();
    EXPECT_TRUE(unit->isInvalidated());
    EXPECT_FALSE(unit->initialState());
}
