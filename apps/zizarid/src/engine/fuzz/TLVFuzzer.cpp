// TLV8 messages as receivers send them: decoding never reads past the input, a decoded message
// encodes back to a message that decodes to the same records, and the error lookup never fails.
//
// Input: the message bytes.

#include "FuzzSupport.h"

#include "engine/CWTLVRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    const CWTLVEncoder encoder;
    const std::optional<QList<CWTLVRecord>> records = encoder.decodeTLVRecordData(message);
    if (!records)
        return 0;
    qsizetype valueBytes = 0;
    for (const CWTLVRecord &record : *records) {
        valueBytes += record.length();
        FUZZ_CHECK(record.description().startsWith(QStringLiteral("0x")));
    }
    FUZZ_CHECK(valueBytes <= message.size());
    const std::optional<QList<CWTLVRecord>> again = encoder.decodeTLVRecordData(encoder.encodeTLVRecords(*records));
    FUZZ_CHECK(again.has_value());
    // Re-encoding joins values only where the original held full fragments of one type: each
    // record's value survives, though neighbours of one type may merge.
    QByteArray first, second;
    for (const CWTLVRecord &record : *records)
        first += record.value();
    for (const CWTLVRecord &record : *again)
        second += record.value();
    FUZZ_CHECK(first == second);
    uint64_t delay = 0;
    const uint8_t code = CWTLVEncoder::errorCodeInRecords(*records, &delay);
    FUZZ_CHECK(code == 0 || CWTLVEncoder::recordOfType(kCWTLVTypeError, *records) != nullptr);
    return 0;
}
