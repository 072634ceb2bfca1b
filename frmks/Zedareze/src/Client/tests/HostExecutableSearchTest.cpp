// Finding the launcher and host executables in an application's folder, their signatures and the
// application's name the hosts are told.

#include "ClientTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace zedareze::client_test;

namespace {

// Builds small bundle trees on disk and checks which launcher or host service the client picks
// from them, how it describes an executable by size and times, and which name it gives the hosts.
// The launcher tests go from direct places to the cache and then to the search, with its rules on
// development builds, hidden folders and preferred parents. The two path tails are what each
// lookup must find below a candidate folder, so the tests vary only what comes before them.
const QString kLauncherTail = QStringLiteral("XPCServices/ZedarezeHostLauncher.x86.xpc/ZedarezeHostLauncher");
const QString kHostTail = QStringLiteral("Zedareze/XPCServices/ZedarezeHost.xpc/ZedarezeHost");

// The environment is passed in by reference so that the test owns it and it outlives the client.
std::shared_ptr<ZedarezeClient> plainClient(const BundleFolder &folder, TestEnvironment &environment)
{
    return ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(false));
}

} // namespace

TEST(HostExecutableSearchTest, TheFrameworkFolderIsTriedBeforeAnySearch)
{
    BundleFolder folder;
    // This deeper copy is one that a search could find, so getting the direct launcher below shows
    // that the fixed place was tried first.
    folder.addExecutable(QStringLiteral("a/Zedareze/") + kLauncherTail);
    const QString direct = folder.addLauncher();
    TestEnvironment environment;
    const auto client = plainClient(folder, environment);
    for (const auto architecture : {KSAUHostArchitecture::currentProcess, KSAUHostArchitecture::x86_64})
        EXPECT_EQ(client->hostExecutableURL(folder.bundle(), architecture), direct);

    // Private frameworks come first, then the bundle folder itself (asked of a client that has
    // not cached this bundle's launcher yet).
    KSAUClientBundle split = folder.bundle();
    split.privateFrameworksPath = folder.root() + QStringLiteral("/frameworks");
    const QString inFrameworks = folder.addExecutable(QStringLiteral("/frameworks/Zedareze/") + kLauncherTail);
    EXPECT_EQ(plainClient(folder, environment)->hostExecutableURL(split, KSAUHostArchitecture::x86_64), inFrameworks);
}

TEST(HostExecutableSearchTest, ACachedLauncherThatWasDeletedLeadsToAFreshSearch)
{
    BundleFolder folder;
    const QString direct = folder.addLauncher();
    TestEnvironment environment;
    const auto client = plainClient(folder, environment);
    ASSERT_EQ(client->hostExecutableURL(folder.bundle(), KSAUHostArchitecture::x86_64), direct);
    EXPECT_EQ(ZedarezeClientTestAccess::cachedExecutables(*client), 1);

    // Found again from the cache: a launcher that appears elsewhere does not replace it.
    const QString other = folder.addExecutable(QStringLiteral("b/Zedareze/") + kLauncherTail);
    EXPECT_EQ(client->hostExecutableURL(folder.bundle(), KSAUHostArchitecture::x86_64), direct);

    // Deleting the cached file makes the entry useless, and the next ask searches again and finds
    // the copy under b. With that gone too the answer is empty and the cache count returns to 0,
    // so no stale path stays behind.
    ASSERT_TRUE(QFile::remove(direct));
    EXPECT_EQ(client->hostExecutableURL(folder.bundle(), KSAUHostArchitecture::x86_64), other);
    ASSERT_TRUE(QFile::remove(other));
    EXPECT_EQ(client->hostExecutableURL(folder.bundle(), KSAUHostArchitecture::x86_64), std::nullopt);
    EXPECT_EQ(ZedarezeClientTestAccess::cachedExecutables(*client), 0);
}

