// An effect slot over installed plugins: its copies of the unit and how they load, what it
// renders against lilv's own host, the visualizer tap, failed loads, reloads, and audio that goes
// on while the slot's copies are replaced.
#include "Instance/KSAUInstance.h"
#include "Instance/KSAUMainQueue.h"
#include "Shared/KSAUMessagePortRecieve.h"
#include "Shared/KSAUMessagePortSend.h"
#include "scripting/DistributedNotificationCenter.h"

#include "PluginAudioTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace zedareze::test;

const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
const QString kOverdrive = QStringLiteral("http://drobilla.net/plugins/mda/Overdrive");
// The gain in decibels that doubles a sample: 10^(6.0206 / 20) is 2 to within float rounding. This
// is why the tests can compare output with exactly twice the input.
constexpr float kDoubling = 6.0206f;

/// What the slot posted, by notification name and by change type.
struct Posted
{
    explicit Posted(const KSAUInstance *instance)
    {
        for (const QString &name : {KSAUInstanceDidChangeNotification, KSAUInstanceLoadedNotification,
                                    KSAUInstanceInvalidatedNotification}) {
            // The name is captured by value because the loop variable is gone when a notification
            // arrives. The object itself is captured by address, so it must stay where it was
            // built; its mutex member already rules out copies.
            observer.observe(name, instance, [this, name](const Notification &notification) {
                std::lock_guard lock(mutex);
                // A change notification is recorded by the type in its user info, the other two by
                // their own names. The two lists are counted separately, so one load can show up
                // once in each.
                if (name == KSAUInstanceDidChangeNotification)
                    types << notification.userInfo.value(KSAUInstanceDidChangeTypeUserInfoKey).toString();
                else
                    names << name;
            });
        }
    }
    int typeCount(const QString &type) const
    {
        // Notifications may be recorded on another thread than the one that counts them, so the
        // reads take the same lock.
        std::lock_guard lock(mutex);
        return int(types.count(type));
    }
    int nameCount(const QString &name) const
    {
        std::lock_guard lock(mutex);
        return int(names.count(name));
    }

    NotificationObserver observer{NotificationCenter::defaultCenter()};
    mutable std::mutex mutex;
    QStringList types;
    QStringList names;
};

// The outcome of one load, both as returned and as handed to the completion. The statuses start at
// -1 rather than noErr, so a completion that never ran cannot pass for a success.
struct Load
{
    int calls = 0;
    AudioUnit unit = nullptr;
    OSStatus status = -1;
    OSStatus returned = -1;
};

Load instantiate(KSAUInstance &instance, std::uint32_t channels, double rate = 44100, const QVariantMap &settings = {})
{
    Load load;
    // The completion writes into a local by reference, so it has to run before this function
    // returns. The tests rely on that too: they read the status right after the call.
    load.returned = instance.instantiateAudioUnitWithSettings(settings, rate, channels, true, [&load](AudioUnit unit, OSStatus status) {
        ++load.calls;
        load.unit = unit;
        load.status = status;
    });
    return load;
}

// Waits out the full 200 ms, since the condition never holds. Tests call it before checking that
// something happened exactly once or not at all, so that a late notification would still be
// counted.
void settle()
{
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(200));
}

// Runs the channels through the slot in place, so the caller's input is overwritten. Tests that
// compare against the input copy it first.
void processInstance(KSAUInstance &instance, std::vector<std::vector<float>> &channels, std::uint32_t block = 512)
{
    processInBlocks(channels, block, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
        instance.processSamples(samples, count, frames, 44100);
    });
}

/// A stereo slot of the mono amplifier, loaded and set to double every sample; null when it
/// does not load.
std::shared_ptr<KSAUInstance> doublingStereoAmp()
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    // Two channels over a mono unit give two copies, one per channel.
    const Load load = instantiate(*instance, 2);
    EXPECT_EQ(load.status, noErr);
    if (load.status != noErr)
        return nullptr;
    // Set after the load, when the copies exist; one call on the slot reaches both of them.
    instance->setValue(kDoubling, 0);
    return instance;
}

