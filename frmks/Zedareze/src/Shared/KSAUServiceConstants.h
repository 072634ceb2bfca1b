#pragma once
/// The fixed names under which host services are found, started and configured, shared by the
/// client and the host services that link this framework.

#include <QString>
#include <QUuid>

#include <optional>

struct KSAUServiceConstants
{
    static inline const QString hostServiceLabelComponent = QStringLiteral("ZedarezeHostLauncher");
    static inline const QString hostXPCServiceDirectoryName = QStringLiteral("ZedarezeHost.xpc");
    static inline const QString hostLauncherNativeXPCServiceDirectoryName = QStringLiteral("ZedarezeHostLauncher.xpc");
    static inline const QString hostLauncherCompatXPCServiceDirectoryName = QStringLiteral("ZedarezeHostLauncher.x86.xpc");
    static inline const QString hostExecutableName = QStringLiteral("ZedarezeHost");
    static inline const QString hostLauncherExecutableName = QStringLiteral("ZedarezeHostLauncher");
    static inline const QString envSignatureUUID = QStringLiteral("KS-UUID");
    static inline const QString envHostArch = QStringLiteral("KSAU_HOST_ARCH");
    static inline const QString envHostTargetExecutable = QStringLiteral("KSAU_HOST_TARGET_EXECUTABLE");
    static inline const QString envLauncherServiceName = QStringLiteral("KSAU_LAUNCHER_SERVICE_NAME");
    static inline const QString argHostLaunchContext = QStringLiteral("--ksau-host-launch-context");
    static inline const QString archX86_64 = QStringLiteral("x86_64");
    static inline const QString archARM = QStringLiteral("arm64");
};

/// The sample-port name of a registration's visualizer tap: a fixed prefix and the uuid in its
/// upper-case text form without braces.
QString KSAUVisualizerTapPortName(const QUuid &uuid);
/// The same for an instance identifier in text; one that is not a UUID is used as it stands.
QString KSAUVisualizerTapPortName(const QString &uuid);

/// The identifier host services are launched for.
class KSAUBundle
{
public:
    /// Until set, the running application's identifier (its desktop-file name), absent when it has
    /// none. Safe from any thread.
    static std::optional<QString> launchBundleIdentifier();
    static void setLaunchBundleIdentifier(std::optional<QString> identifier);
};
