#pragma once
/// Handling of secret bytes: wiping them where the compiler cannot drop the writes, and comparing
/// them in time that does not depend on where they differ.

#include <cstddef>

class QByteArray;

/// Overwrites `length` bytes with zeros; the writes survive optimisation.
void secureWipe(void *bytes, size_t length);
/// Wipes the array's bytes (when it owns them alone) and empties it.
void secureWipe(QByteArray &bytes);
/// True when the two ranges hold the same bytes; the time taken depends on the length only.
bool constantTimeEqual(const void *a, const void *b, size_t length);