/// A visualizer on the other side of a sample port: keeps what it receives, and can be held up.
struct Visualizer
{
    Visualizer()
        : name(QStringLiteral("test.tap.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
        , port(KSAUMessagePortRecieve::initWithPortName(name))
    {
        // The port may not have opened. Tests check port before they go on, and the destructor
        // allows for null as well.
        if (!port)
            return;
        port->resume([this](float *samples, std::int32_t channels, std::int32_t frames, double rate) {
            std::unique_lock lock(mutex);
            // Holding up the visualizer means blocking its receiving callback here. The wait gives
            // up the mutex meanwhile, so count() and release() can still take it.
            held.wait(lock, [this] { return !holding; });
            // The samples are interleaved, so a block is channels times frames floats: 2 x 2048 =
            // 4096. They are copied because the blocks are read long after the callback has
            // returned.
            blocks.push_back(std::vector<float>(samples, samples + std::size_t(channels) * std::size_t(frames)));
            shapes.push_back({channels, frames});
            rates.push_back(rate);
        });
    }
    ~Visualizer()
    {
        // A callback still parked in the wait is let go before the port is invalidated, as nothing
        // else would wake it.
        release();
        if (port)
            port->invalidate();
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            holding = false;
        }
        held.notify_all();
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex);
        return blocks.size();
    }

    QString name;
    std::shared_ptr<KSAUMessagePortRecieve> port;
    mutable std::mutex mutex;
    std::condition_variable held;
    bool holding = false;
    std::vector<std::vector<float>> blocks;
    std::vector<std::pair<std::int32_t, std::int32_t>> shapes;
    std::vector<double> rates;
};

} // namespace

TEST(Instance, AStereoSlotOfAMonoUnitRunsTwoCopiesBitEqualToLv2apply)
{
    auto input = noise(2, 8192, 21);
    const QString dir = testenv::tempDir();
    // lilv's host runs the mono unit once per file: one file per channel.
    std::vector<std::vector<float>> reference;
    for (int c = 0; c < 2; ++c) {
        const QString in = dir + QStringLiteral("/in%1.wav").arg(c), out = dir + QStringLiteral("/out%1.wav").arg(c);
        writeFloatWav(in, {input[c]});
        // The same gain is passed to lv2apply as is set on the slot below, so both hosts run the
        // plugin with equal settings.
        const testenv::ProcessResult applied =
            testenv::run("lv2apply", {"-i", in, "-o", out, "-c", "gain", QString::number(double(kDoubling)), kAmp});
        ASSERT_EQ(applied.exitCode, 0) << applied.err.constData();
        const auto channel = readFloatWav(out, 1);
        ASSERT_EQ(channel.size(), 1u);
        reference.push_back(channel[0]);
    }

    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    const Load load = instantiate(*instance, 2);
    ASSERT_EQ(load.status, noErr);
    ASSERT_EQ(instance->units().size(), 2u);
    EXPECT_EQ(instance->inputChannels(), 1);
    EXPECT_EQ(instance->outputChannels(), 1);
    instance->setValue(kDoubling, 0);
    for (const auto &subUnit : instance->units())
        EXPECT_EQ(subUnit->valueForParameter(0), kDoubling);
    const auto before = input;
    processInstance(*instance, input);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(reference[c].size(), input[c].size());
        EXPECT_EQ(std::memcmp(input[c].data(), reference[c].data(), input[c].size() * 4), 0) << "channel " << c;
        // Equal bytes alone would also hold if both hosts passed the sound through unchanged. This
        // sample shows that the gain was really applied.
        EXPECT_EQ(input[c][100], before[c][100] * 2) << "channel " << c;
    }
}

