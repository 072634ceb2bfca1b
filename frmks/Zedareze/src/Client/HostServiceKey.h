#pragma once
/// Which host service runs a unit: the group it belongs to, how that group was chosen and the
/// architecture the service runs as. Also the names of the grouping modes as labels carry them.

#include "Shared/KSAUHostArchitecture.h"
#include "Shared/KSAUHostLaunchContext.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

/// "uid", "vendor", "architecture"; "unknown" for any other value.
QString KSAUHostGroupingModeName(KSAUHostGroupingMode mode);
/// The mode a name stands for; none for any text but the three names.
std::optional<KSAUHostGroupingMode> KSAUHostGroupingModeFromName(const QString &name);

struct HostServiceKey
{
    QString groupIdentifier;
    KSAUHostGroupingMode groupingMode = KSAUHostGroupingMode::uid;
    KSAUHostArchitecture hostArchitecture = KSAUHostArchitecture::currentProcess;

    bool operator==(const HostServiceKey &other) const = default;

    /// The printed form used in logs.
    QString description() const;
};

size_t qHash(const HostServiceKey &key, size_t seed = 0);
