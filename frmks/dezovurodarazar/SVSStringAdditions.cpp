/*
 * Splits text at a delimiter and formats the hardware address, both without keeping state.
 */
#include "dezovurodarazar/SVSStringAdditions.h"

#include "foundation/Assert.h"
#include "virirez/FNNetwork.h"

#include <QByteArray>

#include <cstdint>

void ks_getPrefix(const QString &string, QString *prefix, QString *suffix, const QString &delimiter)
{
    FN_PARAMETER_ASSERT(prefix != nullptr);
    FN_PARAMETER_ASSERT(suffix != nullptr);
    // `indexOf` finds an empty delimiter at 0, which would pass for a match; it counts as absent
    // instead. "a=b=c" split at "=" gives "a" and "b=c".
    const qsizetype at = delimiter.isEmpty() ? -1 : string.indexOf(delimiter);
    if (at < 0) {
        *prefix = QString();
        *suffix = QString();
        return;
    }
    *prefix = string.left(at);
    *suffix = string.mid(at + delimiter.size());
}

QString SVSPrimaryMACAddressText()
{
    uint8_t bytes[6] = {};
    FNPrimaryMACAddressGetBytes(bytes); // none: zeros, still a stable name
    return QByteArray(reinterpret_cast<const char *>(bytes), 6).toHex().toUpper();
}
