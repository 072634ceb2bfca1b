// The proxy of an effect that runs in the host program, against the real program as the client
// starts it: rendering exactly as the unit in this process, passing blocks through while the
// host is gone and coming back with a new one, late blocks while it is stalled, and an effect
// slot whose unit runs out of process.

#include "ProxyTestSupport.h"
#include "StderrCapture.h"

#include "Client/ZedarezeClient.h"
#include "Instance/KSAUInstance.h"
#include "Instance/KSAUSubUnit.h"
#include "Logging/KSAUDebugLogger.h"
#include "Proxy/KSAUFourCharCode.h"
#include "Proxy/ZedarezeWrapperUnit.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUSampleRegion.h"
#include "Shared/KSAUWeakProxy.h"
#include "xpc/XPCConnection.h"
#include "foundation/NotificationCenter.h"
#include "TestEnv.h"
#include "audiocomponent/AudioComponent.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <csignal>
#include <limits>
#include <set>
#include <mutex>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace zedareze::test;
using namespace zedareze::proxy_test;
using namespace std::chrono_literals;

TEST(ZedarezeWrapperUnit, FourCharacterCodesAreMadeOfMacRomanBytes)
{
    struct Case
    {
        QString text;
        std::uint32_t code;
    };
    const Case cases[] = {
        {QStringLiteral("aufx"), 0x61756678u},
        {QStringLiteral("KScU"), 0x4B536355u},
        {QStringLiteral("ksCU"), 0x6B734355u},
        {QStringLiteral("\u00C4bcd"), 0x80626364u}, // Ä is the first byte above ASCII
        {QStringLiteral("ab\u20ACd"), 0x6162DB64u}, // the euro sign took the currency sign's place
        {QStringLiteral("\u02C7\u02C7\u02C7\u02C7"), 0xFFFFFFFFu},
        {QStringLiteral("abc"), 0},
        {QStringLiteral("abcde"), 0},
        {QString(), 0},
        {QStringLiteral("ab\u2713d"), 0},                // no Mac OS Roman byte
        {QStringLiteral("ab") + QString::fromUcs4(U"\U0001F600"), 0}, // four UTF-16 units, three characters
    };
    for (const Case &c : cases)
        EXPECT_EQ(KSAUOSTypeFromFourCharString(c.text), c.code) << c.text.toStdString();
}

TEST(ZedarezeWrapperUnit, IsRegisteredAsAPrivateEffectComponent)
{
    const KSAUDescriptorPtr descriptor = ZedarezeWrapperUnit::audioUnitDescriptor();
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(ZedarezeWrapperUnit::audioUnitDescriptor(), descriptor) << "made once";
    AudioComponentDescription description;
    ASSERT_EQ(AudioComponentGetDescription(descriptor->component(), &description), noErr);
    EXPECT_EQ(description.componentType, 0x61756678u);
    EXPECT_EQ(description.componentSubType, 0x4B536355u);
    EXPECT_EQ(description.componentManufacturer, 0x6B734355u);
    QString name;
    ASSERT_EQ(AudioComponentCopyName(descriptor->component(), &name), noErr);
    EXPECT_EQ(name, QStringLiteral("Rizudoza: ZedarezeHostProxy"));
    std::uint32_t version = 0;
    ASSERT_EQ(AudioComponentGetVersion(descriptor->component(), &version), noErr);
    EXPECT_EQ(version, 1u);
    // A 512-frame block at 48 kHz waits at most four block durations.
    EXPECT_NEAR(ZedarezeWrapperUnit::renderTimeout(512, 48000), 0.0427, 0.0001);
}

