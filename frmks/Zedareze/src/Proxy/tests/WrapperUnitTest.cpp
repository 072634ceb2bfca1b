// The proxy of an effect that runs in the host program, against the real program as the client
// starts it: rendering exactly as the unit in this process, passing blocks through while the
// host is gone and coming back with a new one, late blocks while it is stalled, and an effect
// slot whose unit runs out of process.

#include "PluginAudioTestSupport.h"
#include "StderrCapture.h"

#include "Client/ZedarezeClient.h"
#include "Instance/KSAUInstance.h"
#include "Instance/KSAUSubUnit.h"
#include "Logging/KSAUDebugLogger.h"
#include "Proxy/KSAUFourCharCode.h"
#include "Proxy/ZedarezeWrapperUnit.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUWeakProxy.h"
#include "xpc/XPCConnection.h"
#include "Shared/KSAUServiceConstants.h"
#include "TestEnv.h"
#include "audiocomponent/AudioComponent.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <csignal>
#include <mutex>
#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace zedareze::test;
using namespace std::chrono_literals;

namespace {

const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
// The amplifier's gain (port 0) that doubles every sample exactly.
constexpr AudioUnitParameterID kGain = 0;
constexpr float kDoubling = 6.0206f;
constexpr double kRate = 48000;
constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 2;

/// The application these tests stand for: the client names its host services after it, and
/// finds none without it.
class ClientApplication : public ::testing::Environment
{
public:
    void SetUp() override { KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.ProxyTests")); }
    void TearDown() override { KSAUBundle::setLaunchBundleIdentifier(std::nullopt); }
};
const ::testing::Environment *const kClientApplication = ::testing::AddGlobalTestEnvironment(new ClientApplication);

/// The amplifier in this process, loaded with the gain that doubles: what the host must match,
/// and whose state carries the gain to the host.
std::shared_ptr<KSAUInstance> ampInProcess()
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    std::optional<OSStatus> loaded;
    instance->instantiateAudioUnitWithSettings({}, kRate, kChannels, true, [&](AudioUnit, OSStatus status) { loaded = status; });
    EXPECT_TRUE(testenv::waitUntil([&] { return loaded.has_value(); }, 60s));
    EXPECT_EQ(loaded.value_or(-1), noErr);
    instance->setValue(kDoubling, kGain);
    return instance;
}

/// A proxy opened and driven through its handle as a sub-unit drives it, its input taken from
/// `input` a block at a time.
struct ProxyRig
{
    std::shared_ptr<ZedarezeWrapperUnit> proxy;
    AudioUnit unit = nullptr;
    std::optional<OSStatus> opened;
    std::vector<std::vector<float>> input = std::vector<std::vector<float>>(kChannels, std::vector<float>(kFrames));
    std::vector<std::vector<float>> output = std::vector<std::vector<float>>(kChannels, std::vector<float>(kFrames));
    double sampleTime = 0;

