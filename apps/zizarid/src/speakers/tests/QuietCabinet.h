#pragma once
// A cabinet of the tests' own on a network where nothing is ever found.

#include "QuietDiscovery.h"
#include "speakers/CWSpeakerCabinet.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

/// A cabinet on `preferences` that finds nothing on the network, once its own speakers are in
/// (they come on a later loop pass).
inline std::shared_ptr<CWSpeakerCabinet> quietCabinet(CWPreferences &preferences, const QVariant &plist = {})
{
    CWSpeakerCabinet::Environment environment;
    environment.preferences = &preferences;
    environment.discovery.discovery = std::make_shared<QuietDiscovery>();
    auto cabinet = CWSpeakerCabinet::cabinetWithPlistRepresentation(plist, nullptr, environment);
    EXPECT_TRUE(testenv::waitUntil([&] { return cabinet->localSpeaker() != nullptr; })) << "the cabinet's own speakers were not added";
    return cabinet;
}