TEST(ZedarezeWrapperUnit, RendersInTheHostExactlyAsTheUnitInProcess)
{
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    ASSERT_TRUE(rig.unit);
    EXPECT_TRUE(rig.proxy->isValid());
    EXPECT_FALSE(rig.proxy->isInitializing());
    ASSERT_TRUE(rig.proxy->parameterTree());
    EXPECT_TRUE(rig.proxy->parameterTree()->parameterWithAddress(kGain));
    EXPECT_FLOAT_EQ(rig.proxy->getValueForParameter(kGain), kDoubling);
    AudioUnitParameterValue viaHandle = 0;
    EXPECT_EQ(AudioUnitGetParameter(rig.unit, kGain, kAudioUnitScope_Global, 0, &viaHandle), noErr);
    EXPECT_FLOAT_EQ(viaHandle, kDoubling);

    for (quint32 block = 0; block < 24; ++block) {
        ASSERT_EQ(rig.render(100 + block), noErr) << block;
        std::vector<std::vector<float>> expected = rig.input;
        std::vector<float *> channels = pointers(expected);
        reference->processSamples(channels.data(), kChannels, kFrames, kRate);
        for (std::uint32_t c = 0; c < kChannels; ++c)
            for (std::uint32_t f = 0; f < kFrames; ++f) {
                ASSERT_EQ(rig.output[c][f], expected[c][f]) << "block " << block << " channel " << c << " frame " << f;
                ASSERT_EQ(rig.output[c][f], rig.input[c][f] * 2) << "block " << block;
            }
    }
}

TEST(ZedarezeWrapperUnit, PassesBlocksThroughWhileTheHostIsGoneAndComesBackWithANewOne)
{
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    ASSERT_EQ(rig.render(1), noErr);
    ASSERT_TRUE(rig.outputIs(2));
    const pid_t first = rig.hostPid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    quint32 seed = 2;
    // Until the proxy hears of the death its sends fail; then every block passes through as it is.
    bool passedThrough = false;
    EXPECT_TRUE(testenv::waitUntil([&] {
        const OSStatus status = rig.render(seed++);
        if (!rig.outputIs(1))
            return false; // the host answered a block before it died
        passedThrough = passedThrough || status == noErr;
        return passedThrough;
    }, 30s)) << "no block passed through unprocessed";
    EXPECT_TRUE(rig.outputIs(1));

    // A new host is started for the unit, with the state it had.
    EXPECT_TRUE(rig.rendersThroughAnotherHost(first, 2, seed)) << "the proxy did not render through a new host";
    EXPECT_TRUE(rig.proxy->isValid());
}

// A value set through the proxy since the host last told its state is set again in every host
// that takes over from one that died.
TEST(ZedarezeWrapperUnit, AValueSetBeforeTheHostDiedIsSetAgainInEveryNewHost)
{
    ProxyRig rig{QVariantMap()};
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    quint32 seed = 1;
    // A block the loaded machine makes late passes through as it came; the next one is on time.
    ASSERT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(1); }, 30s))
        << "the amplifier starts at 0 dB";
    rig.proxy->setValue(kDoubling, kGain);
    rig.proxy->currentPreset(); // answered only once the host has taken the value
    ASSERT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(2); }, 30s));
    const pid_t first = rig.hostPid();
    ASSERT_GT(first, 0);

    // However many hosts die in a row, each next one gets the value; nothing reads it between.
    pid_t previous = first;
    for (int death = 1; death <= 3; ++death) {
        ASSERT_EQ(::kill(previous, SIGKILL), 0) << death;
        // No block is sent before the host has gone: one that it took with it would count as a
        // crash of the unit, and the third within a minute disables it.
        ASSERT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(previous); }, 10s)) << death;
        ASSERT_TRUE(rig.rendersThroughAnotherHost(previous, 2, seed)) << "the host after death " << death
                                                                       << " does not have the gain that was set";
        previous = rig.hostPid();
    }
}

// A read the dying host no longer answers is no value: the next host keeps the gain the user set
// with the unit's state, not the 0 the read came back with.
TEST(ZedarezeWrapperUnit, AReadThatFailsWhileTheHostDiesDoesNotReachTheNextHost)
{
    const auto reference = ampInProcess();
    ProxyRig rig{QVariantMap()};
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    // A whole state leaves no single value known here: the next read asks the host.
    rig.proxy->setFullState(reference->audioUnitSettings());
    quint32 seed = 1;
    ASSERT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(2); }, 30s));
    const pid_t first = rig.hostPid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Waited for without running this thread's events, which would run the restart: the proxy
    // still holds the dead host's connection.
    for (int i = 0; i < 1000 && !testenv::processHasEnded(first); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(testenv::processHasEnded(first));
    EXPECT_EQ(rig.proxy->getValueForParameter(kGain), 0.0f) << "nothing to read from a dead host";
    EXPECT_TRUE(rig.rendersThroughAnotherHost(first, 2, seed)) << "the failed read took the gain's place in the new host";
}

