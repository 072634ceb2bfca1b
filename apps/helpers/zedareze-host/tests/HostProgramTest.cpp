// The host program as its client drives it: registering units, rendering through their sample
// ports, their state and parameters over the processor connection, refusals, and its end.

#include "HostTestSupport.h"
#include "PluginAudioTestSupport.h"

#include "Client/ZedarezeClient.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Instance/KSAUInstance.h"
#include "Shared/KSAUServiceConstants.h"
#include "Shared/KSAUValueCoding.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUParameterCoding.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QUuid>

#include <csignal>
#include <thread>
#include <mutex>

using namespace zedareze::host_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

namespace {

const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
// The amplifier's gain (port 0) that doubles every sample exactly.
constexpr AudioUnitParameterID kGain = 0;
constexpr float kDoubling = 6.0206f;
constexpr double kRate = 48000;
constexpr std::uint32_t kFrames = 512;

std::shared_ptr<KSAURegistration> ampRegistration()
{
    return std::make_shared<KSAURegistration>(descriptorOf(kAmp), QUuid::createUuid().toString(QUuid::WithoutBraces));
}

/// The same unit in this process, set up as the host sets it up.
std::shared_ptr<KSAUInstance> ampInProcess(std::uint32_t channels)
{
    const auto instance = KSAUInstance::initWithDescriptor(descriptorOf(kAmp));
    std::optional<OSStatus> loaded;
    instance->instantiateAudioUnitWithSettings({}, kRate, channels, true, [&](AudioUnit, OSStatus status) { loaded = status; });
    EXPECT_TRUE(testenv::waitUntil([&] { return loaded.has_value(); }, 60s));
    EXPECT_EQ(loaded.value_or(-1), noErr);
    return instance;
}

std::vector<float> interleave(const std::vector<std::vector<float>> &channels, std::size_t at, std::size_t frames)
{
    std::vector<float> block;
    for (std::size_t f = 0; f < frames; ++f)
        for (const auto &channel : channels)
            block.push_back(channel[at + f]);
    return block;
}

} // namespace

TEST(ZedarezeHostProgram, RendersThroughItsSamplePortExactlyAsTheUnitInProcess)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    const auto registration = ampRegistration();
    const Registered registered = registerUnit(host, registration, kRate, 2);
    ASSERT_FALSE(registered.error) << registered.error->debugDescription().toStdString();
    ASSERT_EQ(registered.status, noErr);
    ASSERT_TRUE(registered.state);
    EXPECT_EQ(registered.state->remotePortName(), registration->remotePortName());

    ProcessorConnection processor(*registered.state);
    processor.connection->remoteObjectProxy().invoke(QStringLiteral("setValueWithValue:for:"), {double(kDoubling), qint64(kGain)});
    const CallResult value = callSynchronously(processor.connection, QStringLiteral("getValueForParameterWithParam:completion:"), {qint64(kGain)});
    ASSERT_TRUE(value.values);
    EXPECT_FLOAT_EQ(value.values->value(0).toFloat(), kDoubling);

    const auto reference = ampInProcess(2);
    reference->setValue(kDoubling, kGain);

    const std::shared_ptr<KSAUMessagePortSend> port = KSAUMessagePortSend::initWithPortName(registered.state->remotePortName());
    ASSERT_TRUE(port);
    const std::size_t blocks = 24;
    auto input = noise(2, std::uint32_t(blocks * kFrames), 46);
    auto expected = input;
    processInBlocks(expected, kFrames, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
        reference->processSamples(samples, count, frames, kRate);
    });
    for (std::size_t b = 0; b < blocks; ++b) {
        std::vector<float> block = interleave(input, b * kFrames, kFrames);
        const std::vector<float> sent = block;
        // A deadline for a loaded machine, not a measure: the figures are in the benchmark.
        ASSERT_TRUE(port->sendMessageWithTimeoutSeconds(10, block.data(), 2, std::int32_t(kFrames), kRate)) << b;
        const std::vector<float> wanted = interleave(expected, b * kFrames, kFrames);
        for (std::size_t i = 0; i < block.size(); ++i) {
            ASSERT_EQ(block[i], wanted[i]) << "block " << b << " sample " << i;
            ASSERT_EQ(block[i], sent[i] * 2) << "block " << b << " sample " << i;
        }
    }
    port->invalidate();
}

