// The configuration a host service is started with, its cache, and the fingerprint that tells
// two labels for one service apart from two services.

#include "ClientTestSupport.h"

#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUServiceConstants.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zedareze::client_test;

namespace {

// These tests ask a client, made from a bundle, for the configuration behind a HostServiceKey and
// check what it holds, when it is withheld and when a kept one comes back. The later ones compare
// two digests: the fingerprint, which passes over the label, the KS-UUID and the debugging
// switches, and the signature, which changes with each of six fields. Environment variables go
// through a scoped object that unsets the name at the end of its block, whatever value it had
// before. It keeps only the pointer to the name, so the name has to outlive it; the tests pass
// literals.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(const char *name, const char *value) : m_name(name)
    {
        // Null stands for "not set", which is a different case from the empty string: the table of
        // debugger values has a row for each.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironmentVariable() { ::unsetenv(m_name); }

private:
    const char *m_name;
};

} // namespace

TEST(ServiceConfigurationTest, AConfigurationStartsTheLauncherWithItsContext)
{
    BundleFolder folder;
    const QString launcher = folder.addLauncher();
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(false));
    // The wait variable and the sampler have to be on before the configuration is asked for, since
    // the context expected at the end has its three switches true.
    const ScopedEnvironmentVariable wait("KS_WAIT_FOR_DEBUGGER_ATTACH", "Yes");
    KSAUDebugLogger::sharedLogger()->setSamplerEnabled(true);
    const HostServiceKey key{QStringLiteral("__vendor__Robin Gareus"), KSAUHostGroupingMode::vendor, KSAUHostArchitecture::x86_64};
    const std::optional<ECAudiodServiceConfig> config = client->serviceConfiguration(key);
    // Switched off before the first ASSERT: a failed ASSERT returns from the test at once, and the
    // shared logger would keep the sampler on for the tests that follow.
    KSAUDebugLogger::sharedLogger()->setSamplerEnabled(false);
    ASSERT_TRUE(config);

    // The label joins the bundle identifier, launcher name, architecture, grouping mode and group
    // with colons. Within the group, underscores and the space become hyphens, so "__vendor__"
    // reads "--vendor--"; the launch context below carries the plain vendor name without that
    // prefix.
    EXPECT_EQ(config->label, QStringLiteral("com.rizudoza.Zizarid:ZedarezeHostLauncher:x86_64:vendor:--vendor--Robin-Gareus"));
    EXPECT_EQ(config->program, launcher);
    EXPECT_FALSE(config->runAtLoad);
    EXPECT_FALSE(config->keepAlive);
    EXPECT_EQ(config->environmentVariables,
              (QVariantMap{{QStringLiteral("KS-UUID"), ZedarezeClient::executableSignature(launcher)},
                           {QStringLiteral("KSAU_HOST_ARCH"), QStringLiteral("x86_64")}}));
    // An ASSERT, because at(0) on an empty list would be out of range.
    ASSERT_EQ(config->programArguments.size(), 2);
    EXPECT_EQ(config->programArguments.at(0), QStringLiteral("--ksau-host-launch-context"));
    // The arguments are decoded again instead of being compared as text, so the test holds the
    // round trip and not the encoding.
    const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(config->programArguments);
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, KSAUHostLaunchContext(folder.path(), QStringLiteral("Zizarid"), KSAUHostGroupingMode::vendor,
                                              QStringLiteral("Robin Gareus"), true, true, true));
}

