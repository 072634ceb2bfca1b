#pragma once
/// Running the scanner program and reading what it printed: a keyed archive of component entries,
/// decoded with only arrays, dictionaries, strings and numbers allowed, then normalised.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <optional>

namespace KSAUScannerReader {

/// Runs the scanner (with "--kill-registrar" when asked), waits at most `timeoutSeconds` for it
/// and answers its normalised entries; none when it is missing, cannot start, is killed for taking
/// too long or because `cancelled` became true, or prints something that is not an array. Every
/// failure is logged.
std::optional<QVariantList> scanComponentInfo(const QString &scannerPath, double timeoutSeconds, bool killRegistrar,
                                              const std::atomic<bool> &cancelled);

/// The archive's root array; none, with `*error` set, for anything else.
std::optional<QVariantList> decodeScannerOutput(const QByteArray &archive, Error *error);

/// Each element as a dictionary with a non-empty "uid" and, when present and non-empty, "vendor"
/// and "name", and "isV3" as a boolean; a non-empty string counts as a uid alone. Anything else is
/// dropped.
QVariantList normalizedScannedComponentInfo(const QVariantList &entries);

} // namespace KSAUScannerReader