TEST(ZedarezeHostProgram, AnswersTheUnitsStateAndKeepsItInStepWithTheClient)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    const auto registration = ampRegistration();
    const Registered registered = registerUnit(host, registration, kRate, 2);
    ASSERT_EQ(registered.status, noErr);
    ASSERT_TRUE(registered.state);
    const KSAUInitialState &state = *registered.state;
    ASSERT_TRUE(state.parameterTree());
    const auto gain = state.parameterTree()->parameterWithAddress(kGain);
    ASSERT_TRUE(gain);
    EXPECT_FALSE(gain->description().name.isEmpty());
    EXPECT_TRUE(state.defaultParameterValues().contains(kGain));
    EXPECT_EQ(state.initialParameterValues().value(kGain), state.defaultParameterValues().value(kGain));
    EXPECT_FALSE(state.settings().isEmpty());

    ProcessorConnection processor(state);
    const auto get = [&] {
        const CallResult r = callSynchronously(processor.connection, QStringLiteral("getValueForParameterWithParam:completion:"),
                                               {qint64(kGain)});
        return r.values ? r.values->value(0).toFloat() : std::numeric_limits<float>::quiet_NaN();
    };
    processor.connection->remoteObjectProxy().invoke(QStringLiteral("setValueWithValue:for:"), {double(kDoubling), qint64(kGain)});
    EXPECT_FLOAT_EQ(get(), kDoubling);
    // The state the host answered at registration puts the value back.
    processor.connection->remoteObjectProxy().invoke(QStringLiteral("setSettingsWithSettings:"), {state.settings()});
    EXPECT_FLOAT_EQ(get(), state.initialParameterValues().value(kGain));

    // A value out of range never reaches the unit.
    processor.connection->remoteObjectProxy().invoke(QStringLiteral("setValueWithValue:for:"),
                                                     {std::numeric_limits<double>::infinity(), qint64(kGain)});
    EXPECT_FLOAT_EQ(get(), state.initialParameterValues().value(kGain));

    for (const QString &selector : {QStringLiteral("resetWithCompletion:")}) {
        const CallResult r = callSynchronously(processor.connection, selector);
        EXPECT_TRUE(r.values && r.values->isEmpty()) << selector.toStdString();
    }
    const CallResult rate = callSynchronously(processor.connection, QStringLiteral("setRateWithRate:channels:completion:"),
                                              {44100.0, qint64(2)});
    EXPECT_TRUE(rate.values && rate.values->isEmpty());
    // A preset chosen by the client is the unit's current one, and the answer is its state after it.
    const CallResult chosen = callSynchronously(processor.connection, QStringLiteral("setPresetWithPreset:settings:"),
                                                {XPCObjectValue(std::make_shared<KSAUPresetValue>(AUAudioUnitPreset{-1, QStringLiteral("Mine")}))});
    ASSERT_TRUE(chosen.values);
    EXPECT_EQ(chosen.values->value(0).typeId(), QMetaType::QVariantMap);
    const CallResult preset = callSynchronously(processor.connection, QStringLiteral("getPresetWithPreset:"));
    ASSERT_TRUE(preset.values);
    const auto current = XPCObjectCast<KSAUPresetValue>(preset.values->value(0));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->preset().name, QStringLiteral("Mine"));

    // Registered again (a reload, a view request): the running unit answers, on the same port.
    const Registered again = registerUnit(host, registration, 44100, 2);
    EXPECT_EQ(again.status, noErr);
    ASSERT_TRUE(again.state);
    EXPECT_EQ(again.state->remotePortName(), state.remotePortName());
}

