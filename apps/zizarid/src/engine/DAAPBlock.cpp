/*
 * Turns a tree of tagged values into wire bytes, and into indented text for debugging. The base
 * class writes the 8-byte header in `data()` and asks the subclass, through `length()` and
 * `internalData()`, for what follows. A container answers both by asking its children, so one
 * `data()` call on the root walks the whole tree. The two answers must agree for each block,
 * because the header is written from one and the value from the other.
 */
#include "engine/DAAPBlock.h"

#include "foundation/Assert.h"

#include <QtEndian>

namespace {

void appendBigEndian32(QByteArray &bytes, uint32_t value)
{
    char buffer[4];
    qToBigEndian(value, buffer);
    bytes.append(buffer, 4);
}

} // namespace

DAAPBlockRef DAAPBlock::blockWithTag(uint32_t tag)
{
    return std::make_shared<DAAPBlock>(tag);
}

// Swapped once here so that the bytes in memory are already in wire order on any host: 0x6D6C6974
// is held as 6D 6C 69 74, "mlit". `data()` and `tagString()` read those bytes in place.
DAAPBlock::DAAPBlock(uint32_t tag) : mTag(qToBigEndian(tag)) {}

uint32_t DAAPBlock::tag() const
{
    return qFromBigEndian(mTag);
}

QByteArray DAAPBlock::data() const
{
    const QByteArray value = internalData();
    QByteArray bytes;
    bytes.reserve(8 + value.size());
    bytes.append(reinterpret_cast<const char *>(&mTag), 4);
    // Comes from `length()`, not `value.size()`: an override that disagrees with its
    // `internalData()` would make a reader lose the start of the next block. An integer block of 5
    // gives the tag, 00 00 00 04, then 00 00 00 05.
    appendBigEndian32(bytes, length());
    bytes.append(value);
    return bytes;
}

uint32_t DAAPBlock::length() const
{
    FN_ASSERT(false, "DAAPBlock has no value of its own: length is a subclass's");
    return 0;
}

QByteArray DAAPBlock::internalData() const
{
    FN_ASSERT(false, "DAAPBlock has no value of its own: internalData is a subclass's");
    return {};
}

QString DAAPBlock::descriptionWithIndent(int indent) const
{
    // One `arg` call with all the strings fills the markers in a single pass, so a "%1" inside a
    // string block's text stays as it is.
    return QStringLiteral("<%1:%2 %3 %4>")
        .arg(className(), QString::asprintf("%p", static_cast<const void *>(this)), tagString(),
             contentStringWithIdent(indent + 1));
}

QString DAAPBlock::tagString() const
{
    // Like "%.4s": a NUL byte ends the text early.
    const char *bytes = reinterpret_cast<const char *>(&mTag);
    return QString::fromLatin1(bytes, qstrnlen(bytes, 4));
}

QString DAAPBlock::contentStringWithIdent(int) const
{
    return QStringLiteral("(none)");
}

// Containers.

DAAPBlockRef DAAPContainerBlock::blockWithTag(uint32_t tag, const QList<DAAPBlockRef> &contents)
{
    return std::make_shared<DAAPContainerBlock>(tag, contents);
}

DAAPBlockRef DAAPContainerBlock::blockWithTag(uint32_t tag, std::initializer_list<DAAPBlockRef> contentBlocks)
{
    return std::make_shared<DAAPContainerBlock>(tag, QList<DAAPBlockRef>(contentBlocks));
}

DAAPContainerBlock::DAAPContainerBlock(uint32_t tag, const QList<DAAPBlockRef> &contents)
    : DAAPBlock(tag), mContents(contents)
{
    // Checked at construction because the methods below dereference each child without a test.
    for (const DAAPBlockRef &child : mContents)
        FN_PARAMETER_ASSERT(child != nullptr);
}

uint32_t DAAPContainerBlock::length() const
{
    // The 8 is the child's own tag and length field. A byte child and a 4-byte integer child give
    // 9 + 12 = 21; no children give 0.
    uint32_t total = 0;
    for (const DAAPBlockRef &child : mContents)
        total += 8 + child->length();
    return total;
}

QByteArray DAAPContainerBlock::internalData() const
{
    QByteArray bytes;
    bytes.reserve(length());
    for (const DAAPBlockRef &child : mContents)
        bytes.append(child->data());
    return bytes;
}

QString DAAPContainerBlock::contentStringWithIdent(int indent) const
{
    QString text;
    // The newline comes before each child, so an empty container adds nothing after its tag.
    for (const DAAPBlockRef &child : mContents)
        text += QLatin1Char('\n') + QString(indent, QLatin1Char('\t')) + child->descriptionWithIndent(indent);
    return text;
}

// Bytes.

DAAPBlockRef DAAPByteBlock::blockWithTag(uint32_t tag, uint8_t byteValue)
{
    return std::make_shared<DAAPByteBlock>(tag, byteValue);
}

DAAPByteBlock::DAAPByteBlock(uint32_t tag, uint8_t byteValue) : DAAPBlock(tag), mValue(byteValue) {}

QByteArray DAAPByteBlock::internalData() const
{
    return QByteArray(1, char(mValue));
}

QString DAAPByteBlock::contentStringWithIdent(int) const
{
    return QString::number(mValue);
}

// Integers.

DAAPBlockRef DAAPIntBlock::blockWithTag(uint32_t tag, uint64_t intValue)
{
    return std::make_shared<DAAPIntBlock>(tag, intValue);
}

DAAPIntBlock::DAAPIntBlock(uint32_t tag, uint64_t intValue) : DAAPBlock(tag), mValue(intValue) {}

QByteArray DAAPIntBlock::internalData() const
{
    QByteArray bytes;
    // The same test decides `length()`, which keeps header and value in step: 0xFFFFFFFF takes 4
    // bytes, 0x100000000 takes 8.
    if (_isSmall()) {
        appendBigEndian32(bytes, uint32_t(mValue));
    } else {
        char buffer[8];
        qToBigEndian(mValue, buffer);
        bytes.append(buffer, 8);
    }
    return bytes;
}

QString DAAPIntBlock::contentStringWithIdent(int) const
{
    return QString::number(mValue);
}

// Strings.

DAAPBlockRef DAAPStringBlock::blockWithTag(uint32_t tag, const QVariant &stringValue)
{
    return std::make_shared<DAAPStringBlock>(tag, stringValue);
}

DAAPStringBlock::DAAPStringBlock(uint32_t tag, const QVariant &stringValue) : DAAPBlock(tag)
{
    if (stringValue.isValid() && !stringValue.isNull()) {
        if (stringValue.typeId() != QMetaType::QString) {
            const QByteArray message = "String block given non-string value " + stringValue.toString().toUtf8() + " ("
                                       + QByteArray(stringValue.typeName()) + ")";
            FN_ASSERT(false, message.constData());
        }
        mValue = stringValue.toString();
    }
    // Encoded once, so `length()` counts the very bytes sent: "é" is one QChar but 2 bytes.
    mUTF8 = mValue.toUtf8();
}

QString DAAPStringBlock::contentStringWithIdent(int) const
{
    return mValue;
}