TEST(Instance, APassOfSeveralCopiesCompletesOnceAndIsAnnouncedOnce)
{
    struct Case { QString uri; std::uint32_t channels; std::size_t copies; };
    // The copies follow from the unit's width: six channels over the stereo overdrive give 3, two
    // over the mono amplifier give 2. The last two cases fit in a single copy, which must be
    // announced in the same way.
    for (const Case &c : {Case{kOverdrive, 6, 3}, Case{kAmp, 2, 2}, Case{kAmp, 1, 1}, Case{kOverdrive, 2, 1}}) {
        const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(c.uri));
        // Observing starts before the load, so an announcement made during the call is counted as
        // well.
        Posted posted(instance.get());
        const Load load = instantiate(*instance, c.channels);
        settle();
        const std::string what = c.uri.toStdString() + " in " + std::to_string(c.channels) + " channels";
        EXPECT_EQ(load.returned, noErr) << what;
        EXPECT_EQ(load.calls, 1) << what;
        EXPECT_EQ(load.status, noErr) << what;
        EXPECT_NE(load.unit, nullptr) << what;
        EXPECT_EQ(instance->units().size(), c.copies) << what;
        EXPECT_EQ(posted.typeCount(KSAUInstanceDidChangeTypeLoaded), 1) << what;
        EXPECT_EQ(posted.nameCount(KSAUInstanceLoadedNotification), 1) << what;
        EXPECT_EQ(instance->errorCode(), noErr) << what;
        EXPECT_TRUE(instance->valid()) << what;
    }
}

TEST(Instance, AFailedLoadIsReportedAndNeverAnnouncedAsLoaded)
{
    // A unit that opens but refuses the slot's format (no rate it can run at) renders nothing.
    const auto amp = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    Posted posted(amp.get());
    // A sample rate of -1 is what the unit refuses here. The error has to reach the caller twice,
    // as the return value and through a single completion with a null unit.
    const Load refused = instantiate(*amp, 2, -1);
    settle();
    EXPECT_EQ(refused.returned, KSAUErrorCouldNotOpen);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.status, KSAUErrorCouldNotOpen);
    EXPECT_EQ(refused.unit, nullptr);
    EXPECT_EQ(amp->errorCode(), KSAUErrorCouldNotOpen);
    EXPECT_EQ(posted.typeCount(KSAUInstanceDidChangeTypeLoaded), 0);
    EXPECT_EQ(posted.nameCount(KSAUInstanceLoadedNotification), 0);

    // A unit in this process that is not on disk is not opened at all; when it comes back, the
    // slot loads it by itself.
    const KSAUDescriptorPtr detune = descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune"));
    // The flag sits on the descriptor, not on the slot, so it is set before the slot is made and
    // put back further down.
    detune->setIsValidOnDisk(false);
    const auto unchecked = KSAUInstance::initWithDescriptor(detune);
    Posted uncheckedPosted(unchecked.get());
    const Load notValidated = instantiate(*unchecked, 2);
    EXPECT_EQ(notValidated.returned, KSAUErrorNotValidated);
    EXPECT_EQ(notValidated.status, KSAUErrorNotValidated);
    EXPECT_TRUE(unchecked->units().empty());
    // No further instantiate call follows: the change of validity alone must make the slot load.
    detune->setIsValidOnDisk(true);
    EXPECT_TRUE(testenv::waitUntil([&] { return uncheckedPosted.typeCount(KSAUInstanceDidChangeTypeLoaded) == 1; },
                                   std::chrono::seconds(20)));
    EXPECT_TRUE(unchecked->valid());

    // The same slot loads once it is given a format the unit takes.
    const Load accepted = instantiate(*amp, 2);
    settle();
    EXPECT_EQ(accepted.status, noErr);
    // The count is 1, not 2, because the refused pass on this same slot added none.
    EXPECT_EQ(posted.typeCount(KSAUInstanceDidChangeTypeLoaded), 1);
}

