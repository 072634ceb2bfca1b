#pragma once
/// The DMAP/DAAP content codes: each a 4-character code, a type name ("int", "list", "string",
/// "byte", "long", "version", "short", "date") and a dotted name. The table is built into the
/// program and made into its lookup maps once, on first use, from any thread. The sender writes
/// its metadata blocks with these codes and the receiver reads them back.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>

/// The tag of a 4-character code: its big-endian bytes are the characters ("mlit" is 0x6D6C6974).
constexpr uint32_t DAAPTag(const char *code)
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
           | uint32_t(uint8_t(code[3]));
}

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
