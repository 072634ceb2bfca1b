// The fixed names, the host architecture and the interleaving shared by client and host services.

#include "Shared/KSAUHostArchitecture.h"
#include "Shared/KSAUInterleave.h"
#include "Shared/KSAUServiceConstants.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>

#include <vector>

// Pins literals and pure conversions that two processes have to agree on, so that a change to one
// of them fails here first. The constants and the tap port name are compared with fixed text. The
// architecture test turns environment strings and labels into values and values back into strings,
// and the interleaving test feeds the output of one direction into the other. The launch bundle
// identifier is process-wide state, which its test sets and then clears.
TEST(ServiceConstants, ValuesAsTheHostServicesExpectThem)
{
    EXPECT_EQ(KSAUServiceConstants::hostServiceLabelComponent, "ZedarezeHostLauncher");
    EXPECT_EQ(KSAUServiceConstants::hostXPCServiceDirectoryName, "ZedarezeHost.xpc");
    EXPECT_EQ(KSAUServiceConstants::hostLauncherNativeXPCServiceDirectoryName, "ZedarezeHostLauncher.xpc");
    EXPECT_EQ(KSAUServiceConstants::hostLauncherCompatXPCServiceDirectoryName, "ZedarezeHostLauncher.x86.xpc");
    EXPECT_EQ(KSAUServiceConstants::hostExecutableName, "ZedarezeHost");
    EXPECT_EQ(KSAUServiceConstants::hostLauncherExecutableName, "ZedarezeHostLauncher");
    EXPECT_EQ(KSAUServiceConstants::envSignatureUUID, "KS-UUID");
    EXPECT_EQ(KSAUServiceConstants::envHostArch, "KSAU_HOST_ARCH");
    EXPECT_EQ(KSAUServiceConstants::envHostTargetExecutable, "KSAU_HOST_TARGET_EXECUTABLE");
    EXPECT_EQ(KSAUServiceConstants::envLauncherServiceName, "KSAU_LAUNCHER_SERVICE_NAME");
    EXPECT_EQ(KSAUServiceConstants::argHostLaunchContext, "--ksau-host-launch-context");
    EXPECT_EQ(KSAUServiceConstants::archX86_64, "x86_64");
    EXPECT_EQ(KSAUServiceConstants::archARM, "arm64");
}

