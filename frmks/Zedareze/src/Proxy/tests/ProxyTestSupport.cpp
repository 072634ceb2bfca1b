// The proxy rig and the plugins of the proxy's tests.

#include "ProxyTestSupport.h"

#include "PluginTestSupport.h"

#include "Client/ZedarezeClient.h"
#include "TestEnv.h"
#include "Shared/KSAUServiceConstants.h"
#include "audiocomponent/AudioComponent.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstring>
#include <mutex>

using namespace zedareze::test;
using namespace std::chrono_literals;

namespace zedareze::proxy_test {

namespace {

/// The application these tests stand for: the client names its host services after it, and
/// finds none without it. The tests' own plugins are put beside the installed ones, on a path the
/// host programs the client starts inherit.
class ClientApplication : public ::testing::Environment
{
public:
    // Runs before the first test, and so before a client starts a host program that has to inherit
    // the plugin path.
    void SetUp() override
    {
        useTestPluginsBesideInstalledOnes();
        KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.ProxyTests"));
    }
    void TearDown() override { KSAUBundle::setLaunchBundleIdentifier(std::nullopt); }
};
// Registered while the program's static objects are set up, ahead of RUN_ALL_TESTS(). GoogleTest
// takes ownership of the environment and deletes it, so nothing here does.
const ::testing::Environment *const kClientApplication = ::testing::AddGlobalTestEnvironment(new ClientApplication);

} // namespace

std::shared_ptr<KSAUInstance> ampInProcess()
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    std::optional<OSStatus> loaded;
    instance->instantiateAudioUnitWithSettings({}, kRate, kChannels, true, [&](AudioUnit, OSStatus status) { loaded = status; });
    // The load callback writes to a local by reference, so the function has to stay here until the
    // answer is in.
    EXPECT_TRUE(testenv::waitUntil([&] { return loaded.has_value(); }, 60s));
    EXPECT_EQ(loaded.value_or(-1), noErr);
    // The gain is in decibels: 6.0206 / 20 = 0.30103, and 10 to that power is 2.
    instance->setValue(kDoubling, kGain);
    return instance;
}

namespace {

// The unit pulls its input through this callback; refCon is the rig that registered it. It relies
// on at most kChannels buffers and kFrames frames, which is what the rig's input holds and
// renderInput() asks for.
OSStatus provide(void *refCon, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t, std::uint32_t frames,
                 AudioBufferList *data)
{
    auto *rig = static_cast<ProxyRig *>(refCon);
    for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
        std::memcpy(data->mBuffers[c].mData, rig->input[c].data(), frames * sizeof(float));
    return noErr;
}

} // namespace

// Opens the proxy, waits for the host's answer and prepares the handle for rendering. A failure
// leaves the rig half open instead of throwing, so a test has to check `opened` before it renders.
ProxyRig::ProxyRig(const QVariantMap &settings, const QString &uri)
{
    const auto config = KSAUInstanceConfig::initWithDescriptor(descriptorOf(uri), QString(), false);
    // The host's answer comes on the client's threads.
    auto answer = std::make_shared<std::pair<std::mutex, std::optional<std::pair<AudioUnit, OSStatus>>>>();
    // The answer is shared with the callback because the wait below can give up first: a late
    // callback then still writes to live memory.
    proxy = ZedarezeWrapperUnit::instantiateWithConfig(config, kRate, kChannels, settings, false,
                                                       [answer](AudioUnit handle, OSStatus status) {
                                                           std::lock_guard guard(answer->first);
                                                           answer->second = std::make_pair(handle, status);
                                                       });
    const bool answered = testenv::waitUntil([&] {
        std::lock_guard guard(answer->first);
        return answer->second.has_value();
    }, 120s);
    // No answer in two minutes: `opened` stays empty, which the tests read as -1.
    if (!answered)
        return;
    {
        std::lock_guard guard(answer->first);
        unit = answer->second->first;
        opened = answer->second->second;
    }
    // An answer without a handle is a failed open; `opened` then holds its status.
    if (!unit)
        return;
    const AudioStreamBasicDescription format = floatNonInterleavedFormat(kRate, kChannels);
    for (const AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
        EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format), noErr);
    // The unit keeps the rig's address from here on, so a rig must not be copied or moved.
    AURenderCallbackStruct callback{&provide, this};
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                   sizeof callback),
              noErr);
    // Comes last: the stream formats have to be settled before a unit is initialized.
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
}