TEST(ServiceConfigurationTest, ConfigurationsAreKeptForTheProcess)
{
    BundleFolder folder;
    const QString launcher = folder.addLauncher();
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(false));
    const HostServiceKey key{QStringLiteral("__architecture__"), KSAUHostGroupingMode::architecture, KSAUHostArchitecture::currentProcess};
    const std::optional<ECAudiodServiceConfig> first = client->serviceConfiguration(key);
    ASSERT_TRUE(first);
    // The expected value is computed, not written out, because it depends on the architecture the
    // test itself runs as.
    EXPECT_EQ(first->environmentVariables.value(QStringLiteral("KSAU_HOST_ARCH")), KSAUHostArchitecture(KSAUHostArchitecture::currentProcess).environmentValue());
    // With the launcher gone, an equal second answer can only come from the kept configuration.
    ASSERT_TRUE(QFile::remove(launcher));
    EXPECT_EQ(client->serviceConfiguration(key), first);
    // A key not asked for before needs the launcher.
    EXPECT_EQ(client->serviceConfiguration({QStringLiteral("other"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64}),
              std::nullopt);
}

TEST(ServiceConfigurationTest, NoLauncherOrNoIdentifierMeansNoConfiguration)
{
    const HostServiceKey key{QStringLiteral("g"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64};
    BundleFolder empty;
    TestEnvironment environment;
    // This folder was never given a launcher, so there is no program to start although the key
    // itself is well formed.
    EXPECT_EQ(ZedarezeClient::initWithBundle(empty.bundle(), environment.environment(false))->serviceConfiguration(key), std::nullopt);

    BundleFolder anonymous;
    anonymous.addLauncher();
    KSAUClientBundle bundle = anonymous.bundle();
    // The launcher is present here and only the identifier is taken away. Labels begin with the
    // identifier, so none can be formed.
    bundle.bundleIdentifier.reset();
    const auto client = ZedarezeClient::initWithBundle(bundle, environment.environment(false));
    EXPECT_EQ(client->serviceConfiguration(key), std::nullopt);
    EXPECT_EQ(client->serviceLabel(nullptr), std::nullopt);
}

TEST(ServiceConfigurationTest, AUnitsServiceLabelIsItsConfigurations)
{
    BundleFolder folder;
    folder.addLauncher();
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(true));
    const KSAUDescriptorPtr descriptor = unit(QStringLiteral("aufx.Cl05.cl05"), QStringLiteral("Maker"));
    const HostServiceKey key = client->hostServiceKey(descriptor);
    EXPECT_EQ(client->serviceLabel(descriptor), ZedarezeClient::hostServiceLabel(kClientIdentifier, key));
    // The overload that takes a label reads it back into a key. The dots of this group identifier
    // come through unchanged, unlike the underscores and the space of the vendor group above.
    EXPECT_EQ(ZedarezeClient::hostServiceKey(*client->serviceLabel(descriptor))->groupIdentifier, QStringLiteral("aufx.Cl05.cl05"));
}

TEST(ServiceConfigurationTest, WaitingForADebuggerIsAskedForInTheEnvironment)
{
    // Case does not matter for the accepted words, but the text is not trimmed: "yes" counts and "
    // yes" does not.
    const struct {
        const char *value;
        bool requested;
    } rows[] = {{"1", true}, {"TRUE", true}, {"yes", true}, {"0", false}, {"no", false}, {"", false}, {" yes", false}, {nullptr, false}};
    for (const auto &row : rows) {
        // Lives for one row only, so no row sees the value of the one before it.
        const ScopedEnvironmentVariable variable("KS_WAIT_FOR_DEBUGGER_ATTACH", row.value);
        // A null char pointer must not be streamed, hence the substitute text for the unset row.
        EXPECT_EQ(ZedarezeClient::waitForDebuggerAttachRequested(), row.requested) << (row.value ? row.value : "(unset)");
    }
}

