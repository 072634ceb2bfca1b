// Finding the launcher and host executables in a bundle, and what the client tells about them.

#include "Client/ZedarezeClient.h"

#include "Shared/KSAUServiceConstants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Finds service executables inside an application bundle on disk and derives a few facts about
// bundles and files. Both lookups try the fixed framework locations first and walk the folder tree
// only when those give nothing. The launcher lookup also remembers its result in a cache under the
// client's lock, while the host lookup cuts the found path back to the application that contains
// it. The signature, the name and the debugger switch are independent helpers.
const QString kDerivedData = QStringLiteral("DerivedData");
// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the reference date of signatures.
constexpr double kReferenceDateOffset = 978307200.0;

// The slashes on both sides make this match a whole folder name, not one that merely begins or
// ends with it.
QString preferredFolder()
{
    return QLatin1Char('/') + KSAUFrameworkFolderName + QLatin1Char('/');
}

// False for a missing path and for a folder; a symbolic link counts if it leads to a file.
bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

// Depth first in name order, hidden entries and symbolic links to folders skipped; stops when
// `visit` answers true.
bool walkFolders(const QString &folder, const std::function<bool(const QFileInfo &)> &visit)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // A folder is visited before its own subfolders, and a true answer passes up through every
        // level of the recursion, so nothing more is visited.
        if (visit(entry) || walkFolders(entry.filePath(), visit))
            return true;
    }
    return false;
}

// A service executable somewhere in the bundle: in a folder named `folderName`, existing; one
// inside a development build ("DerivedData") counts only for a bundle that is itself inside one.
// The first inside the framework's own folder wins at once, else the first found.
std::optional<QString> searchServiceExecutable(const QString &bundlePath, const QString &folderName,
                                               const QString &executableName)
{
    // Every path below a bundle inside a development build contains this word too, so the filter
    // on candidates has to be off for such a bundle.
    const bool bundleInDerivedData = bundlePath.contains(kDerivedData);
    std::optional<QString> first;
    std::optional<QString> preferred;
    walkFolders(bundlePath, [&](const QFileInfo &entry) {
        // False only means that the walk goes on, which includes the subfolders of this entry.
        if (entry.fileName() != folderName)
            return false;
        const QString candidate = KSAUClientBundle::serviceExecutablePath(entry.filePath(), executableName);
        if (!isFile(candidate) || (!bundleInDerivedData && candidate.contains(kDerivedData)))
            return false;
        if (candidate.contains(preferredFolder())) {
            preferred = candidate;
            return true;
        }
        if (!first)
            first = candidate;
        return false;
    });
    return preferred ? preferred : first;
}

// The folder that holds the framework's folder on the executable's path: the application's.
std::optional<QString> applicationFolderOf(const QString &executablePath)
{
    const QStringList components = executablePath.split(QLatin1Char('/'));
    // Compares the component after i, so that the part up to i is the result: in /opt/App/F/x,
    // with F as the framework's folder, the match comes at i = 2 and gives /opt/App. The match
    // nearest the root wins.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        if (components.at(i + 1) == KSAUFrameworkFolderName) {
            const QString folder = components.mid(0, i + 1).join(QLatin1Char('/'));
            // A framework folder directly under the root leaves only the empty first component,
            // which joins to an empty string and means the root itself.
            return folder.isEmpty() ? QStringLiteral("/") : folder;
        }
    }
    return std::nullopt;
}

} // namespace

// Gives the application that carries the host executable, which may lie deeper than the given
// bundle when the walk found it in a nested one. There is no result without an executable or
// without the framework's folder on its path.
std::optional<KSAUClientBundle> ZedarezeClient::parentBundle(const KSAUClientBundle &bundle)
{
    std::optional<QString> executable;
    if (bundle.privateFrameworksPath) {
        const QString direct = KSAUClientBundle::frameworkServiceExecutablePath(
            *bundle.privateFrameworksPath, KSAUServiceConstants::hostXPCServiceDirectoryName,
            KSAUServiceConstants::hostExecutableName);
        if (isFile(direct))
            executable = direct;
    }
    if (!executable)
        executable = searchServiceExecutable(bundle.bundlePath, KSAUServiceConstants::hostXPCServiceDirectoryName,
                                             KSAUServiceConstants::hostExecutableName);
    if (!executable)
        return std::nullopt;
    const std::optional<QString> folder = applicationFolderOf(*executable);
    if (!folder)
        return std::nullopt;
    return KSAUClientBundle::bundleWithPath(*folder);
}

