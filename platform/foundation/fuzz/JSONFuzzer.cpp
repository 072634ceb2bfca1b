// JSON documents: reading never crashes or hangs, and what reads writes back and reads again to
// the same document.

#include "FuzzSupport.h"

#include "foundation/JSONSerialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    const QVariant value = JSONSerialization::JSONObjectWithData(document, &error);
    // An invalid variant is how a failed read shows. Input that isn't JSON is an expected outcome,
    // so only the error's domain is checked before the run ends.
    if (!value.isValid()) {
        FUZZ_CHECK(error.domain() == QLatin1String("NSCocoaErrorDomain"));
        return 0;
    }
    FUZZ_CHECK(JSONSerialization::isValidJSONObject(value));
    for (const auto option : {JSONSerialization::WritingOption::Compact, JSONSerialization::WritingOption::PrettyPrinted}) {
        const QByteArray written = JSONSerialization::dataWithJSONObject(value, option, &error);
        FUZZ_CHECK(!written.isEmpty());
        const QVariant reread = JSONSerialization::JSONObjectWithData(written, &error);
        FUZZ_CHECK(reread.isValid());
        // Compares the second write with the first under the same option, so a value changed in
        // rereading shows as different bytes. The fuzzer's own input isn't compared, because its
        // spacing may differ.
        FUZZ_CHECK(JSONSerialization::dataWithJSONObject(reread, option) == written);
    }
    return 0;
}