    explicit ProxyRig(const QVariantMap &settings)
    {
        const auto config = KSAUInstanceConfig::initWithDescriptor(descriptorOf(kAmp), QString(), false);
        // The host's answer comes on the client's threads.
        auto answer = std::make_shared<std::pair<std::mutex, std::optional<std::pair<AudioUnit, OSStatus>>>>();
        proxy = ZedarezeWrapperUnit::instantiateWithConfig(config, kRate, kChannels, settings, false,
                                                           [answer](AudioUnit handle, OSStatus status) {
                                                               std::lock_guard guard(answer->first);
                                                               answer->second = std::make_pair(handle, status);
                                                           });
        const bool answered = testenv::waitUntil([&] {
            std::lock_guard guard(answer->first);
            return answer->second.has_value();
        }, 120s);
        if (!answered)
            return;
        {
            std::lock_guard guard(answer->first);
            unit = answer->second->first;
            opened = answer->second->second;
        }
        if (!unit)
            return;
        const AudioStreamBasicDescription format = floatNonInterleavedFormat(kRate, kChannels);
        for (const AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
            EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format), noErr);
        AURenderCallbackStruct callback{&ProxyRig::provide, this};
        EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                       sizeof callback),
                  noErr);
        EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    }
    ~ProxyRig()
    {
        if (proxy)
            proxy->invalidate();
        if (unit)
            AudioComponentInstanceDispose(unit);
    }

    static OSStatus provide(void *refCon, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t,
                            std::uint32_t frames, AudioBufferList *data)
    {
        auto *rig = static_cast<ProxyRig *>(refCon);
        for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
            std::memcpy(data->mBuffers[c].mData, rig->input[c].data(), frames * sizeof(float));
        return noErr;
    }

    /// Renders one block of fresh noise; the output is then in `output`.
    OSStatus render(quint32 seed)
    {
        input = noise(kChannels, kFrames, seed);
        AudioBufferList list;
        list.mNumberBuffers = kChannels;
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            std::fill(output[c].begin(), output[c].end(), 7.0f);
            list.mBuffers[c] = AudioBuffer{1, kFrames * std::uint32_t(sizeof(float)), output[c].data()};
        }
        AudioTimeStamp stamp;
        stamp.mSampleTime = sampleTime;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status = AudioUnitRender(unit, &flags, &stamp, 0, kFrames, &list);
        for (std::uint32_t c = 0; c < kChannels; ++c)
            if (list.mBuffers[c].mData != output[c].data())
                std::memcpy(output[c].data(), list.mBuffers[c].mData, kFrames * sizeof(float));
        sampleTime += kFrames;
        return status;
    }

    bool outputIs(float gain) const
    {
        for (std::uint32_t c = 0; c < kChannels; ++c)
            for (std::uint32_t f = 0; f < kFrames; ++f)
                if (output[c][f] != input[c][f] * gain)
                    return false;
        return true;
    }

    /// Whether, within two minutes, a block renders on time at `gain` through a host other than
    /// `first`.
    bool rendersThroughAnotherHost(pid_t first, float gain, quint32 &seed)
    {
        return testenv::waitUntil([&] {
            const pid_t now = hostPid();
            return render(seed++) == noErr && now > 0 && now != first && outputIs(gain);
        }, 120s);
    }

    /// The host program behind the proxy's unit now; 0 when there is none.
    pid_t hostPid() const
    {
        const auto client = ZedarezeClient::shared();
        return client->hostProcessIdentifier(client->hostConnection(client->hostServiceKey(proxy->descriptor())));
    }
};

/// Stops the process and waits until every thread of it has stopped: the signal only asks.
bool stopProcess(pid_t pid)
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    return testenv::waitUntil([&] {
        const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads) {
            QFile stat(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue; // a thread that ended
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            if (close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'T')
                return false;
        }
        return !threads.isEmpty();
    }, 10s);
}

/// Continues a stopped host whatever happens to the test.
struct ContinueOnExit
{
    pid_t pid;
    ~ContinueOnExit() { ::kill(pid, SIGCONT); }
};

} // namespace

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

// A value set through the proxy since the host last told its state is set again in the host
// that takes over from one that died.
TEST(ZedarezeWrapperUnit, AValueSetBeforeTheHostDiedIsSetAgainInTheNewHost)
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

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(rig.rendersThroughAnotherHost(first, 2, seed)) << "the new host does not have the gain that was set";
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
        for (int i = 0; i < 10; ++i) {
            QElapsedTimer took;
            took.start();
            EXPECT_EQ(rig.render(seed++), KSAUWrapperRenderTimeout) << i;
            // The wait is four block durations (43 ms); the bound only tells it from the
            // connection's own half-minute time-outs on a loaded machine.
            EXPECT_LT(took.elapsed(), 2000) << i;
            EXPECT_TRUE(rig.outputIs(1)) << "a late block keeps its input " << i;
        }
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
