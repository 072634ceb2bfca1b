#pragma once
/// DMAP/DAAP tagged blocks, the writer side: a 4-character tag, a big-endian 32-bit length and the
/// value bytes. Containers hold other blocks; byte, integer and string blocks hold one value.
/// Blocks are immutable once made and shared through `DAAPBlockRef`.

#include "dorovirivev/DAAPTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <initializer_list>
#include <memory>

class DAAPBlock;
using DAAPBlockRef = std::shared_ptr<const DAAPBlock>;

class DAAPBlock
{
public:
    /// A block with only a tag. Asking it for its length or value is a programming error: only the
    /// subclasses know their values.
    static DAAPBlockRef blockWithTag(uint32_t tag);
    explicit DAAPBlock(uint32_t tag);
    virtual ~DAAPBlock() = default;

    uint32_t tag() const;
    /// The whole block: tag, length, value.
    QByteArray data() const;
    /// The number of value bytes.
    virtual uint32_t length() const;
    /// The value bytes.
    virtual QByteArray internalData() const;

    /// "<Class:address tag content>", children on lines of their own, for debugging.
    QString description() const { return descriptionWithIndent(0); }
    QString descriptionWithIndent(int indent) const;
    /// The tag's four characters.
    QString tagString() const;
    virtual QString contentStringWithIdent(int indent) const;

protected:
    virtual QString className() const { return QStringLiteral("DAAPBlock"); }

private:
    /// The tag's bytes as they go on the wire.
    uint32_t mTag;
};

class DAAPContainerBlock final : public DAAPBlock
{
public:
    static DAAPBlockRef blockWithTag(uint32_t tag, const QList<DAAPBlockRef> &contents);
    /// The children given in place.
    static DAAPBlockRef blockWithTag(uint32_t tag, std::initializer_list<DAAPBlockRef> contentBlocks);
    DAAPContainerBlock(uint32_t tag, const QList<DAAPBlockRef> &contents);

    const QList<DAAPBlockRef> &contents() const { return mContents; }
    /// The sum over the children of 8 plus the child's length.
    uint32_t length() const override;
    QByteArray internalData() const override;
    QString contentStringWithIdent(int indent) const override;

protected:
    QString className() const override { return QStringLiteral("DAAPContainerBlock"); }

private:
    QList<DAAPBlockRef> mContents;
};

class DAAPByteBlock final : public DAAPBlock
{
public:
    static DAAPBlockRef blockWithTag(uint32_t tag, uint8_t byteValue);
    DAAPByteBlock(uint32_t tag, uint8_t byteValue);

    uint8_t value() const { return mValue; }
    uint32_t length() const override { return 1; }
    QByteArray internalData() const override;
    QString contentStringWithIdent(int indent) const override;

protected:
    QString className() const override { return QStringLiteral("DAAPByteBlock"); }

private:
    uint8_t mValue;
};

class DAAPIntBlock final : public DAAPBlock
{
public:
    static DAAPBlockRef blockWithTag(uint32_t tag, uint64_t intValue);
    DAAPIntBlock(uint32_t tag, uint64_t intValue);

    uint64_t value() const { return mValue; }
    /// The high 32 bits are zero: the value goes out in 4 bytes, else in 8.
    bool _isSmall() const { return (mValue >> 32) == 0; }
    uint32_t length() const override { return _isSmall() ? 4 : 8; }
    QByteArray internalData() const override;
    QString contentStringWithIdent(int indent) const override;

protected:
    QString className() const override { return QStringLiteral("DAAPIntBlock"); }

private:
    uint64_t mValue;
};

class DAAPStringBlock final : public DAAPBlock
{
public:
    /// The value must be a string, or nothing (the empty string); anything else is a programming
    /// error.
    static DAAPBlockRef blockWithTag(uint32_t tag, const QVariant &stringValue);
    DAAPStringBlock(uint32_t tag, const QVariant &stringValue);

    const QString &value() const { return mValue; }
    /// The UTF-8 byte count.
    uint32_t length() const override { return uint32_t(mUTF8.size()); }
    QByteArray internalData() const override { return mUTF8; }
    QString contentStringWithIdent(int indent) const override;

protected:
    QString className() const override { return QStringLiteral("DAAPStringBlock"); }

private:
    QString mValue;
    QByteArray mUTF8;
};