namespace {

/// What the slot's side hears of a unit that fails: its views' notification and its observers'
/// interruption.
struct FailureWatch
{
    explicit FailureWatch(const std::shared_ptr<ZedarezeWrapperUnit> &proxy)
        : descriptor(proxy->descriptor())
    {
        observation.observe(KSAUDescriptorLastLoadErrorDidChangeNotification, descriptor.get(),
                            [announced = announced](const Notification &) { ++*announced; });
        proxy->setInterruptionHandler([interruptions = interruptions] { ++*interruptions; });
    }
    bool failed(qint32 code = KSAUErrorDisabled) const { return descriptor->lastLoadError() == code; }

    KSAUDescriptorPtr descriptor;
    NotificationObserver observation;
    // Shared with the handlers, which may outlive the watch by a moment.
    std::shared_ptr<std::atomic<int>> announced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> interruptions = std::make_shared<std::atomic<int>>(0);
};

/// After a unit failed: blocks pass through at once, its views are told and show why, and no
/// host is started for it again.
void expectDisabled(ProxyRig &rig, FailureWatch &watch, quint32 &seed, qint32 code = KSAUErrorDisabled)
{
    EXPECT_TRUE(testenv::waitUntil([&] { return watch.announced->load() > 0 && watch.interruptions->load() > 0; }, 10s));
    const std::optional<Error> error = watch.descriptor->currentError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("Audio Unit Disabled"));
    const QString message = error->userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString();
    EXPECT_TRUE(message.contains(QStringLiteral("has been disabled"))) << "a message of its own: " << message.toStdString();
    testenv::waitUntil([] { return false; }, 2s); // time for a restart that must not come
    EXPECT_EQ(rig.hostPid(), 0) << "a host was started again for the disabled unit";
    EXPECT_FALSE(rig.proxy->isValid());
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(rig.render(seed++), noErr);
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_TRUE(rig.outputIs(1));
}

} // namespace

TEST(ZedarezeWrapperUnit, AUnitThatHangsInItsRenderIsRestartedOnceThenDisabledAndItsHostEnded)
{
    KSAUDebugLogger::sharedLogger()->activate();
    StderrCapture log;
    ProxyRig rig({}, kHangingPlugin);
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    FailureWatch watch(rig.proxy);
    ASSERT_EQ(rig.renderInput(), noErr) << "silence passes through the unit";
    const pid_t host = rig.hostPid();
    ASSERT_GT(host, 0);

    // Sound makes it hang: every block is late from then on. The first hang ends its host and
    // restarts the unit (a host merely stopped looks the same); it hangs again and is given up.
    std::set<pid_t> hosts{host};
    quint32 seed = 1;
    QElapsedTimer hanging;
    hanging.start();
    EXPECT_TRUE(testenv::waitUntil([&] {
        if (const pid_t now = rig.hostPid(); now > 0)
            hosts.insert(now);
        rig.render(seed++);
        return watch.failed();
    }, 60s)) << "the hanging unit was never given up";
    EXPECT_EQ(hosts.size(), 2u) << "one restart after the first hang";
    EXPECT_GE(hanging.elapsed(), qint64(2 * KSAUWrapperHangSeconds * 1000)) << "given up before it hung twice";
    EXPECT_TRUE(log.written().contains("stopped answering its blocks for 3 s: restarting its host"));
    for (const pid_t each : hosts)
        EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(each); }, 10s)) << "a host with the hung unit still runs";
    expectDisabled(rig, watch, seed);
}