TEST(ZedarezeHostProgram, RefusesRegistrationsItCannotServeAndKeepsServing)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    const auto unknown = std::make_shared<KSAURegistration>(KSAUDescriptor::initWithUid(QStringLiteral("aufx.Zz01.zz01")),
                                                            QUuid::createUuid().toString(QUuid::WithoutBraces));
    struct Case
    {
        const char *what;
        std::shared_ptr<KSAURegistration> registration;
        double rate;
        std::uint32_t channels;
        qint64 status;
    };
    const Case cases[] = {
        {"a unit the host does not have", unknown, kRate, 2, KSAUErrorNotFound},
        {"no rate", ampRegistration(), 0, 2, kAudio_ParamError},
        {"a rate that is not a number", ampRegistration(), std::numeric_limits<double>::quiet_NaN(), 2, kAudio_ParamError},
        {"no channels", ampRegistration(), kRate, 0, kAudio_ParamError},
        {"more channels than a slot has", ampRegistration(), kRate, 1000, kAudio_ParamError},
    };
    for (const Case &c : cases) {
        const Registered refused = registerUnit(host, c.registration, c.rate, c.channels);
        EXPECT_FALSE(refused.error) << c.what;
        EXPECT_FALSE(refused.state) << c.what;
        EXPECT_EQ(refused.status, c.status) << c.what;
    }
    // No view for a unit that is not registered.
    const CallResult view = callSynchronously(host.connection, QStringLiteral("viewControllerForRegistrationWithRegistration:insets:completion:"),
                                              {XPCObjectValue(ampRegistration()), QVariantList{0.0, 0.0, 0.0, 0.0}});
    ASSERT_TRUE(view.values);
    EXPECT_FALSE(view.values->value(0).isValid());

    const Registered served = registerUnit(host, ampRegistration(), kRate, 2);
    EXPECT_EQ(served.status, noErr);
    EXPECT_TRUE(served.state);
}

TEST(ZedarezeHostProgram, EndsWhenItsClientClosesTheConnection)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    const Registered registered = registerUnit(host, ampRegistration(), kRate, 2);
    ASSERT_EQ(registered.status, noErr);
    host.connection->invalidate();
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(host.pid); }, 30s));
    // Its unit went with it: nobody answers on the sample port any more.
    const auto port = KSAUMessagePortSend::initWithPortName(registered.state->remotePortName());
    std::vector<float> block(2 * kFrames, 0.25f);
    EXPECT_FALSE(port && port->sendMessageWithTimeoutSeconds(1, block.data(), 2, std::int32_t(kFrames), kRate));
}

TEST(ZedarezeHostProgram, ItsDeathIsAnInterruptionForTheClient)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    ASSERT_EQ(registerUnit(host, ampRegistration(), kRate, 2).status, noErr);
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return host.interrupted->load(); }, 30s));
}

TEST(ZedarezeHostProgram, TheClientFindsItBesideTheLibrariesStartsItAndRegisters)
{
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.HostTests"));
    const KSAUClientBundle bundle = KSAUClientBundle::mainBundle();
    ZedarezeClientEnvironment environment;
    environment.insideAudioDaemon = false;
    environment.observeApplication = false;
    const auto client = ZedarezeClient::initWithBundle(bundle, environment);
    // Where the client looks in the build tree is where the build puts the programs.
    EXPECT_EQ(QFileInfo(client->hostExecutableURL(bundle, KSAUHostArchitecture::currentProcess).value_or(QString())).canonicalFilePath(),
              QFileInfo(QStringLiteral(ZEDAREZE_HOST_LAUNCHER)).canonicalFilePath());
    const std::optional<KSAUClientBundle> parent = ZedarezeClient::parentBundle(bundle);
    ASSERT_TRUE(parent) << "the host program is not where the client looks for it";
    EXPECT_EQ(QFileInfo(parent->bundlePath).canonicalFilePath(), QFileInfo(bundle.bundlePath).canonicalFilePath());

    const KSAUDescriptorPtr amp = descriptorOf(kAmp);
    const std::optional<ECAudiodServiceConfig> config = client->serviceConfiguration(client->hostServiceKey(amp));
    ASSERT_TRUE(config);
    const std::vector<pid_t> before = hostChildren();
    const std::shared_ptr<XPCConnection> connection = client->loadAndConnectService(*config, true);
    ASSERT_TRUE(connection);
    connection->setExportedInterface(ZedarezeClientXPCInterface());
    connection->setExportedObject(std::make_shared<RecordingObject>());
    connection->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    connection->setSynchronousTimeout(std::chrono::minutes(2));
    connection->resume();
    const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(config->programArguments);
    ASSERT_TRUE(context);
    connection->remoteObjectProxy().invoke(QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"), {*context->encodedValue()});
    const auto registration = std::make_shared<KSAURegistration>(amp, QUuid::createUuid().toString(QUuid::WithoutBraces));
    const CallResult result = callSynchronously(connection, QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
                                                {XPCObjectValue(registration), kRate, qint64(2), QVariantMap()});
    ASSERT_TRUE(result.values) << result.error->debugDescription().toStdString();
    EXPECT_EQ(result.values->value(1).toLongLong(), noErr);
    EXPECT_TRUE(XPCObjectCast<KSAUInitialState>(result.values->value(0)));

    // The launcher became the program (one new child of ours runs it), which ends with us.
    std::vector<pid_t> started;
    for (const pid_t pid : hostChildren())
        if (std::find(before.begin(), before.end(), pid) == before.end())
            started.push_back(pid);
    ASSERT_EQ(started.size(), 1u);
    connection->invalidate();
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(started.front()); }, 30s));
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
}

