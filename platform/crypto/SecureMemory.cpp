#include "crypto/SecureMemory.h"

#include <QByteArray>

#include <sodium.h>

void secureWipe(void *bytes, size_t length)
{
    if (bytes && length)
        sodium_memzero(bytes, length);
}

void secureWipe(QByteArray &bytes)
{
    // data() detaches a shared array, so only this copy is wiped; the other owners keep theirs.
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.clear();
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

bool constantTimeEqual(const void *a, const void *b, size_t length)
{
    return length == 0 || sodium_memcmp(a, b, length) == 0;
}
