// Listeners hear the events they asked for, on their own run loop, and nothing else.
#include "audiotoolbox/AUEventListener.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

namespace {

// Checks which announced events reach a listener, on which thread and how often. The two builders
// make events that name a unit and an id, and the tests use such events both as the interest a
// listener registers and as the announcement itself. Delivery goes through the run loop given at
// creation, so each test announces first and then lets waitUntil run the loop before it looks at
// what the blocks recorded. No unit is opened here: the handles are bare numbers that only have to
// differ.
AudioUnit unitHandle(uintptr_t value)
{
    return reinterpret_cast<AudioUnit>(value);
}

AudioUnitEvent propertyEvent(AudioUnit unit, AudioUnitPropertyID id)
{
    AudioUnitEvent event;
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mProperty.mAudioUnit = unit;
    event.mProperty.mPropertyID = id;
    return event;
}

AudioUnitEvent parameterEvent(AudioUnit unit, AudioUnitParameterID id)
{
    AudioUnitEvent event;
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mParameter.mAudioUnit = unit;
    event.mParameter.mParameterID = id;
    return event;
}

} // namespace

TEST(AUEventListener, DeliversMatchingEventsOnTheCreatingThreadOnly)
{
    struct Heard
    {
        AudioUnitEvent event;
        float value;
        QThread *thread;
    };
    // Filled by the block and read by the test without a lock, which works because both run on
    // this thread; the thread kept in each entry proves it.
    QList<Heard> heard;
    AUEventListenerRef listener;
    ASSERT_EQ(AUEventListenerCreate([&](const AudioUnitEvent &event, float value) {
                  heard.append({event, value, QThread::currentThread()});
              }, RunLoop::current(), 0, 0, &listener), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(listener, propertyEvent(unitHandle(0x10), 21)), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(listener, parameterEvent(unitHandle(0x10), 4)), noErr);

    // From another thread: the property we want, one of another unit, one of another id, and a
    // parameter value.
    std::thread announcer([] {
        AUEventListenerNotify(nullptr, propertyEvent(unitHandle(0x10), 21));
        AUEventListenerNotify(nullptr, propertyEvent(unitHandle(0x20), 21));
        AUEventListenerNotify(nullptr, propertyEvent(unitHandle(0x10), 22));
        AudioUnitParameter parameter;
        parameter.mAudioUnit = unitHandle(0x10);
        parameter.mParameterID = 4;
        // Setting a parameter announces it as well, with no separate notify, and the new value
        // reaches the block as its second argument.
        AUParameterSet(nullptr, parameter, 0.75f);
    });
    // All announcements are made before the loop runs here, so the order in heard is the order of
    // the calls: property first, then parameter.
    announcer.join();

    ASSERT_TRUE(testenv::waitUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard[0].event.mEventType, kAudioUnitEvent_PropertyChange);
    EXPECT_EQ(heard[0].event.mProperty.mPropertyID, 21u);
    EXPECT_EQ(heard[1].event.mEventType, kAudioUnitEvent_ParameterValueChange);
    EXPECT_FLOAT_EQ(heard[1].value, 0.75f);
    for (const Heard &one : heard)
        EXPECT_EQ(one.thread, QThread::currentThread());
    // Nothing else arrives later.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(heard.size(), 2);
}

TEST(AUEventListener, SenderAndDisposedListenersHearNothing)
{
    int sent = 0, other = 0;
    AUEventListenerRef sender, listener;
    ASSERT_EQ(AUEventListenerCreate([&](const AudioUnitEvent &, float) { ++sent; }, RunLoop::current(), 0, 0, &sender), noErr);
    ASSERT_EQ(AUEventListenerCreate([&](const AudioUnitEvent &, float) { ++other; }, RunLoop::current(), 0, 0, &listener), noErr);
    const AudioUnitEvent event = propertyEvent(unitHandle(0x30), 7);
    AUEventListenerAddEventType(sender, event);
    AUEventListenerAddEventType(listener, event);
    AUEventListenerAddEventType(listener, event); // once is enough

    // The listener passed as the first argument is left out, so that whoever made a change does
    // not hear its own echo.
    AUEventListenerNotify(sender, event);
    ASSERT_TRUE(testenv::waitUntil([&] { return other == 1; }));
    EXPECT_EQ(sent, 0);

    // Queued, then disposed before the loop runs: dropped.
    AUEventListenerNotify(nullptr, event);
    AUListenerDispose(listener);
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(other, 1);
    // A null sender leaves nobody out, so this count rises from 0 to 1. It also shows that the
    // loop did run, and that only the disposed listener's event was dropped.
    EXPECT_EQ(sent, 1);
}

TEST(AUEventListener, RefusesAnEmptyBlock)
{
    AUEventListenerRef listener;
    EXPECT_EQ(AUEventListenerCreate({}, RunLoop::current(), 0, 0, &listener), kAudio_ParamError);
    // The pointer starts uninitialised, so this holds only if the failing call writes null to it.
    EXPECT_EQ(listener, nullptr);
}
