/*
 * Writes and reads type-length-value messages. Encoding concatenates the fragments of each record;
 * decoding walks the bytes with one offset that _decodeTLVRecordFromData moves forward, joins
 * fragments back into records and gives up on the whole message at the first malformed one. The
 * static lookups search a decoded list, and errorCodeInRecords builds on them.
 */
#include "engine/CWTLVRecord.h"

#include <algorithm>

namespace {
constexpr qsizetype kFragmentLength = 255;
}

QByteArray CWTLVRecord::encodedBytes() const
{
    QByteArray bytes;
    // Rounded up, and at least one: 300 bytes make (300 + 254) / 255 = 2 fragments and 304 bytes
    // in all, while an empty value still needs its two-byte header.
    const qsizetype fragments = std::max<qsizetype>(1, (m_value.size() + kFragmentLength - 1) / kFragmentLength);
    bytes.reserve(m_value.size() + 2 * fragments);
    qsizetype offset = 0;
    do {
        const qsizetype n = std::min(kFragmentLength, m_value.size() - offset);
        bytes.append(char(m_type));
        bytes.append(char(n));
        bytes.append(m_value.constData() + offset, n);
        offset += n;
    } while (offset < m_value.size());
    return bytes;
}

QString CWTLVRecord::description() const
{
    QString text = QString::asprintf("0x%02X %lld", unsigned(m_type), static_cast<long long>(m_value.size()));
    if (!m_value.isNull())
        text += QStringLiteral(" 0x") + QString::fromLatin1(m_value.toHex().toUpper());
    return text;
}

QByteArray CWTLVEncoder::encodeTLVRecords(const QList<CWTLVRecord> &records) const
{
    QByteArray bytes;
    for (const CWTLVRecord &record : records)
        bytes += record.encodedBytes();
    return bytes;
}

std::optional<CWTLVRecord> CWTLVEncoder::_decodeTLVRecordFromData(const QByteArray &data, qsizetype &offset)
{
    if (data.size() - offset < 2)
        return std::nullopt;
    const auto type = uint8_t(data[offset]);
    // Through uint8_t because char may be signed: a length byte of 200 would otherwise turn
    // negative and pass the check below.
    const qsizetype length = uint8_t(data[offset + 1]);
    if (data.size() - offset - 2 < length)
        return std::nullopt;
    CWTLVRecord record(type, data.mid(offset + 2, length));
    offset += 2 + length;
    return record;
}

std::optional<QList<CWTLVRecord>> CWTLVEncoder::decodeTLVRecordData(const QByteArray &data) const
{
    QList<CWTLVRecord> records;
    qsizetype offset = 0;
    while (offset < data.size()) {
        std::optional<CWTLVRecord> record = _decodeTLVRecordFromData(data, offset);
        if (!record)
            return std::nullopt;
        // A full fragment continues in the next record of the same type, for as long as each
        // fragment is full.
        qsizetype lastFragment = record->length();
        QByteArray value = record->value();
        // For a 300-byte value the first fragment has 255 bytes and the second 45, which ends the
        // loop. Two separate records of one type are joined as well when the first is exactly 255
        // bytes long, so they stay apart only with another type between them.
        while (lastFragment == kFragmentLength && offset < data.size() && uint8_t(data[offset]) == record->type()) {
            std::optional<CWTLVRecord> fragment = _decodeTLVRecordFromData(data, offset);
            if (!fragment)
                return std::nullopt;
            value += fragment->value();
            lastFragment = fragment->length();
        }
        record->setValue(value);
        records.append(*record);
    }
    return records;
}

const CWTLVRecord *CWTLVEncoder::recordOfType(uint8_t type, const QList<CWTLVRecord> &records)
{
    const auto found = std::find_if(records.cbegin(), records.cend(),
                                    [type](const CWTLVRecord &record) { return record.type() == type; });
    // Points into the caller's list, so it is valid only while that list lives unchanged.
    return found == records.cend() ? nullptr : &*found;
}

std::optional<QByteArray> CWTLVEncoder::valueOfType(uint8_t type, const QList<CWTLVRecord> &records)
{
    if (const CWTLVRecord *record = recordOfType(type, records))
        return record->value();
    return std::nullopt;
}

uint8_t CWTLVEncoder::errorCodeInRecords(const QList<CWTLVRecord> &records, uint64_t *retryDelay)
{
    if (retryDelay)
        *retryDelay = 0;
    const std::optional<QByteArray> error = valueOfType(kCWTLVTypeError, records);
    if (!error || error->isEmpty())
        return 0;
    if (retryDelay) {
        const std::optional<QByteArray> delay = valueOfType(kCWTLVTypeRetryDelay, records);
        if (delay && delay->size() >= 1 && delay->size() <= 8) {
            // Goes from the last byte to the first, as the lowest comes first: 2C 01 gives 0x01,
            // then 0x012C, which is 300.
            for (qsizetype i = delay->size(); i-- > 0;)
                *retryDelay = (*retryDelay << 8) | uint8_t((*delay)[i]);
        }
    }
    return uint8_t(error->front());
}