// A healthy host stopped for longer than the hang limit (a debugger, a frozen group) is ended and
// the unit restarted in a new host, with the state it had; it is not disabled.
TEST(ZedarezeWrapperUnit, AHostStoppedPastTheHangLimitIsReplacedAndTheUnitKept)
{
    KSAUDebugLogger::sharedLogger()->activate();
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    FailureWatch watch(rig.proxy);
    quint32 seed = 1;
    ASSERT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(2); }, 30s));
    const pid_t host = rig.hostPid();
    ASSERT_GT(host, 0);

    {
        ContinueOnExit resume{host};
        ASSERT_TRUE(stopProcess(host));
        EXPECT_TRUE(testenv::waitUntil([&] {
            rig.render(seed++);
            return testenv::processHasEnded(host);
        }, 30s)) << "the stopped host was never ended";
    }
    ASSERT_EQ(watch.descriptor->lastLoadError(), 0) << "a host stopped once disabled the unit";
    EXPECT_TRUE(rig.rendersThroughAnotherHost(host, 2, seed)) << "the unit was not restarted with its state";
    EXPECT_EQ(watch.descriptor->lastLoadError(), 0);
    EXPECT_EQ(watch.interruptions->load(), 1) << "its observers hear of the interruption";
}

// A unit that takes twice each block's duration: every block comes back within its time-out, yet
// the audio thread falls further behind with each; it is disabled with its own error.
TEST(ZedarezeWrapperUnit, AUnitSlowerThanRealTimeIsDisabledAsTooSlow)
{
    KSAUDebugLogger::sharedLogger()->activate();
    StderrCapture log;
    ProxyRig rig({}, kSlowPlugin);
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    FailureWatch watch(rig.proxy);
    const pid_t host = rig.hostPid();
    ASSERT_GT(host, 0);

    quint32 seed = 1;
    int processed = 0;
    QElapsedTimer slow;
    slow.start();
    EXPECT_TRUE(testenv::waitUntil([&] {
        processed += rig.render(seed++) == noErr && rig.outputIs(1) ? 1 : 0;
        return watch.failed(KSAUErrorTooSlow);
    }, 60s)) << "the slow unit was never given up";
    EXPECT_GT(processed, 0) << "its blocks came back in time";
    EXPECT_GE(slow.elapsed(), qint64(KSAUWrapperSlowWindows * KSAUWrapperSlowWindowSeconds * 1000 * 0.9));
    EXPECT_TRUE(log.written().contains("kept the audio thread behind real time"));
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(host); }, 10s)) << "its host still runs";
    expectDisabled(rig, watch, seed, KSAUErrorTooSlow);
}

// Slower than the time-out: every block is late, yet the host answers them afterwards. That is a
// unit too slow, not one that hangs: disabled at once, without a restart.
TEST(ZedarezeWrapperUnit, AUnitSlowerThanTheTimeOutIsDisabledAsTooSlowWithoutARestart)
{
    KSAUDebugLogger::sharedLogger()->activate();
    ProxyRig rig({}, kSlowPlugin);
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    FailureWatch watch(rig.proxy);
    rig.proxy->setValue(6, kSlowFactor);
    rig.proxy->currentPreset(); // answered only once the host has taken the value
    const pid_t host = rig.hostPid();
    ASSERT_GT(host, 0);

    std::set<pid_t> hosts{host};
    quint32 seed = 1;
    EXPECT_TRUE(testenv::waitUntil([&] {
        if (const pid_t now = rig.hostPid(); now > 0)
            hosts.insert(now);
        rig.render(seed++);
        std::this_thread::sleep_for(10ms); // an audio thread's pace
        return watch.descriptor->lastLoadError() != 0;
    }, 60s)) << "the unit was never given up";
    EXPECT_EQ(watch.descriptor->lastLoadError(), KSAUErrorTooSlow);
    EXPECT_EQ(hosts.size(), 1u) << "restarted as if it hung";
    expectDisabled(rig, watch, seed, KSAUErrorTooSlow);
}

