/*
 * Answers where applications and data folders are, using the desktop-entry and XDG helpers, along
 * with some fixed values. Both support folders end in the same application name, so shipped and
 * user data differ only in their base folder.
 */
#include "virirez/FNSystem.h"

#include "virirez/FNDesktopEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace {

QString applicationFolderName()
{
    QString name = QCoreApplication::applicationName();
    // An empty name would make the support paths point at the shared data folder itself.
    if (name.isEmpty())
        name = QString::fromLocal8Bit(program_invocation_short_name);
    return name;
}

} // namespace

QString FNBundleIDForiTunes()
{
    return QStringLiteral("org.gnome.Rhythmbox3");
}

QString FNBundleIDForMusic()
{
    return QStringLiteral("org.gnome.Music");
}

QUrl FNURLForApplicationOnBootVolume(const QString &bundleID)
{
    const std::optional<FNDesktopEntry> entry = FNDesktopEntryForID(bundleID);
    if (!entry)
        return {};
    return QUrl::fromLocalFile(entry->path);
}

QString FNAbsolutePathOfProductApplicationSupportFolder()
{
    const QString name = applicationFolderName();
    QStringList dirs = FNXDGDataDirs();
    dirs.removeFirst(); // the user's own data home is the other folder
    // With /usr/local/share and /usr/share left and only the second holding the folder, the second
    // is answered; with neither, the path under /usr/local/share is.
    for (const QString &dir : dirs) {
        const QString candidate = dir + QLatin1Char('/') + name;
        if (FNDirectoryExistsAtPath(candidate))
            return candidate;
    }
    return dirs.isEmpty() ? QString() : dirs.first() + QLatin1Char('/') + name;
}

QString FNAbsolutePathOfUserApplicationSupportFolder()
{
    const QString path = FNXDGDataHome() + QLatin1Char('/') + applicationFolderName();
    // Permissions are set only on a folder made here; an existing one keeps its own. The path is
    // answered even if making it failed.
    if (!FNDirectoryExistsAtPath(path) && QDir().mkpath(path))
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

bool FNDirectoryExistsAtPath(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool FNNonDirectoryExistsAtPath(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link does not count as existing, so it gives false here too.
    return !path.isEmpty() && info.exists() && !info.isDir();
}

bool FNOperatingSystemSupports1016()
{
    return true;
}

QString FNPreferencesOrSettingsName()
{
    // As the desktops here name such windows, and as the applications' menus do ("Settings…").
    return QStringLiteral("Settings");
}