TEST(Instance, TheTapSendsWhole2048FrameBlocksAndKeepsTheRest)
{
    Visualizer visualizer;
    ASSERT_TRUE(visualizer.port);
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);
    instance->setVisualizerSendPortName(visualizer.name);
    EXPECT_EQ(instance->visualizerSendPortName(), visualizer.name);

    auto first = noise(2, 3000, 31);
    // The slot writes its output over the input, so the original is kept to compare with what the
    // tap sent.
    const auto firstInput = first;
    auto ptrs = pointers(first);
    // One call with 3000 frames fills a block of 2048 and leaves 3000 - 2048 = 952 frames, which
    // are too few to send.
    instance->processSamples(ptrs.data(), 2, 3000, 44100);
    ASSERT_TRUE(testenv::waitUntil([&] { return visualizer.count() >= 1; }, std::chrono::seconds(20)));
    // Leaves time for a second, shorter block to arrive if the leftover frames were sent by
    // mistake.
    settle();
    ASSERT_EQ(visualizer.count(), 1u);
    EXPECT_EQ(visualizer.shapes[0], std::make_pair(2, 2048));
    EXPECT_EQ(visualizer.rates[0], 44100.0);
    // The tap sees the block as it came in, interleaved.
    for (std::size_t f = 0; f < 2048; ++f)
        for (std::size_t c = 0; c < 2; ++c)
            ASSERT_EQ(visualizer.blocks[0][f * 2 + c], firstInput[c][f]) << f;

    // The 952 frames kept open the next block.
    auto second = noise(2, 1096, 32);
    // The 1096 new frames complete the block exactly: 952 + 1096 = 2048.
    const auto secondInput = second;
    ptrs = pointers(second);
    instance->processSamples(ptrs.data(), 2, 1096, 44100);
    ASSERT_TRUE(testenv::waitUntil([&] { return visualizer.count() >= 2; }, std::chrono::seconds(20)));
    for (std::size_t f = 0; f < 2048; ++f)
        for (std::size_t c = 0; c < 2; ++c) {
            // The seam lies at frame 952: frame 951 is the last one of the first call,
            // firstInput[c][2999], and frame 952 is secondInput[c][0].
            const float expected = f < 952 ? firstInput[c][2048 + f] : secondInput[c][f - 952];
            ASSERT_EQ(visualizer.blocks[1][f * 2 + c], expected) << f;
        }
    // An empty name switches the tap off.
    instance->setVisualizerSendPortName(QString());
    EXPECT_TRUE(instance->visualizerSendPortName().isEmpty());
}