TEST(ZedarezeWrapperUnit, AUnitThatKeepsCrashingItsHostIsRestartedLessOftenThenDisabled)
{
    KSAUDebugLogger::sharedLogger()->activate();
    StderrCapture log;
    ProxyRig rig({}, kCrashingPlugin);
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    FailureWatch watch(rig.proxy);
    ASSERT_EQ(rig.renderInput(), noErr) << "silence passes through the unit";

    // Each block of sound that reaches a host crashes it.
    std::set<pid_t> hosts;
    quint32 seed = 1;
    EXPECT_TRUE(testenv::waitUntil([&] {
        if (const pid_t now = rig.hostPid(); now > 0)
            hosts.insert(now);
        rig.render(seed++);
        return watch.failed();
    }, 120s)) << "restarted " << hosts.size() << " times without end";
    EXPECT_LE(int(hosts.size()), KSAUWrapperCrashLimit);
    EXPECT_GE(hosts.size(), 2u);
    EXPECT_TRUE(log.written().contains("crashed its host: restarting in 1.2 s")) << "no longer wait after the second crash";
    expectDisabled(rig, watch, seed);
}

TEST(ZedarezeWrapperUnit, AStalledHostMakesBlocksLateWithOneLogLinePerRun)
{
    KSAUDebugLogger::sharedLogger()->activate();
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    ASSERT_EQ(rig.render(1), noErr);
    ASSERT_TRUE(rig.outputIs(2));
    const pid_t host = rig.hostPid();
    ASSERT_GT(host, 0);

    StderrCapture log;
    const QByteArray line = QByteArrayLiteral("Render timeout ");
    quint32 seed = 10;
    {
        ContinueOnExit resume{host};
        ASSERT_TRUE(stopProcess(host));
        qint64 shortest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer took;
            took.start();
            EXPECT_EQ(rig.render(seed++), KSAUWrapperRenderTimeout) << i;
            // Once the stopped host holds every slot of the region, a block fails at once.
            if (i < int(KSAUSampleRegion::slotCount))
                shortest = std::min(shortest, took.elapsed());
            // The bound only tells the wait from the connection's own half-minute time-outs.
            EXPECT_LT(took.elapsed(), 2000) << i;
            EXPECT_TRUE(rig.outputIs(1)) << "a late block keeps its input " << i;
        }
        // The wait is four block durations, 42.7 ms counted in whole milliseconds. Load only
        // makes a wait longer: the shortest of those that waited lies in a band that a wait of
        // one block or of ten times four misses.
        EXPECT_GE(shortest, 40);
        EXPECT_LT(shortest, 200);
        EXPECT_EQ(rig.proxy->loggedRenderTimeout(), 10);
        EXPECT_TRUE(testenv::waitUntil([&] { return log.written().count(line) >= 1; }, 10s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.written().count(line), 1) << "one line for the run";
    }

    // Continued: its late answers are dropped and the blocks come back processed again. While
    // the host works off what piled up a block may still be late; the count of late blocks is
    // worked off by as many good ones, without a new line.
    EXPECT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(2); }, 30s));
    int good = 0;
    EXPECT_TRUE(testenv::waitUntil([&] {
        good += rig.render(seed++) == noErr ? 1 : 0;
        return rig.proxy->loggedRenderTimeout() == 0;
    }, 60s)) << "as many good blocks as late ones";
    EXPECT_GE(good, 9);
    EXPECT_EQ(log.written().count(line), 1) << "late blocks within a run that is being worked off are not logged again";

    {
        ContinueOnExit resume{host};
        ASSERT_TRUE(stopProcess(host));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(rig.render(seed++), KSAUWrapperRenderTimeout) << i;
        EXPECT_TRUE(testenv::waitUntil([&] { return log.written().count(line) >= 2; }, 10s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.written().count(line), 2) << "a second stall, a second line";
    }
    EXPECT_TRUE(testenv::waitUntil([&] { return rig.render(seed++) == noErr && rig.outputIs(2); }, 30s));
}