TEST(HostExecutableSearchTest, DevelopmentBuildsUseTheirOwnLaunchersOnly)
{
    // Only the first row is refused: an application outside a build tree must not pick up a
    // launcher under DerivedData/Build. The same application accepts one under a folder called
    // just Build, as the last row shows, and an application that itself lies in DerivedData/Build
    // accepts both of its launchers.
    const struct {
        const char *bundle;
        const char *launcherFolder;
        bool found;
    } rows[] = {
        {"app", "DerivedData/Build/Zedareze", false},
        {"DerivedData/Build/app", "x/Zedareze", true},
        {"DerivedData/Build/app", "DerivedData/Zedareze", true},
        {"app", "Build/Zedareze", true},
    };
    for (const auto &row : rows) {
        BundleFolder folder(QString::fromLatin1(row.bundle));
        const QString launcher = folder.addExecutable(QString::fromLatin1(row.launcherFolder) + QLatin1Char('/') + kLauncherTail);
        KSAUClientBundle bundle = folder.bundle();
        // With no private frameworks folder the lookup has to rely on the bundle's own tree.
        bundle.privateFrameworksPath.reset();
        TestEnvironment environment;
        const auto client = plainClient(folder, environment);
        EXPECT_EQ(client->hostExecutableURL(bundle, KSAUHostArchitecture::x86_64),
                  row.found ? std::optional<QString>(launcher) : std::nullopt)
            << row.bundle << " " << row.launcherFolder;
    }
}

TEST(HostExecutableSearchTest, TheSearchPrefersTheFrameworksOwnFolder)
{
    BundleFolder folder;
    KSAUClientBundle bundle = folder.bundle();
    bundle.privateFrameworksPath.reset();
    // Neither copy has a Zedareze folder above it, so they rank equally and the one under a, first
    // both by name and by creation, is expected.
    const QString first = folder.addExecutable(QStringLiteral("a/") + kLauncherTail);
    folder.addExecutable(QStringLiteral("b/") + kLauncherTail);
    TestEnvironment environment;
    const auto client = plainClient(folder, environment);
    EXPECT_EQ(client->hostExecutableURL(bundle, KSAUHostArchitecture::x86_64), first);

    BundleFolder preferring;
    KSAUClientBundle other = preferring.bundle();
    other.privateFrameworksPath.reset();
    preferring.addExecutable(QStringLiteral("a/") + kLauncherTail);
    // This copy comes later than the one under a by name and by creation, yet it must win because
    // its parent folder is Zedareze.
    const QString framework = preferring.addExecutable(QStringLiteral("z/Zedareze/") + kLauncherTail);
    // A folder of the launcher's name without its executable, and a hidden one, do not count.
    QDir().mkpath(preferring.path() + QStringLiteral("/0/Zedareze/XPCServices/ZedarezeHostLauncher.x86.xpc"));
    preferring.addExecutable(QStringLiteral(".hidden/Zedareze/") + kLauncherTail);
    // The client has already answered for another bundle, and the result must still come from the
    // bundle passed in.
    EXPECT_EQ(client->hostExecutableURL(other, KSAUHostArchitecture::x86_64), framework);

    BundleFolder hiddenOnly;
    KSAUClientBundle hidden = hiddenOnly.bundle();
    hidden.privateFrameworksPath.reset();
    // Hidden folders are left out altogether, not just ranked last: with the only launcher below
    // .cache, nothing is found.
    hiddenOnly.addExecutable(QStringLiteral(".cache/Zedareze/") + kLauncherTail);
    EXPECT_EQ(client->hostExecutableURL(hidden, KSAUHostArchitecture::x86_64), std::nullopt);
}

TEST(HostExecutableSearchTest, TheParentBundleHoldsTheHostService)
{
    BundleFolder folder(QStringLiteral("prefix"));
    KSAUClientBundle root = folder.bundle();
    root.privateFrameworksPath.reset();
    // Asked while the tree holds no host service, so there is no parent to report.
    EXPECT_EQ(ZedarezeClient::parentBundle(root), std::nullopt);

    folder.addExecutable(QStringLiteral("lib/zizarid/") + kHostTail);
    const std::optional<KSAUClientBundle> parent = ZedarezeClient::parentBundle(root);
    ASSERT_TRUE(parent);
    // The parent is the folder that holds Zedareze/XPCServices, not the service itself: the host
    // at lib/zizarid/Zedareze/XPCServices/ZedarezeHost.xpc gives lib/zizarid.
    EXPECT_EQ(parent->bundlePath, folder.path() + QStringLiteral("/lib/zizarid"));

    // The client made for a folder that holds the application's folder takes that application.
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(root, environment.environment(false));
    EXPECT_EQ(client->bundle().bundlePath, parent->bundlePath);

    // Found at once in the private frameworks folder.
    KSAUClientBundle direct = folder.bundle();
    direct.privateFrameworksPath = folder.path() + QStringLiteral("/lib/zizarid");
    EXPECT_EQ(ZedarezeClient::parentBundle(direct)->bundlePath, folder.path() + QStringLiteral("/lib/zizarid"));
}