TEST(ServiceConstants, VisualizerTapPortNameCarriesTheUuid)
{
    // The UUID is given in lower case with braces, while the expected name has it in upper case
    // without them. QUuid::toString() gives the lower-case braced form, so the port name needs its
    // own formatting.
    const QUuid uuid(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"));
    EXPECT_EQ(KSAUVisualizerTapPortName(uuid),
              "com.rizudoza.Zedareze.audioUnitVisualizerTap.E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(ServiceConstants, LaunchBundleIdentifierCanBeSet)
{
    KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("com.rizudoza.Zizarid"));
    EXPECT_EQ(KSAUBundle::launchBundleIdentifier(), QStringLiteral("com.rizudoza.Zizarid"));
    // Clearing checks that the getter can report "not set" again, and keeps the identifier from
    // reaching later tests in the same process.
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
    EXPECT_EQ(KSAUBundle::launchBundleIdentifier(), std::nullopt);
}

TEST(HostArchitecture, FromEnvironmentLabelAndSupport)
{
    using A = KSAUHostArchitecture;
    // A missing variable (nullopt) and an empty one are separate rows, and both give the fallback.
    // In the first three rows the fallback differs from the expected value, so a parser that
    // ignored the text would fail. ARM64 gives currentProcess whatever the build's own
    // architecture is.
    struct Case { std::optional<QString> value; A fallback; A expected; };
    const std::vector<Case> cases = {
        {QStringLiteral("x86_64"), A::currentProcess, A::x86_64},
        {QStringLiteral("X86_64"), A::currentProcess, A::x86_64},
        {QStringLiteral("ARM64"), A::x86_64, A::currentProcess},
        {QStringLiteral("i386"), A::x86_64, A::x86_64},
        {QStringLiteral("ppc"), A::currentProcess, A::currentProcess},
        {QStringLiteral(""), A::x86_64, A::x86_64},
        {std::nullopt, A::x86_64, A::x86_64},
    };
    for (const Case &c : cases)
        EXPECT_EQ(A::initWithEnvironmentValue(c.value, c.fallback), c.expected) << qPrintable(c.value.value_or("(none)"));

    // Labels are parsed more strictly than environment values: there is no fallback, and X86_64,
    // accepted above, gives nullopt here.
    EXPECT_EQ(A::initWithLabelComponent(QStringLiteral("arm64")), A(A::currentProcess));
    EXPECT_EQ(A::initWithLabelComponent(QStringLiteral("x86_64")), A(A::x86_64));
    EXPECT_EQ(A::initWithLabelComponent(QStringLiteral("X86_64")), std::nullopt);
    EXPECT_EQ(A::initWithSupportedOnCurrentArchitecture(true), A::currentProcess);
    EXPECT_EQ(A::initWithSupportedOnCurrentArchitecture(false), A::x86_64);

    EXPECT_EQ(A(A::x86_64).labelComponent(), "x86_64");
    EXPECT_EQ(A(A::x86_64).environmentValue(), "x86_64");
    EXPECT_EQ(A(A::x86_64).cacheComponent(), "x86_64");
    // The cache component keeps currentProcess as a word of its own, while the label resolves it
    // to the build's architecture, hence the #if below. On an x86_64 build both values share the
    // label x86_64 but not the cache component.
    EXPECT_EQ(A(A::currentProcess).cacheComponent(), "current-process");
#if defined(__x86_64__)
    EXPECT_EQ(A(A::currentProcess).labelComponent(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(A(A::currentProcess).labelComponent(), "arm64");
#endif
    // x86_64 is inserted twice and must count once, which needs the type's equality and hash to
    // agree.
    const QSet<A> set{A::x86_64, A::currentProcess, A::x86_64};
    EXPECT_EQ(set.size(), 2);
}

TEST(Interleave, TwoChannelsOfThreeFramesAndBack)
{
    const float a[] = {1, 2, 3}, b[] = {10, 20, 30};
    const float *channels[] = {a, b};
    float interleaved[6] = {};
    KSAUInterleaveBuffer(channels, 2, 3, interleaved);
    // Channel c of frame f lands at index f * 2 + c: b[1], which is 20, goes to 1 * 2 + 1 = 3.
    EXPECT_EQ(std::vector<float>(interleaved, interleaved + 6), (std::vector<float>{1, 10, 2, 20, 3, 30}));

    float outA[3] = {}, outB[3] = {};
    float *outs[] = {outA, outB};
    KSAUDeinterleaveBuffer(interleaved, 2, 3, outs);
    EXPECT_EQ(std::vector<float>(outA, outA + 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(outB, outB + 3), (std::vector<float>{10, 20, 30}));

    // Unsigned counts, and special values pass through unchanged (negative zero keeps its sign).
    const float c[] = {-0.0f, INFINITY}, d[] = {std::nanf(""), 1e-40f};
    const float *more[] = {c, d};
    float mixed[4] = {};
    KSAUInterleaveBufferUnsigned(more, 2, 2, mixed);
    // signbit is needed because -0.0f == 0.0f is true, and isnan because NaN compares unequal even
    // to itself.
    EXPECT_TRUE(std::signbit(mixed[0]));
    EXPECT_TRUE(std::isnan(mixed[1]));
    EXPECT_EQ(mixed[2], INFINITY);
    // 1e-40f is below the smallest normal float (about 1.18e-38), so this fails if the copy
    // flushes denormals to zero.
    EXPECT_EQ(mixed[3], 1e-40f);
    float backC[2] = {}, backD[2] = {};
    float *backs[] = {backC, backD};
    KSAUDeinterleaveBufferUnsigned(mixed, 2, 2, backs);
    EXPECT_TRUE(std::isnan(backD[0]));
    EXPECT_EQ(backD[1], 1e-40f);

    // Counts of zero or below touch nothing.
    float untouched[2] = {5, 5};
    // The channel pointers are valid, so only the counts can stop the copy. A count of -1 would
    // turn into a huge one if it were made unsigned before being checked. Index 0 is where the
    // first sample would land.
    KSAUInterleaveBuffer(channels, -1, 3, untouched);
    KSAUInterleaveBuffer(channels, 2, 0, untouched);
    EXPECT_EQ(untouched[0], 5);
}