TEST(ZedarezeWrapperUnit, AnEffectSlotWhoseUnitRunsOutOfProcessOpensItThroughTheProxy)
{
    const auto reference = ampInProcess();
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp), QUuid::createUuid().toString(QUuid::WithoutBraces), false);
    std::mutex lock;
    std::optional<OSStatus> loaded;
    AudioUnit loadedUnit = nullptr;
    instance->instantiateAudioUnitWithSettings({}, kRate, kChannels, false, [&](AudioUnit unit, OSStatus status) {
        std::lock_guard guard(lock);
        loadedUnit = unit;
        loaded = status;
    });
    ASSERT_TRUE(testenv::waitUntil([&] {
        std::lock_guard guard(lock);
        return loaded.has_value();
    }, 120s));
    AudioUnit opened = nullptr;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(*loaded, noErr);
        opened = loadedUnit;
    }
    ASSERT_TRUE(opened);
    const std::vector<std::shared_ptr<KSAUSubUnit>> units = instance->units();
    ASSERT_EQ(units.size(), 1u) << "one sub-unit however many channels when wrapped";
    const std::shared_ptr<ZedarezeWrapperUnit> proxy = units.front()->proxy();
    ASSERT_TRUE(proxy) << "the unit was opened in this process";
    EXPECT_TRUE(units.front()->isRemotelyHosted());
    EXPECT_TRUE(units.front()->valid());
    EXPECT_EQ(units.front()->audioUnit(), opened);

    // The slot's parameter goes to the host through the proxy; a call that waits for its answer
    // makes sure the host has taken it before the first block.
    instance->setValue(kDoubling, kGain);
    EXPECT_FLOAT_EQ(instance->valueForParameter(kGain), kDoubling);
    proxy->currentPreset();

    auto input = noise(kChannels, 16 * kFrames, 77);
    auto viaHost = input;
    auto inProcess = input;
    processInBlocks(viaHost, kFrames, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
        instance->processSamples(samples, count, frames, kRate);
    });
    processInBlocks(inProcess, kFrames, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
        reference->processSamples(samples, count, frames, kRate);
    });
    for (std::uint32_t c = 0; c < kChannels; ++c)
        for (std::size_t f = 0; f < input[c].size(); ++f) {
            ASSERT_EQ(viaHost[c][f], inProcess[c][f]) << "channel " << c << " frame " << f;
            ASSERT_EQ(viaHost[c][f], input[c][f] * 2) << "channel " << c << " frame " << f;
        }

    // The slot's state is the host's, and a change the host announces reaches the slot's observers.
    QVariantMap announced = instance->audioUnitSettings();
    ASSERT_FALSE(announced.isEmpty());
    announced.insert(QStringLiteral("zz-test-marker"), QStringLiteral("from the host"));
    QStringList keys;
    units.front()->addObserver([&](const QString &key) { keys.append(key); });
    proxy->settingsDidChangeWithPlist(announced);
    EXPECT_TRUE(testenv::waitUntil([&] { return keys.contains(QStringLiteral("settings")); }, 10s));
    EXPECT_EQ(units.front()->settings().value(QStringLiteral("zz-test-marker")).toString(), QStringLiteral("from the host"));
    instance->destroyAudioUnit();
    EXPECT_FALSE(proxy->isValid());
}

TEST(ZedarezeWrapperUnit, AUnitWithALoadErrorFailsAtOnceWithoutAskingTheHost)
{
    KSAUDebugLogger::sharedLogger()->activate();
    StderrCapture log;
    const KSAUDescriptorPtr descriptor = descriptorOf(kAmp);
    ASSERT_TRUE(descriptor->validOnDisk());
    descriptor->setLastLoadError(KSAUErrorCouldNotOpen);
    std::optional<OSStatus> status;
    AudioUnit unit = reinterpret_cast<AudioUnit>(1);
    const auto config = KSAUInstanceConfig::initWithDescriptor(descriptor, QString(), false);
    const auto proxy = ZedarezeWrapperUnit::instantiateWithConfig(config, kRate, kChannels, std::nullopt, false,
                                                                  [&](AudioUnit handle, OSStatus code) {
                                                                      unit = handle;
                                                                      status = code;
                                                                  });
    ASSERT_TRUE(status.has_value()) << "answered before the call returned";
    EXPECT_EQ(*status, KSAUErrorCouldNotOpen);
    EXPECT_EQ(unit, nullptr);
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->isValid());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.written().count(QByteArrayLiteral("register attempt")), 0);
    descriptor->setLastLoadError(0); // the catalogue's entry is shared by the process
}

