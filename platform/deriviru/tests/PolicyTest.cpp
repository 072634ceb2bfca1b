/*
 * Checks how an app-capture policy is put together from default settings and per-call
 * requirements, and which error an application source node stops with when it has nothing to
 * capture. The defaults are set through static calls, so they outlive the test that sets them. The
 * error travels in the stop notification, so the second test observes the node before starting its
 * graph.
 */
#include "deriviru/LMKApplicationSourceNode.h"
#include "deriviru/LMProcessSourceAudioPolicy.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "foundation/NotificationCenter.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

TEST(LMProcessSourceAudioPolicy, DefaultsAndRequirementsLayer)
{
    LMProcessSourceAudioPolicy::setDefaultSettings({{LMAudioPolicyContinuousFlowKey, true}});
    auto settings = LMProcessSourceAudioPolicy::settingsWithRequirements({{LMAudioPolicyCaptureInputs, false}});
    EXPECT_TRUE(settings.value(LMAudioPolicyContinuousFlowKey).toBool());
    EXPECT_FALSE(settings.value(LMAudioPolicyCaptureInputs).toBool());
    // Neither call above mentions this key, so it reads false.
    EXPECT_FALSE(settings.value(LMAudioPolicyLimitAppCaptureToDefaultOutput).toBool());

    LMProcessSourceAudioPolicy::setDefaultSettings({{LMAudioPolicyLimitAppCaptureToDefaultOutput, true}});
    auto node = LMKApplicationSource::applicationSourceNode();
    // The requirement names one key only. The other must still come through from the defaults,
    // which shows that the two maps are merged key by key.
    node->autoLoadAudioPolicyWithRequirements({{LMAudioPolicyContinuousFlowKey, false}});
    EXPECT_FALSE(node->audioPolicy().value(LMAudioPolicyContinuousFlowKey).toBool());
    EXPECT_TRUE(node->audioPolicy().value(LMAudioPolicyLimitAppCaptureToDefaultOutput).toBool());
    // Turns the limit off again, since nodes made later in this process would otherwise inherit
    // it.
    LMProcessSourceAudioPolicy::setDefaultSettings({{LMAudioPolicyLimitAppCaptureToDefaultOutput, false}});
    EXPECT_FALSE(LMKApplicationSource::isDeriviruRequiredForAppRef(nullptr));
}

TEST(LMKApplicationSourceNode, StopsWithTheErrorOfWhatIsMissing)
{
    struct Case {
        std::shared_ptr<FNApplicationReference> application;
        int code;
    };
    // No application at all gives its own code. A reference whose file does not exist gives
    // LMKitErrorSourceNotFound, whether the path names a .desktop file or a binary.
    const Case cases[] = {
        {nullptr, LMKitErrorNoSourceSelected},
        {std::make_shared<FNApplicationReference>(QStringLiteral("/nonexistent/gone.desktop"), QStringLiteral("gone"),
                                                  QStringLiteral("Gone"), QString(), QString()),
         LMKitErrorSourceNotFound},
        {std::make_shared<FNApplicationReference>(QStringLiteral("/nonexistent/bin/gone"), QStringLiteral("gone"),
                                                  QStringLiteral("Gone"), QStringLiteral("/nonexistent/bin/gone"),
                                                  QString()),
         LMKitErrorSourceNotFound},
    };
    for (const Case &c : cases) {
        LMAudioGraph graph;
        graph.setVirtualClock(std::make_shared<LMVirtualClock>());
        auto node = LMKApplicationSource::applicationSourceNode();
        node->setTargetApplication(c.application);
        std::optional<Error> error;
        NotificationObserver observer;
        // Registered before start(), so a stop reported during start() is not missed.
        observer.observe(LMAudioNodeDidStopNotification, node.get(), [&](const Notification &n) {
            error = n.userInfo.value(QStringLiteral("error")).value<Error>();
        });
        graph.addNode(node);
        graph.start();
        // Ends the test on a timeout, because the lines below dereference the optional.
        ASSERT_TRUE(testenv::waitUntil([&] { return error.has_value(); }));
        EXPECT_EQ(error->domain(), LMKitErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_FALSE(node->started());
        graph.stop();
    }
}
