// The application's bundle and the folders of the framework's services.

#include "Client/KSAUClientBundle.h"

#include "Shared/KSAUServiceConstants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include <dlfcn.h>

namespace {

// Describes the running application as a bundle and builds the paths of service executables.
// libraryFolder() asks the dynamic linker which file holds its own code, so the bundle follows the
// library and not the executable; the application's folder is the fallback. mainBundle() gathers
// its facts anew on each call, so names set later on the application object show up in the next
// one.
QString libraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&libraryFolder), &info) == 0 || !info.dli_fname)
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath();
}

void insertIfPresent(QVariantMap &info, const QString &key, const QString &value)
{
    // Left out when empty, so a key that is present has a text.
    if (!value.isEmpty())
        info.insert(key, value);
}

} // namespace

KSAUClientBundle KSAUClientBundle::mainBundle()
{
    KSAUClientBundle bundle;
    bundle.bundlePath = libraryFolder();
    bundle.privateFrameworksPath = bundle.bundlePath;
    bundle.bundleIdentifier = KSAUBundle::launchBundleIdentifier();
    // The display name belongs to QGuiApplication; a console program, or one without an
    // application object yet, gets no such key.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        insertIfPresent(bundle.infoDictionary, QStringLiteral("CFBundleDisplayName"), QGuiApplication::applicationDisplayName());
    if (QCoreApplication::instance()) {
        insertIfPresent(bundle.infoDictionary, QStringLiteral("CFBundleName"), QCoreApplication::applicationName());
        insertIfPresent(bundle.infoDictionary, QStringLiteral("CFBundleExecutable"),
                        QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    }
    return bundle;
}

std::optional<KSAUClientBundle> KSAUClientBundle::bundleWithPath(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return std::nullopt;
    KSAUClientBundle main = mainBundle();
    // Canonical paths have their symbolic links resolved, so a link to the library folder still
    // finds the main bundle.
    if (QFileInfo(main.bundlePath).canonicalFilePath() == info.canonicalFilePath())
        return main;
    KSAUClientBundle bundle;
    bundle.bundlePath = QDir::cleanPath(info.absoluteFilePath());
    return bundle;
}

QString KSAUClientBundle::serviceExecutablePath(const QString &serviceFolder, const QString &executableName)
{
    return serviceFolder + QLatin1Char('/') + executableName;
}

// Only joins the parts; whether the executable exists is not checked.
QString KSAUClientBundle::frameworkServiceExecutablePath(const QString &root, const QString &serviceFolderName,
                                                         const QString &executableName)
{
    return serviceExecutablePath(root + QLatin1Char('/') + KSAUFrameworkFolderName + QLatin1Char('/')
                                     + KSAUXPCServicesFolderName + QLatin1Char('/') + serviceFolderName,
                                 executableName);
}