TEST(Instance, TheTapFindsAVisualizerThatRegistersAfterIt)
{
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);
    const QString name = QStringLiteral("test.tap.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Nobody listens yet: the name is kept, and nothing is sent.
    instance->setVisualizerSendPortName(name);
    EXPECT_EQ(instance->visualizerSendPortName(), name);
    auto block = noise(2, 2048, 34);
    processInstance(*instance, block);

    // A receiving slot of the same uid takes the name and says so; the tap connects to it.
    const auto receiving = KSAUInstance::initWithDescriptor(descriptorOf(kAmp), instance->uid(), true);
    // The receiving slot must be loaded before it is given the port, as its audio unit is what
    // renders the blocks and what clockOf asks for the time.
    ASSERT_EQ(instantiate(*receiving, 2).status, noErr);
    QStringList announced;
    // The port name doubles as the name of the distributed notification, and its "object" entry
    // carries the uid of the slot. The observer is in place before the name is taken, so the first
    // announcement is not missed.
    DistributedNotificationObserver announcement(name, [&](const QString &, const QVariantMap &userInfo) {
        announced << userInfo.value(QStringLiteral("object")).toString();
    });
    ASSERT_TRUE(announcement.isObserving());
    receiving->setVisualizerRecievePortName(name);
    EXPECT_EQ(receiving->visualizerRecievePortName(), name);
    ASSERT_TRUE(testenv::waitUntil([&] { return !announced.isEmpty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(announced.first(), instance->uid());
    // The receiving slot renders what the tap sends it: its sub-units' clocks move on.
    const auto clockOf = [](KSAUInstance &slot) {
        // The time is read the way a plugin would read it: fetch the host callbacks from the
        // slot's unit, then ask the transport callback for the sample position. If the property
        // cannot be read the result is -1, which neither check below accepts.
        HostCallbackInfo clock;
        std::uint32_t size = sizeof clock;
        double sampleTime = -1;
        bool playing = false, changed = false, cycling = false;
        double start = 0, end = 0;
        if (AudioUnitGetProperty(slot.audioUnit(), kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, &clock, &size) == noErr)
            clock.transportStateProc(clock.hostUserData, &playing, &changed, &sampleTime, &cycling, &start, &end);
        return sampleTime;
    };
    EXPECT_EQ(clockOf(*receiving), 0.0);
    // A new block is sent on each try, because the tap may not be connected yet when the first
    // ones go out. A clock of 2048 or more means that at least one whole block was rendered.
    EXPECT_TRUE(testenv::waitUntil(
        [&] {
            auto more = noise(2, 2048, 35);
            processInstance(*instance, more);
            return clockOf(*receiving) >= 2048;
        },
        std::chrono::seconds(20)));
    receiving->setVisualizerRecievePortName(QString());
    EXPECT_TRUE(receiving->visualizerRecievePortName().isEmpty());
}

TEST(Instance, AVisualizerThatFallsBehindLosesBlocksAndNeverHoldsUpTheAudio)
{
    Visualizer visualizer;
    ASSERT_TRUE(visualizer.port);
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);
    instance->setVisualizerSendPortName(visualizer.name);
    // Held before any audio runs, so the first callback already blocks and the port has to fill
    // up.
    visualizer.hold();
    // Far more blocks than the port has room for, while the visualizer takes none: every call
    // returns, and the slot's own output is whole.
    constexpr int kTapBlocks = 64;
    auto input = noise(2, 2048 * kTapBlocks, 33);
    const auto before = input;
    // With 2048 frames per call, each call completes one tap block, 64 in all. If sending waited
    // for room in the port, this line would hang, since the visualizer is released only
    // afterwards.
    processInstance(*instance, input, 2048);
    // A step of 997 does not divide 2048, so the samples checked fall at changing places within
    // the blocks.
    for (std::size_t f = 0; f < input[0].size(); f += 997)
        ASSERT_EQ(input[1][f], before[1][f] * 2) << f;
    visualizer.release();
    ASSERT_TRUE(testenv::waitUntil([&] { return visualizer.count() >= 1; }, std::chrono::seconds(20)));
    settle();
    // Fewer than 64 blocks arriving shows that some were dropped rather than queued up without
    // limit.
    EXPECT_LT(visualizer.count(), std::size_t(kTapBlocks));
}

TEST(Instance, SettingsSurviveAnInvalidationAndTheReloadThatFollows)
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    Posted posted(instance.get());
    ASSERT_EQ(instantiate(*instance, 2).status, noErr);
    // This copy also keeps the first sub-units alive. New ones therefore cannot land at the same
    // addresses, and the comparison after the reload is meaningful.
    const auto firstUnits = instance->units();
    instance->setValue(3.5f, 0);

    // Copies that still work are only asked to reconnect: the same ones stay.
    instance->reload();
    EXPECT_EQ(instance->units(), firstUnits);

    // The notification has no sender object; the failed unit is named by its handle in the user
    // info. One invalid copy is enough to make the slot drop both.
    NotificationCenter::defaultCenter().postNotification(kAudioComponentInstanceInvalidationNotification, nullptr,
                                                         {{QStringLiteral("audioUnit"), quintptr(instance->audioUnit())}});
    ASSERT_TRUE(testenv::waitUntil([&] { return posted.typeCount(KSAUInstanceDidChangeTypeInvalidated) == 1; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(posted.nameCount(KSAUInstanceInvalidatedNotification), 1);
    EXPECT_TRUE(instance->units().empty());
    EXPECT_FALSE(instance->valid());

    // Asked from another thread, the reload is carried out on the main thread.
    std::thread([&] { instance->reload(); }).join();
    // Still empty although reload() has returned: the main thread was blocked in join() and has
    // not yet got to the work.
    EXPECT_TRUE(instance->units().empty());
    // Two loads in total, the first one and this reload.
    ASSERT_TRUE(testenv::waitUntil([&] { return posted.typeCount(KSAUInstanceDidChangeTypeLoaded) == 2; },
                                   std::chrono::seconds(20)));
    ASSERT_EQ(instance->units().size(), 2u);
    EXPECT_NE(instance->units(), firstUnits);
    int copies = 0;
    instance->forEachInstance([&](AudioUnit unit) {
        AudioUnitParameterValue value = 0;
        // A failed assertion here leaves only the lambda, not the test. That copy is then not
        // counted, and the check for 2 below fails as well.
        ASSERT_EQ(AudioUnitGetParameter(unit, 0, kAudioUnitScope_Global, 0, &value), noErr);
        EXPECT_EQ(value, 3.5f);
        ++copies;
    });
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(instance->parametersValues().value(QStringLiteral("0")).toFloat(), 3.5f);
}

TEST(Instance, AudioGoesOnWhileTheMainThreadReloadsTheSlotAThousandTimes)
{
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0}, doubled{0}, wrong{0};
    // Between here and the join there must be no ASSERT: returning early would destroy a running
    // std::thread, which ends the process.
    std::thread audio([&] {
        auto block = noise(2, 256, 41);
        const auto input = block;
        auto ptrs = pointers(block);
        // The slot works in place, so the input is restored before each call; otherwise the gain
        // would pile up from block to block.
        while (!stop.load()) {
            for (int c = 0; c < 2; ++c)
                std::memcpy(block[c].data(), input[c].data(), 256 * sizeof(float));
            instance->processSamples(ptrs.data(), 2, 256, 44100);
            // Each channel is processed by its copy, or passes as it came while copies change.
            for (int c = 0; c < 2; ++c) {
                // A channel must be doubled at both sampled frames or be unchanged in full. One
                // that switches halfway, say doubled at frame 7 but not at 255, is neither and
                // counts as wrong.
                if (block[c][7] == input[c][7] * 2 && block[c][255] == input[c][255] * 2)
                    doubled.fetch_add(1);
                else if (block[c] != input[c])
                    wrong.fetch_add(1);
            }
            blocks.fetch_add(1);
        }
    });

    std::vector<std::weak_ptr<KSAUSubUnit>> replaced;
    for (int i = 0; i < 1000; ++i) {
        // Weak pointers, so that the test itself does not keep the replaced copies alive.
        for (const auto &subUnit : instance->units())
            replaced.push_back(subUnit);
        // A plain reload() keeps copies that still work. Destroying them first forces new ones in
        // each round.
        instance->destroyAudioUnit();
        instance->reload();
        // Every 50th round, 20 times in all, the main thread also handles its pending events, so
        // work queued there mixes with the reloads.
        if (i % 50 == 0)
            QCoreApplication::processEvents();
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(blocks.load(), 0);
    // Without this the test would pass even if the audio thread only ever met an empty slot and
    // all blocks went through unchanged.
    EXPECT_GT(doubled.load(), 0);
    ASSERT_EQ(instance->units().size(), 2u);
    EXPECT_EQ(instance->valueForParameter(0), kDoubling);
    // Every copy that left the slot is freed once no audio thread can be in it.
    EXPECT_TRUE(testenv::waitUntil(
        [&] { return std::all_of(replaced.begin(), replaced.end(), [](const auto &weak) { return weak.expired(); }); },
        std::chrono::seconds(20)));
}

TEST(Instance, ABlockOfAnotherRateFromAnAudioThreadIsTakenUpOnTheMainThread)
{
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);
    std::vector<std::vector<float>> block;
    // The same seed gives the same noise on each call, so both passes can be compared with one
    // input.
    const auto processAt48k = [&] {
        block = noise(2, 256, 51);
        auto ptrs = pointers(block);
        // The block must come from a thread other than the main one, since that is the case in
        // which the slot may not set up the rate itself. Joining at once keeps the captured buffer
        // valid.
        std::thread audio([&] { instance->processSamples(ptrs.data(), 2, 256, 48000); });
        audio.join();
    };
    const auto input = noise(2, 256, 51);
    processAt48k();
    // Passed as it came: the new rate is set up on the main thread, not here.
    EXPECT_EQ(block, input);
    // The slot was loaded at 44100, so reading 48000 here means that the main thread has taken up
    // the new rate.
    ASSERT_TRUE(testenv::waitUntil([&] { return instance->rate() == 48000; }, std::chrono::seconds(20)));
    processAt48k();
    EXPECT_EQ(block[0][9], input[0][9] * 2);
    EXPECT_EQ(block[1][9], input[1][9] * 2);
    for (const auto &subUnit : instance->units())
        EXPECT_EQ(subUnit->rate(), 48000.0);
}

TEST(Instance, ParameterChangesArePostedWhileSomeoneListens)
{
    // One copy: its changes are watched only for an active observer.
    const auto single = KSAUInstance::initWithDescriptor(descriptorOf(kOverdrive));
    ASSERT_EQ(instantiate(*single, 2).status, noErr);
    ASSERT_EQ(single->units().size(), 1u);
    const auto main = single->units().front();
    EXPECT_FALSE(main->postsParameterChanges());
    // A null observer is refused with token 0, so 0 can serve as "no registration".
    EXPECT_EQ(single->addParameterChangeObserver(nullptr), 0u);
    std::atomic<int> heard{0};
    std::atomic<bool> heardOnMain{true};
    const auto token = single->addParameterChangeObserver([&](const Notification &) {
        heard.fetch_add(1);
        // The flag can only go from true to false, so a single call off the main thread is
        // remembered.
        heardOnMain.store(heardOnMain.load() && KSAUIsMainThread());
    });
    EXPECT_NE(token, 0u);
    EXPECT_EQ(single->parameterChangeObserverCount(), 1);
    // Registering is not enough: the unit starts posting once observation is also made active, and
    // stops when the last observer is removed.
    EXPECT_FALSE(main->postsParameterChanges());
    single->setParameterChangeObservationsActive(true);
    EXPECT_TRUE(main->postsParameterChanges());
    single->setValue(0.3f, 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return heard.load() > 0; }, std::chrono::seconds(20)));
    EXPECT_TRUE(heardOnMain.load());
    single->removeParameterChangeObserver(token);
    EXPECT_EQ(single->parameterChangeObserverCount(), 0);
    EXPECT_FALSE(main->postsParameterChanges());

    // Several copies: a change of the main one is always heard, and the others follow it.
    const auto pair = doublingStereoAmp();
    ASSERT_TRUE(pair);
    const auto copies = pair->units();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_TRUE(copies[0]->postsParameterChanges());
    Posted posted(pair.get());
    // The value is set on the first copy itself and not through the slot, so the second copy can
    // get it only by following the first.
    copies[0]->setValue(-3.0f, 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return copies[1]->valueForParameter(0) == -3.0f; }, std::chrono::seconds(20)));
    EXPECT_GE(posted.typeCount(KSAUInstanceDidChangeTypeParameterChanged), 1);
    // The slot reports one set of settings for all copies, which holds only while they agree.
    EXPECT_EQ(pair->audioUnitSettings(), copies[1]->settings());
}

