// Service labels as the daemon's table lists them: any text gives a key or none, and a key that
// reads gives a label that reads back to the same key.

#include "FuzzSupport.h"

#include "Client/ZedarezeClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString label = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QString> client = ZedarezeClient::clientBundleIdentifier(label);
    const std::optional<HostServiceKey> key = ZedarezeClient::hostServiceKey(label);
    if (!key)
        return 0;
    FUZZ_CHECK(client.has_value() && label.startsWith(*client + QLatin1Char(':')));
    // The group comes back sanitized; a group that already was reads back unchanged.
    const QString again = ZedarezeClient::hostServiceLabel(*client, *key);
    const std::optional<HostServiceKey> reread = ZedarezeClient::hostServiceKey(again);
    FUZZ_CHECK(reread.has_value());
    // "arm64" names this process's architecture, which is written back under its own name.
    FUZZ_CHECK(reread->groupingMode == key->groupingMode
               && reread->hostArchitecture.labelComponent() == key->hostArchitecture.labelComponent());
    FUZZ_CHECK(reread->groupIdentifier == ZedarezeClient::sanitizedLabelComponent(key->groupIdentifier));
    // Written back, a label whose parts were all in their written form is the same text.
    if (ZedarezeClient::sanitizedLabelComponent(key->groupIdentifier) == key->groupIdentifier
        && label.section(QLatin1Char(':'), 2, 2) == key->hostArchitecture.labelComponent())
        FUZZ_CHECK(again == label);
    return 0;
}