TEST(ServiceConfigurationTest, TheFingerprintLeavesOutTheSignatureAndTheSwitches)
{
    const KSAUHostLaunchContext context(QStringLiteral("/opt/app"), QStringLiteral("Zizarid"), KSAUHostGroupingMode::uid,
                                        QStringLiteral("aufx.A.b"), true, false, false);
    ECAudiodServiceConfig config = configuration(QStringLiteral("c:ZedarezeHostLauncher:x86_64:uid:aufx.A.b"),
                                                 QStringLiteral("/opt/app/launcher"), context);
    // Sorts before KSAU_HOST_ARCH in the expected text although it is added last: a QVariantMap is
    // ordered by key.
    config.environmentVariables.insert(QStringLiteral("B_EXTRA"), QStringLiteral("2"));
    // Three parts are separated by '#': the program, the launch context's path, name, grouping
    // mode and group, then the environment as key=value pairs without KS-UUID.
    EXPECT_EQ(KSAUServiceConfigurationFingerprint(config),
              QStringLiteral("/opt/app/launcher#/opt/app|Zizarid|0|aufx.A.b#B_EXTRA=2|KSAU_HOST_ARCH=x86_64"));

    // Another label, another signature, other debugging switches: the same service.
    ECAudiodServiceConfig same = configuration(QStringLiteral("c:ZedarezeHostLauncher:x86_64:uid:other"),
                                               QStringLiteral("/opt/app/launcher"),
                                               KSAUHostLaunchContext(QStringLiteral("/opt/app"), QStringLiteral("Zizarid"),
                                                                     KSAUHostGroupingMode::uid, QStringLiteral("aufx.A.b"), false, true, true),
                                               QStringLiteral("x86_64"), QStringLiteral("FFFFFFFF-FFFFFFFF-FFFFFFFF-FFFFFFFF"));
    // Needed on both sides: environment entries other than KS-UUID count towards the fingerprint.
    same.environmentVariables.insert(QStringLiteral("B_EXTRA"), QStringLiteral("2"));
    EXPECT_EQ(KSAUServiceConfigurationFingerprint(same), KSAUServiceConfigurationFingerprint(config));
    // The signature still tells the two apart, so equal fingerprints do not mean equal
    // configurations.
    EXPECT_NE(same.signature(), config.signature());

    ECAudiodServiceConfig plain;
    plain.program = QStringLiteral("/p");
    // These arguments are no launch context, so they are joined as they stand; the empty
    // environment leaves the closing '#'.
    plain.programArguments = {QStringLiteral("--x"), QStringLiteral("y")};
    EXPECT_EQ(KSAUServiceConfigurationFingerprint(plain), QStringLiteral("/p#--x|y#"));
}

TEST(ServiceConfigurationTest, TheSignatureChangesWithEveryField)
{
    ECAudiodServiceConfig base = configuration(QStringLiteral("l"), QStringLiteral("/p"),
                                               KSAUHostLaunchContext(QStringLiteral("/b"), std::nullopt, KSAUHostGroupingMode::uid,
                                                                     std::nullopt, true, false, false));
    // Six copies, each altered in exactly one field, so a failure points to the field the
    // signature missed.
    std::vector<ECAudiodServiceConfig> variants(6, base);
    variants[0].label = QStringLiteral("m");
    variants[1].program = QStringLiteral("/q");
    // An empty argument adds no characters, so a signature made from the joined text alone could
    // miss it.
    variants[2].programArguments.append(QString());
    variants[3].runAtLoad = true;
    variants[4].keepAlive = true;
    variants[5].environmentVariables.insert(QStringLiteral("KS-UUID"), QStringLiteral("00000000-00000000-00000000-00000001"));
    for (const ECAudiodServiceConfig &variant : variants)
        EXPECT_NE(variant.signature(), base.signature());
    // A copy signs the same: the signature depends on the values and not on the object.
    EXPECT_EQ(ECAudiodServiceConfig(base).signature(), base.signature());
    // Texts that only shift characters between neighbouring fields do not collide.
    ECAudiodServiceConfig a = base, b = base;
    // Joined without a boundary, both pairs would read "abc": "ab" with "c", and "a" with "bc".
    a.label = QStringLiteral("ab");
    a.program = QStringLiteral("c");
    b.label = QStringLiteral("a");
    b.program = QStringLiteral("bc");
    EXPECT_NE(a.signature(), b.signature());
}