TEST(Instance, SettingsThatNameAPresetSelectItInEveryCopy)
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune")));
    // Four channels over a two-channel unit, so that there is a second copy for the preset to
    // reach.
    ASSERT_EQ(instantiate(*instance, 4).status, noErr);
    ASSERT_EQ(instance->units().size(), 2u);
    const QList<AUAudioUnitPreset> presets = instance->factoryPresets();
    ASSERT_EQ(presets.size(), 3);
    QStringList changed;
    instance->addKeyObserver([&](const QString &key) { changed << key; });
    instance->setAudioUnitSettings({{QStringLiteral("name"), presets[2].name}, {QStringLiteral("presetNumber"), 2}});
    // Exactly one key is reported, although the preset was selected in two copies and came in
    // through the settings.
    EXPECT_EQ(changed, QStringList{QStringLiteral("selectedPreset")});
    for (const auto &subUnit : instance->units()) {
        ASSERT_TRUE(subUnit->selectedPreset().has_value());
        EXPECT_EQ(subUnit->selectedPreset()->name, presets[2].name);
    }
    ASSERT_TRUE(instance->selectedPreset().has_value());
    EXPECT_EQ(instance->selectedPreset()->number, 2);
    // No preset is no change.
    instance->selectPreset(std::nullopt);
    EXPECT_EQ(changed.size(), 1);
}

