/*
 * Checks the tagged binary blocks that carry track metadata, from single values up to the
 * serializer's finished body. Expected bytes are spelled out as a four-character tag, a four-byte
 * big-endian length and the value, so the tests do not lean on the code they check. The block
 * tests cover value widths, nesting, descriptions and fatal misuse; the table tests cover lookups
 * between names, codes and types. The serializer tests take the body apart with readBlocks(), once
 * for the outer item and once more for the entries inside it.
 */
#include "engine/CWRTSPMetadataSerializer.h"
#include "engine/DAAPBlock.h"
#include "dorovirivev/DAAPTypes.h"

#include <QRegularExpression>
#include <QtEndian>

#include <gtest/gtest.h>

#include <map>

namespace {

// Reads one level of tagged blocks, as a receiver does: tag -> value bytes. Fails the test on
// lengths that run past the end.
std::multimap<QByteArray, QByteArray> readBlocks(const QByteArray &bytes)
{
    // A multimap keeps blocks that repeat a tag, so the size checks below would notice a duplicate
    // entry.
    std::multimap<QByteArray, QByteArray> blocks;
    qsizetype at = 0;
    while (at < bytes.size()) {
        // An EXPECT only records the failure and goes on, so the break below is what keeps the
        // length from being read past the end.
        EXPECT_LE(at + 8, bytes.size());
        if (at + 8 > bytes.size())
            break;
        const QByteArray tag = bytes.mid(at, 4);
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at + 4);
        EXPECT_LE(at + 8 + qsizetype(length), bytes.size()) << tag.constData();
        blocks.emplace(tag, bytes.mid(at + 8, length));
        // Steps over header and value: a block with a 9-byte value at 0 puts the next one at 17. A
        // length past the end has failed the check above; mid() clips the value and the loop ends.
        at += 8 + length;
    }
    return blocks;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

TEST(DAAPBlock, WritesTagLengthAndValue)
{
    const uint32_t minm = DAAPTag("minm");
    // The first character lands in the highest byte: m, i, n, m are 6D, 69, 6E, 6D. Written
    // big-endian, the number reads as the tag's own text.
    EXPECT_EQ(minm, 0x6D696E6Du);
    // Each row gives the whole expected block, header included. The text row has 6 characters but
    // 9 bytes: three ASCII letters, two bytes for the accented one, a space and three for the note
    // sign. The integer rows sit on both sides of the change in width: 0xFFFFFFFF still fits 4
    // bytes, 2^32 takes 8.
    const struct
    {
        const char *what;
        DAAPBlockRef block;
        QByteArray data;
    } cases[] = {
        {"empty string", DAAPStringBlock::blockWithTag(minm, QString()), "minm" + hex("00000000")},
        {"no value", DAAPStringBlock::blockWithTag(minm, QVariant()), "minm" + hex("00000000")},
        {"multi-byte UTF-8 counts bytes", DAAPStringBlock::blockWithTag(minm, QStringLiteral("Caf\u00e9 \u266b")),
         "minm" + hex("00000009") + QByteArray("Caf\xc3\xa9 \xe2\x99\xab")},
        {"byte", DAAPByteBlock::blockWithTag(DAAPTag("asdk"), 1), "asdk" + hex("0000000101")},
        {"small integer in 4 bytes", DAAPIntBlock::blockWithTag(DAAPTag("astm"), 5), "astm" + hex("0000000400000005")},
        {"largest 4-byte integer", DAAPIntBlock::blockWithTag(DAAPTag("astm"), 0xFFFFFFFFu),
         "astm" + hex("00000004FFFFFFFF")},
        {"2^32 in 8 bytes", DAAPIntBlock::blockWithTag(DAAPTag("mper"), 1ull << 32),
         "mper" + hex("000000080000000100000000")},
        {"empty container", DAAPContainerBlock::blockWithTag(DAAPTag("mlit"), QList<DAAPBlockRef>()),
         "mlit" + hex("00000000")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.block->data(), c.data) << c.what;
        // length() counts the value alone, so the 8 header bytes come off: the byte block is 9
        // bytes long and reports 1.
        EXPECT_EQ(c.block->length(), uint32_t(c.data.size() - 8)) << c.what;
    }
}

TEST(DAAPBlock, ContainerLengthCountsEachChildsHeader)
{
    // Children of 9 and 12 bytes, headers included.
    const DAAPBlockRef byte = DAAPByteBlock::blockWithTag(DAAPTag("asdk"), 7);
    const DAAPBlockRef integer = DAAPIntBlock::blockWithTag(DAAPTag("astn"), 3);
    const DAAPBlockRef inner = DAAPContainerBlock::blockWithTag(DAAPTag("mlit"), {byte, integer});
    // 8 + 1 bytes for the byte block and 8 + 4 for the integer make 21, which is the 0x15 in the
    // header below. The container's own header is not counted.
    EXPECT_EQ(inner->length(), 21u);
    EXPECT_EQ(inner->data(), "mlit" + hex("00000015") + byte->data() + integer->data());

    // Nested containers carry their children's bytes unchanged and in order.
    const DAAPBlockRef outer = DAAPContainerBlock::blockWithTag(DAAPTag("mlcl"), QList<DAAPBlockRef>{inner, byte});
    // The inner container enters with its header, 8 + 21 = 29 bytes, and the byte block with 9, 38
    // together.
    EXPECT_EQ(outer->length(), 8 + 21 + 9u);
    EXPECT_EQ(outer->data().mid(8), inner->data() + byte->data());
}

TEST(DAAPBlock, DescriptionNamesClassTagAndContentsWithIndentedChildren)
{
    const DAAPBlockRef title = DAAPStringBlock::blockWithTag(DAAPTag("minm"), QStringLiteral("Song"));
    const DAAPBlockRef kind = DAAPByteBlock::blockWithTag(DAAPTag("asdk"), 1);
    const DAAPBlockRef item = DAAPContainerBlock::blockWithTag(DAAPTag("mlit"), {title, kind});

    // The address differs from run to run, so a pattern matches it. Children stand on lines of
    // their own behind one tab, and the container's closing bracket follows the last child's
    // directly.
    const QRegularExpression shape(QStringLiteral("^<DAAPContainerBlock:0x[0-9a-f]+ mlit \n"
                                                  "\t<DAAPStringBlock:0x[0-9a-f]+ minm Song>\n"
                                                  "\t<DAAPByteBlock:0x[0-9a-f]+ asdk 1>>$"));
    EXPECT_TRUE(shape.match(item->description()).hasMatch()) << item->description().toStdString();
    EXPECT_TRUE(DAAPBlock::blockWithTag(DAAPTag("mlit"))->description().endsWith(QStringLiteral(" mlit (none)>")));
    EXPECT_TRUE(DAAPIntBlock::blockWithTag(DAAPTag("astm"), 42)->description().endsWith(QStringLiteral(" astm 42>")));
}

TEST(DAAPBlockDeathTest, BaseBlockHasNoValueAndStringBlocksTakeOnlyStrings)
{
    // The threadsafe style runs the test binary afresh for each death check instead of going on in
    // a bare fork, which is unreliable once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a pattern looked for in what the dying process writes to its error
    // output, so a crash without that message fails too.
    EXPECT_DEATH(DAAPBlock::blockWithTag(DAAPTag("mlit"))->data(), "DAAPBlock");
    EXPECT_DEATH(DAAPStringBlock::blockWithTag(DAAPTag("minm"), QVariant(42)), "String block given non-string value 42");
}

TEST(DAAPTypes, LookupsFollowTheTable)
{
    EXPECT_EQ(DAAPNameForID(DAAPTag("asdk")), QStringLiteral("daap.songdatakind"));
    EXPECT_EQ(DAAPIDForName(QStringLiteral("daap.songdatakind")), DAAPTag("asdk"));
    // Unknown entries answer with 0 for a code and a null string for a name or type; they do not
    // abort.
    EXPECT_EQ(DAAPIDForName(QStringLiteral("no.such.name")), 0u);
    EXPECT_TRUE(DAAPNameForID(DAAPTag("zzzz")).isNull());
    EXPECT_TRUE(DAAPDataTypeForName(QStringLiteral("no.such.name")).isNull());

    const struct
    {
        const char *name;
        const char *code;
        const char *type;
    } rows[] = {
        {"dmap.listingitem", "mlit", "list"},     {"dmap.itemname", "minm", "string"},
        {"daap.songalbum", "asal", "string"},     {"daap.songartist", "asar", "string"},
        {"dmap.persistentid", "mper", "long"},    {"daap.protocolversion", "apro", "version"},
        {"daap.songdateadded", "asda", "date"},   {"daap.songyear", "asyr", "short"},
        {"com.apple.itunes.norm-volume", "aeNV", "int"},
        {"com.apple.itunes.smart-playlist", "aeSP", "byte"},
        // Misspellings are part of the names.
        {"daap.browsealbumlistung", "abal", "list"}, {"dmap.supportsuatologout", "msal", "byte"},
        {"unknown.serverrevision", "musr", "int"},   {"dmap.serverrevision", "msur", "int"},
    };
    // Looks each row up in both directions. The last check goes from name to code and back, so it
    // would fail if another name had taken over the code.
    for (const auto &row : rows) {
        EXPECT_EQ(DAAPDataTypeForName(row.name), QLatin1String(row.type)) << row.name;
        EXPECT_EQ(DAAPIDForName(row.name), DAAPTag(row.code)) << row.name;
        EXPECT_EQ(DAAPNameForID(DAAPIDForName(row.name)), QLatin1String(row.name)) << row.name;
    }
    // 85 rows, "dmap.dictionary" twice.
    EXPECT_EQ(DAAPTypeList().size(), 84);
    // The repeated name leaves a single entry, whose code must be the one for mdcl. Both sides are
    // brought to signed 64 bits for the comparison.
    EXPECT_EQ(TypesDictionary().value(QStringLiteral("dmap.dictionary")).toMap().value(DAAPTypeIDKey).toLongLong(),
              qint64(DAAPTag("mdcl")));
}

TEST(CWRTSPMetadataSerializer, TrackBecomesOneListingItem)
{
    EXPECT_EQ(CWRTSPMetadataSerializer::titleKey(), QStringLiteral("dmap.itemname"));
    EXPECT_EQ(CWRTSPMetadataSerializer::artistKey(), QStringLiteral("daap.songartist"));
    EXPECT_EQ(CWRTSPMetadataSerializer::albumKey(), QStringLiteral("daap.songalbum"));
    EXPECT_EQ(CWRTSPMetadataSerializer::songDataKindKey(), QStringLiteral("daap.songdatakind"));

    // The title holds a character of two UTF-8 bytes, the album is empty and the kind does not fit
    // one byte: 257 - 256 = 1, the 01 expected at the end.
    const QByteArray body = CWRTSPMetadataSerializer::dataForMetadata({
        {CWRTSPMetadataSerializer::titleKey(), QStringLiteral("T\u00eftle")},
        {CWRTSPMetadataSerializer::albumKey(), QString()},
        {CWRTSPMetadataSerializer::artistKey(), QStringLiteral("Artist")},
        {CWRTSPMetadataSerializer::songDataKindKey(), 257}, // modulo 256
    });
    const auto top = readBlocks(body);
    ASSERT_EQ(top.size(), 1u);
    ASSERT_EQ(top.begin()->first, "mlit");
    // The outer block's value is itself a run of blocks, so the same reader opens the next level.
    const auto items = readBlocks(top.begin()->second);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.find("minm")->second, QByteArray("T\xc3\xaftle"));
    // An empty album is still sent as a block of length 0; it is not dropped, as the count of four
    // also shows.
    EXPECT_EQ(items.find("asal")->second, QByteArray());
    EXPECT_EQ(items.find("asar")->second, QByteArray("Artist"));
    EXPECT_EQ(items.find("asdk")->second, hex("01"));
}

TEST(CWRTSPMetadataSerializer, EntriesOfOtherTypesAndUnknownNamesAreLeftOut)
{
    // Only the artist can survive: the first two names are in the table but have types that are
    // not written, and the third is not in the table at all.
    const QByteArray body = CWRTSPMetadataSerializer::dataForMetadata({
        {QStringLiteral("daap.songtime"), 1234},          // int
        {QStringLiteral("dmap.listing"), QVariantList()}, // list
        {QStringLiteral("no.such.name"), QStringLiteral("x")},
        {CWRTSPMetadataSerializer::artistKey(), QStringLiteral("A")},
    });
    const auto top = readBlocks(body);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top.begin()->first, "mlit");
    const auto items = readBlocks(top.begin()->second);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin()->first, "asar");

    // With no entries the body is still a listing item, with length 0, and not an empty byte
    // array.
    EXPECT_EQ(CWRTSPMetadataSerializer::dataForMetadata({}), "mlit" + hex("00000000"));
}