TEST(ZedarezeWrapperUnit, AReloadAskedForWhileOneRunsIsNotRepeated)
{
    KSAUDebugLogger::sharedLogger()->activate();
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    const QByteArray attempt = rig.proxy->registration()->uuid().toUtf8() + QByteArrayLiteral(" register attempt");
    StderrCapture log;
    rig.proxy->reload();
    EXPECT_TRUE(rig.proxy->isReloading());
    rig.proxy->reload();
    EXPECT_TRUE(testenv::waitUntil([&] { return !rig.proxy->isReloading(); }, 120s));
    EXPECT_TRUE(rig.proxy->isValid());
    EXPECT_EQ(log.written().count(attempt), 1) << "one registration for the two requests";
    EXPECT_EQ(log.written().count(QByteArrayLiteral(" reloading")), 2);
    // Reconnected to the same host, which kept the unit and its state.
    EXPECT_TRUE(testenv::waitUntil([&] { return rig.render(5) == noErr && rig.outputIs(2); }, 30s));
}

// The wrapper unit's exported end, wired as the proxy wires its per-unit connection, against an
// independent host end (Python, written from the protocol): what the protocol does not let
// through is refused, and of the one-way states the last one sent stays.
TEST(ZedarezeWrapperUnit, TakesTheHostsOneWayStatesAndTreesFromAnIndependentPeerInOrder)
{
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    ASSERT_TRUE(rig.proxy);

    UniqueFd ours, theirs;
    ASSERT_TRUE(UnixPacketSocket::makePair(ours, theirs));
    const auto connection = XPCConnection::connectionWithSocket(std::move(ours));
    connection->setExportedInterface(ZedarezeWrapperUnitXPCInterface());
    connection->setExportedObject(KSAUWeakProxy::proxyWithTarget(rig.proxy, true));
    connection->resume();

    QProcess peer;
    ASSERT_TRUE(testenv::startSocketPeer(peer, QStringLiteral("frmks/Zedareze/src/Proxy/tests/wrapper_host_peer.py"), {QStringLiteral("3")}, theirs.get()));
    theirs.reset();

    QByteArray output;
    const auto ended = [&] {
        output += peer.readAll();
        return peer.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return ended() || output.contains("SENT\n"); }, 120s)) << output.toStdString();
    ASSERT_TRUE(output.contains("SENT\n")) << output.toStdString();
    // One-way messages are delivered on the main thread: they are all in once the last is.
    EXPECT_TRUE(testenv::waitUntil([&] { return rig.proxy->fullState().value(QStringLiteral("zz-peer")).toInt() == 49; }, 30s))
        << "the last of fifty states stays";
    const QVariantMap state = rig.proxy->fullState();
    EXPECT_EQ(state.value(QStringLiteral("zz-peer")).toInt(), 49);
    EXPECT_EQ(state.value(QStringLiteral("data")).toByteArray(), QByteArray("\x00\x01", 2));
    EXPECT_EQ(state.value(QStringLiteral("list")).toList(), (QVariantList{qint64(1), QStringLiteral("two")}));
    const std::shared_ptr<AUParameterTree> tree = rig.proxy->parameterTree();
    ASSERT_TRUE(tree);
    const auto parameter = tree->parameterWithAddress(77);
    ASSERT_TRUE(parameter) << "the peer's tree took the place of the host's";
    EXPECT_EQ(parameter->displayName(), QStringLiteral("Peer level"));
    EXPECT_FALSE(tree->parameterWithAddress(kGain));

    peer.write("done\n");
    ASSERT_TRUE(testenv::waitUntil([&] { return ended(); }, 60s)) << output.toStdString();
    const std::string text = output.toStdString();
    EXPECT_EQ(peer.exitCode(), 0) << text;
    EXPECT_FALSE(output.contains("FAIL")) << text;
    EXPECT_TRUE(output.contains("ok the wrapper unit sends nothing back on its own")) << text;
    connection->invalidate();
}
