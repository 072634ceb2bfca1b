#include "dezovurodarazar/SVSStringAdditions.h"

#include "foundation/Assert.h"

void ks_getPrefix(const QString &string, QString *prefix, QString *suffix, const QString &delimiter)
{
    FN_PARAMETER_ASSERT(prefix != nullptr);
    FN_PARAMETER_ASSERT(suffix != nullptr);
    const qsizetype at = delimiter.isEmpty() ? -1 : string.indexOf(delimiter);
    if (at < 0) {
        *prefix = QString();
        *suffix = QString();
        return;
    }
    *prefix = string.left(at);
    *suffix = string.mid(at + delimiter.size());
}
