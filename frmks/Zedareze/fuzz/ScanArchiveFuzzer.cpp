// What the scanner prints: decoding never crashes or hangs, only plain values come out, and every
// normalised entry is a dictionary with a non-empty uid and only the keys the catalogue reads.

#include "FuzzSupport.h"

#include "Catalogue/KSAUDescriptor.h"
#include "Catalogue/KSAUScannerReader.h"
#include "foundation/KeyedArchiver.h"

namespace {

/// Only the types the decoder allows, all the way down.
bool isPlain(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantList:
        for (const QVariant &element : value.toList())
            if (!isPlain(element))
                return false;
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant &element : value.toMap())
            if (!isPlain(element))
                return false;
        return true;
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray archive(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    const std::optional<QVariantList> entries = KSAUScannerReader::decodeScannerOutput(archive, &error);
    if (!entries) {
        FUZZ_CHECK(error.domain() == NSCocoaErrorDomain);
        return 0;
    }
    FUZZ_CHECK(isPlain(*entries));
    // What decodes archives again, and that archive decodes to what archives the same (bytes,
    // not values, are compared: NaN is not equal to itself).
    const QByteArray rewritten = KeyedArchiver::archivedDataWithRootObject(*entries);
    FUZZ_CHECK(!rewritten.isEmpty());
    const std::optional<QVariantList> again = KSAUScannerReader::decodeScannerOutput(rewritten, nullptr);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(KeyedArchiver::archivedDataWithRootObject(*again) == rewritten);

    for (const QVariant &entry : KSAUScannerReader::normalizedScannedComponentInfo(*entries)) {
        FUZZ_CHECK(entry.typeId() == QMetaType::QVariantMap);
        const QVariantMap info = entry.toMap();
        FUZZ_CHECK(KSAUNonEmptyString(info.value(QStringLiteral("uid"))).has_value());
        for (auto it = info.cbegin(); it != info.cend(); ++it) {
            FUZZ_CHECK(it.key() == QLatin1String("uid") || it.key() == QLatin1String("vendor")
                       || it.key() == QLatin1String("name") || it.key() == QLatin1String("isV3"));
            if (it.key() == QLatin1String("isV3"))
                FUZZ_CHECK(it.value().typeId() == QMetaType::Bool);
            else
                FUZZ_CHECK(KSAUNonEmptyString(it.value()).has_value());
        }
        // Identifiers that parse are exactly the three four-character parts.
        AudioComponentDescription d;
        if (KSAUComponentDescriptionFromUID(info.value(QStringLiteral("uid")).toString(), &d))
            FUZZ_CHECK(info.value(QStringLiteral("uid")).toString().size() == 14);
    }
    return 0;
}
