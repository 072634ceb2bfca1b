// The event listener passes a unit's property and parameter changes to its current callback.

#include "Shared/KSAUEventListener.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

// Sets up one listener for properties and one for parameters of the same unit, sends matching and
// foreign events, and checks which callback ran and with what. It then swaps one callback and
// releases the other listener, and checks that the old receivers stay silent.
TEST(EventListener, PropertiesAndParametersReachTheCurrentCallback)
{
    // A made-up handle that only serves to tell the unit apart; no real unit stands behind it.
    const AudioUnit unit = reinterpret_cast<AudioUnit>(uintptr_t(0x4242));
    QList<std::pair<uint32_t, float>> first, second;
    const auto properties = KSAUEventListener::initWithAudioUnit(unit, {8, 4000}, [&](KSAUEventListener *, const AudioUnitEvent &event, float) {
        first.append({event.mProperty.mPropertyID, 0});
    });
    KSAUEventListener *seenListener = nullptr;
    auto parameters = KSAUEventListener::initWithAudioUnitParameters(unit, {3}, [&](KSAUEventListener *listener, const AudioUnitEvent &event, float value) {
        seenListener = listener;
        second.append({event.mParameter.mParameterID, value});
    });

    AudioUnitEvent changed;
    changed.mEventType = kAudioUnitEvent_PropertyChange;
    changed.mProperty = {unit, 4000, kAudioUnitScope_Global, 0};
    AUEventListenerNotify(nullptr, changed);
    changed.mProperty.mElement = 1; // another element: not listened to
    AUEventListenerNotify(nullptr, changed);
    AUParameterSet(nullptr, {unit, 3, kAudioUnitScope_Global, 0}, 0.25f);
    // Parameter 4 is not in the list {3}, so it must not reach the callback.
    AUParameterSet(nullptr, {unit, 4, kAudioUnitScope_Global, 0}, 0.5f);

    // Delivery need not be immediate, so the test waits until each list holds exactly one entry.
    ASSERT_TRUE(testenv::waitUntil([&] { return first.size() == 1 && second.size() == 1; }));
    EXPECT_EQ(first[0].first, 4000u);
    EXPECT_EQ(second[0], std::make_pair(3u, 0.25f));
    EXPECT_EQ(seenListener, parameters.get());

    // A replaced callback takes the next events; a released listener hears nothing.
    int replaced = 0;
    properties->setEventCallback([&](KSAUEventListener *, const AudioUnitEvent &, float) { ++replaced; });
    changed.mProperty.mElement = 0;
    AUEventListenerNotify(nullptr, changed);
    ASSERT_TRUE(testenv::waitUntil([&] { return replaced == 1; }));
    EXPECT_EQ(first.size(), 1);
    std::weak_ptr<KSAUEventListener> gone = parameters;
    parameters.reset();
    // The test's pointer must have been the last owner; another strong reference would keep the
    // listener alive.
    EXPECT_TRUE(gone.expired());
    AUParameterSet(nullptr, {unit, 3, kAudioUnitScope_Global, 0}, 0.75f);
    // The condition never holds, so this waits the full 100 milliseconds and gives a stray event
    // time to show up.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(second.size(), 1);
}
