// Which service a unit goes to, and the labels that name those services, read both ways.

#include "ClientTestSupport.h"

#include <gtest/gtest.h>

using namespace zedareze::client_test;

namespace {

const HostServiceKey kX86{QStringLiteral("g"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64};

} // namespace

TEST(HostServiceLabelTest, GroupingModesHaveNamesThatReadBack)
{
    const struct {
        int value;
        const char *name;
    } rows[] = {{0, "uid"}, {1, "vendor"}, {2, "architecture"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto &row : rows) {
        const auto mode = static_cast<KSAUHostGroupingMode>(row.value);
        EXPECT_EQ(KSAUHostGroupingModeName(mode), QString::fromLatin1(row.name)) << row.value;
        const std::optional<KSAUHostGroupingMode> back = KSAUHostGroupingModeFromName(QString::fromLatin1(row.name));
        if (row.value >= 0 && row.value <= 2)
            EXPECT_EQ(back, mode) << row.name;
        else
            EXPECT_FALSE(back) << row.name;
    }
    for (const char *text : {"UID", "Vendor", "", " uid", "arch"})
        EXPECT_FALSE(KSAUHostGroupingModeFromName(QString::fromLatin1(text))) << text;
}

TEST(HostServiceLabelTest, GroupIdentifiersAndHintsFollowTheMode)
{
    const KSAUDescriptorPtr blankVendor = unit(QStringLiteral("aufx.Cl01.cl01"), QStringLiteral(" \t\n "));
    const KSAUDescriptorPtr vendor = unit(QStringLiteral("aufx.Cl02.cl02"), QStringLiteral("  Robin Gareus\n"));
    ASSERT_TRUE(blankVendor && vendor);
    const struct {
        KSAUDescriptorPtr descriptor;
        int mode;
        QString identifier;
        std::optional<QString> hint;
    } rows[] = {
        {blankVendor, 1, QStringLiteral("__vendor_unknown__"), std::nullopt},
        {vendor, 1, QStringLiteral("__vendor__Robin Gareus"), QStringLiteral("Robin Gareus")},
        {nullptr, 1, QStringLiteral("__vendor_unknown__"), std::nullopt},
        {vendor, 0, QStringLiteral("aufx.Cl02.cl02"), QStringLiteral("aufx.Cl02.cl02")},
        {nullptr, 0, QStringLiteral("__shared__"), std::nullopt},
        {vendor, 2, QStringLiteral("__architecture__"), std::nullopt},
        {nullptr, 2, QStringLiteral("__architecture__"), std::nullopt},
        {vendor, 9, QStringLiteral("__shared__"), std::nullopt},
    };
    for (const auto &row : rows) {
        const auto mode = static_cast<KSAUHostGroupingMode>(row.mode);
        const QString identifier = ZedarezeClient::groupIdentifier(row.descriptor, mode);
        EXPECT_EQ(identifier, row.identifier) << row.mode;
        EXPECT_EQ(ZedarezeClient::descriptorHint({identifier, mode, KSAUHostArchitecture::currentProcess}), row.hint)
            << identifier.toStdString();
    }
    // A vendor group written by someone else: the identifier itself is the hint.
    EXPECT_EQ(ZedarezeClient::descriptorHint({QStringLiteral("Maker"), KSAUHostGroupingMode::vendor, KSAUHostArchitecture::x86_64}),
              QStringLiteral("Maker"));
}

TEST(HostServiceLabelTest, LabelPartsOutsideTheSafeSetBecomeDashes)
{
    const struct {
        const char *group;
        const char *written;
    } rows[] = {
        {"My Unit/Two", "My-Unit-Two"},
        {"__vendor__Robin Gareus", "--vendor--Robin-Gareus"},
        {"aufx.Swi1.swi1", "aufx.Swi1.swi1"},
        {"a:b", "a-b"},
        {"Zürich-日本", "Zürich-日本"},
        {"tab\tand\nline", "tab-and-line"},
        {"", ""},
    };
    for (const auto &row : rows) {
        const HostServiceKey key{QString::fromUtf8(row.group), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64};
        EXPECT_EQ(ZedarezeClient::hostServiceLabel(kClientIdentifier, key),
                  kClientIdentifier + QStringLiteral(":ZedarezeHostLauncher:x86_64:uid:") + QString::fromUtf8(row.written))
            << row.group;
    }
    // An emoji outside the basic plane is one character: one dash.
    EXPECT_EQ(ZedarezeClient::sanitizedLabelComponent(QString::fromUtf8("a\xF0\x9F\x8E\xB5" "b")), QStringLiteral("a-b"));
}

TEST(HostServiceLabelTest, LabelsReadBackIntoKeys)
{
    for (const auto mode : {KSAUHostGroupingMode::uid, KSAUHostGroupingMode::vendor, KSAUHostGroupingMode::architecture}) {
        const HostServiceKey key{QStringLiteral("aufx.Swi1.swi1"), mode, KSAUHostArchitecture::x86_64};
        const QString label = ZedarezeClient::hostServiceLabel(kClientIdentifier, key);
        EXPECT_EQ(ZedarezeClient::hostServiceKey(label), key) << label.toStdString();
        EXPECT_EQ(ZedarezeClient::clientBundleIdentifier(label), kClientIdentifier);
    }
    // "arm64" names the architecture of this process.
    EXPECT_EQ(ZedarezeClient::hostServiceKey(QStringLiteral("c:ZedarezeHostLauncher:arm64:vendor:__vendor__X")),
              (HostServiceKey{QStringLiteral("__vendor__X"), KSAUHostGroupingMode::vendor, KSAUHostArchitecture::currentProcess}));
    // The group is taken as written, empty included.
    EXPECT_EQ(ZedarezeClient::hostServiceKey(QStringLiteral(":ZedarezeHostLauncher:x86_64:uid:"))->groupIdentifier, QString());
}

TEST(HostServiceLabelTest, MalformedLabelsAreRefused)
{
    for (const char *label : {"c:ZedarezeHostLauncher:x86_64:uid", "c:ZedarezeHostLauncher:x86_64:uid:g:h",
                              "c:ZedarezeHost:x86_64:uid:g", "c:ZedarezeHostLauncher:X86_64:uid:g",
                              "c:ZedarezeHostLauncher:ppc:uid:g", "c:ZedarezeHostLauncher:x86_64:unknown:g",
                              "c:ZedarezeHostLauncher:x86_64:UID:g", "", "c"})
        EXPECT_FALSE(ZedarezeClient::hostServiceKey(QString::fromLatin1(label))) << label;

    const struct {
        const char *label;
        std::optional<QString> client;
    } rows[] = {
        {"c:ZedarezeHostLauncher", QStringLiteral("c")},
        {"c:ZedarezeHostLauncher:anything:at:all:here", QStringLiteral("c")},
        {":ZedarezeHostLauncher:x", QString()},
        {"c:Other:x86_64:uid:g", std::nullopt},
        {"c", std::nullopt},
        {"ZedarezeHostLauncher:c", std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ZedarezeClient::clientBundleIdentifier(QString::fromLatin1(row.label)), row.client) << row.label;
}

TEST(HostServiceLabelTest, WithoutADaemonEveryUnitOfAnArchitectureSharesOneKey)
{
    const KSAUDescriptorPtr first = unit(QStringLiteral("aufx.Cl03.cl03"), QStringLiteral("First"));
    const KSAUDescriptorPtr second = unit(QStringLiteral("aufx.Cl04.cl04"), QStringLiteral("Second"));
    ASSERT_TRUE(first && second);
    BundleFolder folder;
    TestEnvironment plain;
    const auto alone = ZedarezeClient::initWithBundle(folder.bundle(), plain.environment(false));
    TestEnvironment daemon;
    const auto withDaemon = ZedarezeClient::initWithBundle(folder.bundle(), daemon.environment(true));
    ASSERT_FALSE(alone->audioDaemonPathAvailable());
    ASSERT_TRUE(withDaemon->audioDaemonPathAvailable());

    for (const auto mode : {KSAUHostGroupingMode::uid, KSAUHostGroupingMode::vendor}) {
        alone->setHostGroupingMode(mode);
        withDaemon->setHostGroupingMode(mode);
        EXPECT_EQ(alone->hostServiceKey(first), alone->hostServiceKey(second));
        EXPECT_EQ(alone->hostServiceKey(first), alone->hostServiceKey(KSAUDescriptorPtr()));
        EXPECT_EQ(alone->hostServiceKey(first).groupingMode, mode);
        EXPECT_NE(withDaemon->hostServiceKey(first), withDaemon->hostServiceKey(second));
    }
    withDaemon->setHostGroupingMode(KSAUHostGroupingMode::vendor);
    EXPECT_EQ(withDaemon->hostServiceKey(first).groupIdentifier, QStringLiteral("__vendor__First"));
    // A unit this process can run goes to a service of this process's architecture.
    EXPECT_EQ(alone->hostServiceKey(first).hostArchitecture,
              KSAUHostArchitecture::initWithSupportedOnCurrentArchitecture(first->isSupportedOnCurrentArchitecture()));
}

TEST(HostServiceLabelTest, TheAudioDaemonIsKnownByItsIdentifierOrName)
{
    const struct {
        std::optional<QString> identifier;
        const char *name;
        bool inside;
    } rows[] = {
        {QStringLiteral("com.example.VexAudioD"), "worker", true},
        {std::nullopt, "vexaudiod", true},
        {QStringLiteral("com.rizudoza.Zizarid"), "zizarid", false},
        {std::nullopt, "", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(ZedarezeClient::processIsAudioDaemon(row.identifier, QString::fromLatin1(row.name)), row.inside) << row.name;
}