// The proxy is invalidated while its handle still exists, then the handle is disposed of. Either
// may be missing after a failed open.
ProxyRig::~ProxyRig()
{
    if (proxy)
        proxy->invalidate();
    if (unit)
        AudioComponentInstanceDispose(unit);
}

OSStatus ProxyRig::render(quint32 seed)
{
    input = noise(kChannels, kFrames, seed);
    return renderInput();
}

OSStatus ProxyRig::renderInput()
{
    AudioBufferList list;
    list.mNumberBuffers = kChannels;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        // Overwrites the previous block, so that a render that writes nothing is not taken for a
        // good one by outputIs().
        std::fill(output[c].begin(), output[c].end(), 7.0f);
        // One buffer for each channel, not interleaved: 512 frames of 4 bytes make 2048 bytes.
        list.mBuffers[c] = AudioBuffer{1, kFrames * std::uint32_t(sizeof(float)), output[c].data()};
    }
    AudioTimeStamp stamp;
    stamp.mSampleTime = sampleTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = AudioUnitRender(unit, &flags, &stamp, 0, kFrames, &list);
    // A unit may point the list at buffers of its own instead of filling the ones given; their
    // samples are then fetched into `output`, where outputIs() looks.
    for (std::uint32_t c = 0; c < kChannels; ++c)
        if (list.mBuffers[c].mData != output[c].data())
            std::memcpy(output[c].data(), list.mBuffers[c].mData, kFrames * sizeof(float));
    // Advances for late and failed blocks too, as a real audio clock would: 0, 512, 1024.
    sampleTime += kFrames;
    return status;
}

// Compares exactly, without a tolerance. That works for the gains 1 and 2, as doubling a float
// only changes its exponent.
bool ProxyRig::outputIs(float gain) const
{
    for (std::uint32_t c = 0; c < kChannels; ++c)
        for (std::uint32_t f = 0; f < kFrames; ++f)
            if (output[c][f] != input[c][f] * gain)
                return false;
    return true;
}

bool ProxyRig::rendersThroughAnotherHost(pid_t first, float gain, quint32 &seed)
{
    return testenv::waitUntil([&] {
        const pid_t now = hostPid();
        // The block is rendered first in the condition, so audio keeps flowing on every round,
        // also while there is no host. The caller's seed moves on with each block.
        return render(seed++) == noErr && now > 0 && now != first && outputIs(gain);
    }, 120s);
}

// Looks the host up by the service key of the proxy's descriptor, anew on each call, so the result
// changes when another host takes over.
pid_t ProxyRig::hostPid() const
{
    const auto client = ZedarezeClient::shared();
    return client->hostProcessIdentifier(client->hostConnection(client->hostServiceKey(proxy->descriptor())));
}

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
            // The line reads like "12 (name) T 1", and a thread's name may itself contain ")". The
            // state letter is therefore looked for two characters after the last one.
            const qsizetype close = text.lastIndexOf(')');
            // One thread not yet stopped is enough to look again later.
            if (close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'T')
                return false;
        }
        // An empty list means the process has gone, which does not count as stopped.
        return !threads.isEmpty();
    }, 10s);
}

// Runs also when a failed ASSERT leaves the test early. The result of the signal is not looked at,
// since the host may have been ended by then.
ContinueOnExit::~ContinueOnExit()
{
    ::kill(pid, SIGCONT);
}

} // namespace zedareze::proxy_test