std::optional<QString> ZedarezeClient::hostExecutableURL(const KSAUClientBundle &bundle, KSAUHostArchitecture architecture)
{
    // The canonical path gives one cache entry to a bundle reached through different links. It is
    // empty for a path that does not exist, and the cleaned path then serves instead.
    const QString canonical = QFileInfo(bundle.bundlePath).canonicalFilePath();
    const QString cacheKey = (canonical.isEmpty() ? QDir::cleanPath(bundle.bundlePath) : canonical) + QLatin1Char('#')
                             + architecture.cacheComponent();
    {
        // The lock is released before the disk search, so a long walk does not hold up its other
        // users. Two threads may therefore search for the same key at once, and the later one
        // writes the entry.
        std::lock_guard guard(lock);
        const auto cached = hostExecutableURLCache.constFind(cacheKey);
        // A remembered path counts only while its file exists; otherwise the search runs again and
        // replaces or removes the entry.
        if (cached != hostExecutableURLCache.cend() && isFile(*cached))
            return *cached;
    }

    // The compatible launcher serves both architectures: the architecture reaches it through the
    // service's environment.
    const QString &folderName = KSAUServiceConstants::hostLauncherCompatXPCServiceDirectoryName;
    const QString &executableName = KSAUServiceConstants::hostLauncherExecutableName;
    std::optional<QString> found;
    QStringList roots;
    // The private frameworks folder comes before the bundle folder, and the first hit ends the
    // loop.
    if (bundle.privateFrameworksPath)
        roots.append(*bundle.privateFrameworksPath);
    roots.append(bundle.bundlePath);
    for (const QString &root : std::as_const(roots)) {
        const QString candidate = KSAUClientBundle::frameworkServiceExecutablePath(root, folderName, executableName);
        if (isFile(candidate)) {
            found = candidate;
            break;
        }
    }
    if (!found)
        found = searchServiceExecutable(bundle.bundlePath, folderName, executableName);

    std::lock_guard guard(lock);
    if (!found) {
        hostExecutableURLCache.remove(cacheKey);
        return std::nullopt;
    }
    hostExecutableURLCache.insert(cacheKey, *found);
    return found;
}

// Describes a file by four hexadecimal fields: the upper and lower halves of its size, its
// creation time and its modification time. A 5000-byte file starts with 00000000-00001388. If the
// attributes cannot be read, all fields are zero. A path that is itself a symbolic link yields the
// attributes of the link, not of its target.
QString ZedarezeClient::executableSignature(const QString &path)
{
    struct statx attributes{};
    if (statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW,
              STATX_SIZE | STATX_MTIME | STATX_BTIME, &attributes) != 0)
        return QStringLiteral("00000000-00000000-00000000-00000000");
    const auto seconds = [&attributes](const statx_timestamp &time, unsigned int field) -> qint64 {
        // A file system may not supply the creation time; a field missing from the returned mask
        // counts as 0 instead of being read.
        if (!(attributes.stx_mask & field))
            return 0;
        // Shifts to the 2001 reference date and drops the fraction: Unix time 978307260.9 becomes
        // 60, printed as 0000003C.
        return qint64(double(time.tv_sec) + double(time.tv_nsec) / 1e9 - kReferenceDateOffset);
    };
    const quint64 size = attributes.stx_size;
    return QString::asprintf("%08lX-%08lX-%08lX-%08lX", static_cast<unsigned long>(size >> 32),
                             static_cast<unsigned long>(size & 0xFFFFFFFFu),
                             static_cast<unsigned long>(seconds(attributes.stx_btime, STATX_BTIME)),
                             static_cast<unsigned long>(seconds(attributes.stx_mtime, STATX_MTIME)));
}

// Tries three dictionary keys, then the bundle identifier, then the folder's name, and trims the
// outcome. The first key holding a string decides even if that string is blank, in which case
// there is no name.
std::optional<QString> ZedarezeClient::hostAppName(const KSAUClientBundle &bundle)
{
    std::optional<QString> name;
    for (const char *key : {"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"}) {
        const QVariant value = bundle.infoDictionary.value(QString::fromLatin1(key));
        // A value of another type is passed over, so the next key gets its turn.
        if (value.typeId() == QMetaType::QString) {
            name = value.toString();
            break;
        }
    }
    if (!name)
        name = bundle.bundleIdentifier;
    // Drops only the last suffix: a bundle at /opt/My.Tool.app gives My.Tool.
    if (!name)
        name = QFileInfo(bundle.bundlePath).completeBaseName();
    const QString trimmed = name->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Letter case does not matter, so TRUE and Yes count. An unset variable reads as an empty string
// and gives false, as does any other word, such as on.
bool ZedarezeClient::waitForDebuggerAttachRequested()
{
    const QString value = qEnvironmentVariable("KS_WAIT_FOR_DEBUGGER_ATTACH").toLower();
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes");
}
