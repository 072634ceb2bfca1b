// Host service keys and the names of the grouping modes.

#include "Client/HostServiceKey.h"

// Converts grouping modes to and from their names, and gives host service keys a printed form and
// a hash. A new mode needs a line in both conversions, or its name will not read back.
QString KSAUHostGroupingModeName(KSAUHostGroupingMode mode)
{
    switch (mode) {
    case KSAUHostGroupingMode::uid:
        return QStringLiteral("uid");
    case KSAUHostGroupingMode::vendor:
        return QStringLiteral("vendor");
    case KSAUHostGroupingMode::architecture:
        return QStringLiteral("architecture");
    }
    return QStringLiteral("unknown");
}

std::optional<KSAUHostGroupingMode> KSAUHostGroupingModeFromName(const QString &name)
{
    // The comparison is case-sensitive, so "UID" gives none, as does the fallback name "unknown".
    if (name == QLatin1String("uid"))
        return KSAUHostGroupingMode::uid;
    if (name == QLatin1String("vendor"))
        return KSAUHostGroupingMode::vendor;
    if (name == QLatin1String("architecture"))
        return KSAUHostGroupingMode::architecture;
    return std::nullopt;
}

QString HostServiceKey::description() const
{
    return QStringLiteral("HostServiceKey(groupIdentifier: \"%1\", groupingMode: %2, hostArchitecture: %3)")
        .arg(groupIdentifier, KSAUHostGroupingModeName(groupingMode), hostArchitecture.cacheComponent());
}

size_t qHash(const HostServiceKey &key, size_t seed)
{
    // Covers the same three fields as the defaulted equality, so equal keys hash alike.
    return qHashMulti(seed, key.groupIdentifier, int(key.groupingMode), key.hostArchitecture);
}
