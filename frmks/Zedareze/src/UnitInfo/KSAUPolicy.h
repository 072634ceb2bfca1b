#pragma once
/// Per-unit policies: a property list "AudioUnitPolicy.plist" that maps a unit identifier or a
/// vendor name to a policy dictionary. The framework ships one beside its library; the process's
/// own (beside its executable) adds to it and wins on equal keys.

#include <QString>
#include <QVariantMap>

#include <optional>

/// The merged table, read once per process.
const QVariantMap &KSAUPolicyTable();

/// Reads one policy file; an empty table when it is missing or not a dictionary.
QVariantMap KSAUReadPolicyFile(const QString &path);

/// The policy of a unit in `table`: the entry under its uid, else under its vendor; none when
/// there is neither, or when the policy's "maxVersion" is not above the unit's version.
std::optional<QVariantMap> KSAUPolicyForUnit(const QVariantMap &table, const QString &uid, const QString &vendor,
                                             quint32 version);
