// Property-list documents from files and the network, in either form: reading never crashes or
// hangs, and what reads writes back in both forms and reads again to the same document.

#include "FuzzSupport.h"

#include "foundation/PropertyListSerialization.h"

namespace {

/// Writing what was read and reading it again must give the same bytes on the next write: a
/// difference means a value changed on the way through (comparing bytes, not values, lets NaN
/// pass).
void checkRoundTrip(const QVariant &value, PropertyListFormat format)
{
    Error error;
    const QByteArray written = PropertyListSerialization::dataWithPropertyList(value, format, &error);
    if (written.isEmpty()) {
        // Only XML may refuse a value that was read: its strings and dates hold less.
        FUZZ_CHECK(format == PropertyListFormat::XML);
        return;
    }
    PropertyListFormat readFormat;
    const QVariant reread = PropertyListSerialization::propertyListWithData(written, &readFormat, &error);
    FUZZ_CHECK(reread.isValid());
    FUZZ_CHECK(readFormat == format);
    FUZZ_CHECK(PropertyListSerialization::dataWithPropertyList(reread, format) == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    PropertyListFormat format;
    const QVariant value = PropertyListSerialization::propertyListWithData(document, &format, &error);
    if (!value.isValid()) {
        FUZZ_CHECK(error.domain() == QLatin1String("NSCocoaErrorDomain"));
        return 0;
    }
    FUZZ_CHECK(PropertyListSerialization::propertyListIsValidForFormat(value, PropertyListFormat::Binary));
    checkRoundTrip(value, PropertyListFormat::Binary);
    checkRoundTrip(value, PropertyListFormat::XML);
    return 0;
}
