#pragma once
/// Bundles as the host client sees them. A bundle is a folder with an identity: the application's
/// private folder (where our shared libraries lie: build/lib in the build tree,
/// <prefix>/<libdir>/zizarid installed) is the application's bundle and also its private
/// frameworks folder. The framework's own folder "Zedareze" beside the libraries holds
/// "XPCServices", and each service folder there ("ZedarezeHost.xpc", ...) holds its executable
/// directly. The application's facts (identifier, names) come from its application object.

#include <QString>
#include <QVariantMap>

#include <optional>

/// The framework's folder beside the libraries, which holds the service folders.
inline const QString KSAUFrameworkFolderName = QStringLiteral("Zedareze");
inline const QString KSAUXPCServicesFolderName = QStringLiteral("XPCServices");

struct KSAUClientBundle
{
    QString bundlePath;
    std::optional<QString> bundleIdentifier;
    /// "CFBundleDisplayName", "CFBundleName", "CFBundleExecutable" where known.
    QVariantMap infoDictionary;
    std::optional<QString> privateFrameworksPath;

    bool operator==(const KSAUClientBundle &other) const = default;

    /// The running application's bundle: the folder this framework was loaded from, with the
    /// application object's identifier (its desktop-file name) and names.
    static KSAUClientBundle mainBundle();
    /// The bundle at a folder: the main bundle when it is that folder, else a bundle that knows
    /// only its path. None when the path is not a folder.
    static std::optional<KSAUClientBundle> bundleWithPath(const QString &path);

    /// A service folder's executable: the folder holds it directly.
    static QString serviceExecutablePath(const QString &serviceFolder, const QString &executableName);
    /// <root>/Zedareze/XPCServices/<serviceFolderName>/<executableName>.
    static QString frameworkServiceExecutablePath(const QString &root, const QString &serviceFolderName,
                                                  const QString &executableName);
};
