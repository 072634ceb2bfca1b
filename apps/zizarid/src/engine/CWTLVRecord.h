#pragma once
/// TLV8 records, the message format of AirPlay 2 pairing: a type byte, a length byte and up to
/// 255 value bytes; a longer value is cut into fragments of the same type that the reader joins.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

/// Record types of pair-setup and pair-verify messages.
enum CWTLVType : uint8_t {
    kCWTLVTypeMethod = 0,
    kCWTLVTypeIdentifier = 1,
    kCWTLVTypeSalt = 2,
    kCWTLVTypePublicKey = 3,
    kCWTLVTypeProof = 4,
    kCWTLVTypeEncryptedData = 5,
    kCWTLVTypeState = 6,
    kCWTLVTypeError = 7,
    kCWTLVTypeRetryDelay = 8,
    kCWTLVTypeSignature = 10,
    kCWTLVTypeFlags = 19,
};

class CWTLVRecord
{
public:
    CWTLVRecord() = default;
    /// A null `value` is a record without one (encoded with length 0).
    CWTLVRecord(uint8_t type, QByteArray value) : m_type(type), m_value(std::move(value)) {}

    uint8_t type() const { return m_type; }
    const QByteArray &value() const { return m_value; }
    void setType(uint8_t type) { m_type = type; }
    void setValue(const QByteArray &value) { m_value = value; }
    qsizetype length() const { return m_value.size(); }

    /// The record on the wire, cut into fragments of at most 255 bytes.
    QByteArray encodedBytes() const;
    /// "0x06 1 0x03": type, length, and the value in upper-case hexadecimal when there is one.
    QString description() const;

    bool operator==(const CWTLVRecord &other) const = default;

private:
    uint8_t m_type = 0;
    QByteArray m_value;
};

class CWTLVEncoder
{
public:
    QByteArray encodeTLVRecords(const QList<CWTLVRecord> &records) const;
    /// The records of a message, fragments joined; none when the input is malformed anywhere.
    std::optional<QList<CWTLVRecord>> decodeTLVRecordData(const QByteArray &data) const;

    static const CWTLVRecord *recordOfType(uint8_t type, const QList<CWTLVRecord> &records);
    /// The value of the first record of the type; none without such a record.
    static std::optional<QByteArray> valueOfType(uint8_t type, const QList<CWTLVRecord> &records);
    /// The first byte of the error record, 0 without one; `retryDelay` (optional) gets the
    /// little-endian retry delay when it has 1 to 8 bytes, otherwise 0.
    static uint8_t errorCodeInRecords(const QList<CWTLVRecord> &records, uint64_t *retryDelay);

private:
    /// One raw record at `offset` of `data`; none when fewer than 2 bytes remain or the length
    /// byte runs past the end. Advances `offset` past it.
    static std::optional<CWTLVRecord> _decodeTLVRecordFromData(const QByteArray &data, qsizetype &offset);
};
