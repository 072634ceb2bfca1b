#pragma once
/// The DMAP/DAAP content codes: each a 4-character code, a type name ("int", "list", "string",
/// "byte", "long", "version", "short", "date") and a dotted name. The table is built into the
/// program and made into its lookup maps once, on first use, from any thread.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

/// Keys of a `TypesDictionary` entry.
inline const QString DAAPTypeIDKey = QStringLiteral("id");
inline const QString DAAPTypeTypeKey = QStringLiteral("type");

/// Dotted name -> {"id": the code as a number, "type": the type name}. A later row with the same
/// name replaces an earlier one.
const QVariantMap &TypesDictionary();
/// Every dotted name.
QStringList DAAPTypeList();
/// The type name, or a null string for an unknown name.
QString DAAPDataTypeForName(const QString &name);
/// The code, or 0 for an unknown name.
uint32_t DAAPIDForName(const QString &name);
/// The dotted name, or a null string for an unknown code.
QString DAAPNameForID(uint32_t code);