// The client's own registration, with its spacing and retries, against the real program it
// launches: both sides of the protocol agree.
TEST(ZedarezeHostProgram, TheClientsRegistrationGetsTheUnitsInitialStateFromTheProgram)
{
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.HostTests"));
    ZedarezeClientEnvironment environment;
    environment.insideAudioDaemon = false;
    environment.observeApplication = false;
    std::vector<pid_t> started;
    {
        const auto client = ZedarezeClient::initWithBundle(KSAUClientBundle::mainBundle(), environment);
        const std::vector<pid_t> before = hostChildren();
        const auto registration = std::make_shared<KSAURegistration>(descriptorOf(kAmp), QUuid::createUuid().toString(QUuid::WithoutBraces));
        std::mutex lock;
        std::optional<qint32> status;
        std::shared_ptr<const KSAUInitialState> state;
        int completions = 0;
        client->registerWithRegistration(registration, kRate, 2, QVariantMap(),
                                         [&](std::shared_ptr<const KSAUInitialState> s, qint32 code) {
                                             std::lock_guard guard(lock);
                                             ++completions;
                                             status = code;
                                             state = std::move(s);
                                         });
        ASSERT_TRUE(testenv::waitUntil([&] {
            std::lock_guard guard(lock);
            return status.has_value();
        }, 120s)) << "the registration never completed";
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(*status, noErr);
            ASSERT_TRUE(state);
            EXPECT_FALSE(state->remotePortName().isEmpty());
        }
        for (const pid_t pid : hostChildren())
            if (std::find(before.begin(), before.end(), pid) == before.end())
                started.push_back(pid);
        EXPECT_EQ(started.size(), 1u) << "one host program for the unit";
        std::this_thread::sleep_for(200ms);
        std::lock_guard guard(lock);
        EXPECT_EQ(completions, 1);
    }
    // The client closes its connections when it goes, and the program ends with them.
    for (const pid_t pid : started)
        EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(pid); }, 30s));
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
}

TEST(ZedarezeHostProgram, ARegistrationRepeatedBeforeTheFirstIsAnsweredGetsTheSameUnit)
{
    HostProcess host;
    ASSERT_TRUE(host.isRunning());
    const auto registration = ampRegistration();
    // A client that gave up waiting sends the same registration again before the first is answered.
    std::vector<QVariantList> answers;
    for (int i = 0; i < 2; ++i)
        host.connection->remoteObjectProxy().invoke(
            QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
            {XPCObjectValue(registration), kRate, qint64(2), QVariantMap()},
            [&](const QVariantList &values) { answers.push_back(values); });
    ASSERT_TRUE(testenv::waitUntil([&] { return answers.size() == 2; }, 120s));
    for (const QVariantList &answer : answers) {
        EXPECT_EQ(answer.value(1).toLongLong(), noErr);
        const auto state = XPCObjectCast<KSAUInitialState>(answer.value(0));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->remotePortName(), registration->remotePortName());
    }
}

TEST(ZedarezeHostProgram, ExportsTheSymbolThatTellsTheFrameworkItIsAHostService)
{
    // Looked up at run time among the program's dynamic symbols: a link that drops it would make
    // the units inside the host believe they run in the client.
    const testenv::ProcessResult symbols =
        testenv::run(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral(ZEDAREZE_HOST)});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.err.toStdString();
    bool found = false;
    for (const QByteArray &line : symbols.out.split('\n'))
        found = found || line.endsWith(" ZedarezeHost");
    EXPECT_TRUE(found) << symbols.out.toStdString();
}