TEST(Instance, BlocksReceivedOnItsSamplePortAreProcessedAndAnswered)
{
    const auto instance = doublingStereoAmp();
    ASSERT_TRUE(instance);
    const QString name = QStringLiteral("test.processing.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    ASSERT_TRUE(instance->enableAudioProcessingReceivePortWithName(name));
    // With a port already open the call succeeds but ignores the new name. The sender below still
    // connects under the first one.
    EXPECT_TRUE(instance->enableAudioProcessingReceivePortWithName(QStringLiteral("ignored: a port is open")));
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> interleaved(2 * 1024);
    for (std::size_t i = 0; i < interleaved.size(); ++i)
        interleaved[i] = float(i % 97) / 97.0f - 0.5f;
    const auto sent = interleaved;
    // The answer is written back into the buffer that was sent, which is why a copy is kept for
    // comparison.
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(5, interleaved.data(), 2, 1024, 44100));
    for (std::size_t i = 0; i < interleaved.size(); ++i)
        ASSERT_EQ(interleaved[i], sent[i] * 2) << i;

    // A block of another rate goes back as it came, and the slot takes the rate up on the main thread.
    interleaved = sent;
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(5, interleaved.data(), 2, 1024, 48000));
    // The send succeeds even though nothing was processed: a block at a rate that is not yet set
    // up is answered unchanged.
    EXPECT_EQ(interleaved, sent);
    EXPECT_TRUE(testenv::waitUntil([&] { return instance->rate() == 48000; }, std::chrono::seconds(20)));
    EXPECT_TRUE(sender->sendMessageWithTimeoutSeconds(5, interleaved.data(), 2, 1024, 48000));
    EXPECT_EQ(interleaved[5], sent[5] * 2);
    instance->disableAudioProcessingReceivePort();
    // Once the port is closed the send has to report failure; the timeout of one second keeps the
    // test short.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(1, interleaved.data(), 2, 1024, 48000));
}

TEST(Instance, HelpersRunOnTheMainThread)
{
    EXPECT_FALSE(KSAUIsRemoteHost());
    bool ranAtOnce = false;
    KSAUAsyncOnMainQueue([&] { ranAtOnce = true; });
    // On the main thread the work is not queued but runs inside the call, so the flag is already
    // set.
    EXPECT_TRUE(ranAtOnce);
    std::atomic<bool> onMain{false}, synced{false};
    std::thread other([&] {
        KSAUAsyncOnMainQueue([&] { onMain.store(KSAUIsMainThread()); });
        KSAUSyncOnMainQueue([&] { synced.store(KSAUIsMainThread()); });
    });
    // The main thread has to keep serving its queue here before it joins. The other thread is
    // blocked in the synchronous call until its work has run, so joining first would leave the two
    // waiting for each other.
    EXPECT_TRUE(testenv::waitUntil([&] { return synced.load(); }, std::chrono::seconds(20)));
    other.join();
    EXPECT_TRUE(onMain.load());
}