TEST(HostExecutableSearchTest, SignaturesTellSizeAndTimes)
{
    BundleFolder folder;
    const QString path = folder.addExecutable(QStringLiteral("launcher"), "12345");
    // 0x1234 seconds after 2001-01-01.
    const timespec times[2] = {{978307200 + 0x1234, 0}, {978307200 + 0x1234, 500000000}};
    // utimensat takes the access time first and the modification time second. The extra half
    // second on the latter must be dropped, since the signature counts whole seconds.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    const QStringList parts = ZedarezeClient::executableSignature(path).split(QLatin1Char('-'));
    // The groups are the high and low 32 bits of the size, then the creation and modification
    // times in seconds since 2001, each as eight hex digits. The five bytes written above
    // therefore give 00000000 and 00000005.
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts.at(0), QStringLiteral("00000000"));
    EXPECT_EQ(parts.at(1), QStringLiteral("00000005"));
    EXPECT_EQ(parts.at(3), QStringLiteral("00001234"));
    // Creation time: whatever the file system recorded, written the same way (0 when it keeps none).
    struct statx attributes{};
    ASSERT_EQ(statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_BTIME, &attributes), 0);
    // The returned mask tells whether the file system supplied a creation time, so the field is
    // read only when its bit is set.
    const qint64 created = (attributes.stx_mask & STATX_BTIME) ? qint64(attributes.stx_btime.tv_sec) - 978307200 : 0;
    EXPECT_EQ(parts.at(2), QString::asprintf("%08llX", static_cast<unsigned long long>(created)));

    // Past 4 GiB the size fills the high word (a sparse file).
    const QString large = folder.path() + QStringLiteral("/large");
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 0x100000010 bytes is 4 GiB plus 16, which splits into a high word of 1 and a low word of
    // 0x10. Resizing sets the length without writing that much data.
    ASSERT_TRUE(file.resize(0x100000010LL));
    file.close();
    EXPECT_TRUE(ZedarezeClient::executableSignature(large).startsWith(QStringLiteral("00000001-00000010-")));

    // A file that cannot be found yields a signature of the usual shape with all groups zero, so
    // callers get no separate error.
    EXPECT_EQ(ZedarezeClient::executableSignature(folder.path() + QStringLiteral("/missing")),
              QStringLiteral("00000000-00000000-00000000-00000000"));
}

TEST(HostExecutableSearchTest, TheApplicationsNameComesFromTheFirstFactPresent)
{
    // The order is display name, bundle name, executable, identifier and last the folder's name
    // without its extension. From the second row to the fifth, the fact that won in the row before
    // is missing, so the next one in line must take over. The chosen text is trimmed: " Zizarid
    // Pro \n" becomes "Zizarid Pro".
    const struct {
        QVariantMap info;
        std::optional<QString> identifier;
        const char *folder;
        std::optional<QString> name;
    } rows[] = {
        {{{QStringLiteral("CFBundleDisplayName"), QStringLiteral(" Zizarid Pro \n")}, {QStringLiteral("CFBundleName"), QStringLiteral("Z")}},
         QStringLiteral("id"), "App.bundle", QStringLiteral("Zizarid Pro")},
        {{{QStringLiteral("CFBundleName"), QStringLiteral("Zizarid")}, {QStringLiteral("CFBundleExecutable"), QStringLiteral("zizarid")}},
         QStringLiteral("id"), "App.bundle", QStringLiteral("Zizarid")},
        {{{QStringLiteral("CFBundleExecutable"), QStringLiteral("zizarid")}}, QStringLiteral("id"), "App.bundle", QStringLiteral("zizarid")},
        {{}, QStringLiteral("com.rizudoza.Zizarid"), "App.bundle", QStringLiteral("com.rizudoza.Zizarid")},
        {{}, std::nullopt, "App.bundle", QStringLiteral("App")},
        // A name that is present but blank wins, and is passed as none.
        {{{QStringLiteral("CFBundleDisplayName"), QStringLiteral("  \n")}, {QStringLiteral("CFBundleName"), QStringLiteral("Z")}},
         QStringLiteral("id"), "App.bundle", std::nullopt},
    };
    for (const auto &row : rows) {
        KSAUClientBundle bundle;
        // Nothing is created at this path; the fifth row needs only its text, from which
        // App.bundle gives App.
        bundle.bundlePath = QStringLiteral("/opt/") + QString::fromLatin1(row.folder);
        bundle.bundleIdentifier = row.identifier;
        bundle.infoDictionary = row.info;
        EXPECT_EQ(ZedarezeClient::hostAppName(bundle), row.name);
    }
}
