// TXT records between their wire form and a dictionary, and the names a collision leads to.

#include "dnssd/NetService.h"

#include <gtest/gtest.h>

namespace {

// Each string gets one length byte in front, so "a=1" becomes 03 'a' '=' '1' and an empty string a
// single zero byte. A string must stay within 255 bytes, or the cast drops the high bits of its
// length.
QByteArray wire(std::initializer_list<QByteArray> strings)
{
    QByteArray data;
    for (const QByteArray &s : strings)
        data += char(s.size()) + s;
    return data;
}

} // namespace

TEST(TXTRecord, DictionaryFromWireKeepsFlagsEmptyValuesAndBinaryBytes)
{
    // The length is given because the literal starts with a zero byte, where a plain C string
    // would end.
    const QByteArray binary("\x00\xff=x", 4);
    const TXTRecordDictionary d = NetService::dictionaryFromTXTRecordData(
        wire({"tp=UDP", "flag", "empty=", "bin=" + binary, "tp=TCP", "=novalue", ""}));
    // Four of the seven strings make an entry; the second tp, the string without a key and the
    // empty one add nothing.
    ASSERT_EQ(d.size(), 4);
    EXPECT_EQ(d.value("tp"), "UDP") << "only a key's first occurrence counts";
    EXPECT_TRUE(d.value("flag").isNull()) << "a key without '=' is a flag";
    EXPECT_TRUE(d.contains("empty"));
    EXPECT_FALSE(d.value("empty").isNull());
    EXPECT_TRUE(d.value("empty").isEmpty());
    EXPECT_EQ(d.value("bin"), binary) << "the value is everything after the first '='";
}

TEST(TXTRecord, TruncatedWireKeepsTheWholeStrings)
{
    QByteArray data = wire({"a=1", "b=2"});
    // The length byte promises ten bytes, but three follow.
    data += char(10);
    data += "c=3";
    const TXTRecordDictionary d = NetService::dictionaryFromTXTRecordData(data);
    EXPECT_EQ(d.keys(), QStringList({"a", "b"}));
}

TEST(TXTRecord, DictionaryRoundTripsThroughTheWireForm)
{
    const TXTRecordDictionary d{{"am", "AudioAccessory5,1"}, {"flag", QByteArray()}, {"empty", QByteArray("")},
                                {"pk", QByteArray(32, '\x7f')}};
    const QByteArray data = NetService::dataFromTXTRecordDictionary(d);
    // Strings are expected in key order, so empty precedes flag. Null and empty QByteArrays
    // compare equal, so this line, not the round trip below, tells a flag from an empty value.
    EXPECT_EQ(data, wire({"am=AudioAccessory5,1", "empty=", "flag", "pk=" + QByteArray(32, '\x7f')}));
    EXPECT_EQ(NetService::dictionaryFromTXTRecordData(data), d);
}

TEST(TXTRecord, UnrepresentableDictionariesGiveNoData)
{
    EXPECT_TRUE(NetService::dataFromTXTRecordDictionary({{"a=b", "c"}}).isEmpty());
    EXPECT_TRUE(NetService::dataFromTXTRecordDictionary({{"", "c"}}).isEmpty());
    // "k=" and 254 bytes make 256, one more than a length byte can state; 253 make 255, or 256
    // with the length byte itself.
    EXPECT_TRUE(NetService::dataFromTXTRecordDictionary({{"k", QByteArray(254, 'v')}}).isEmpty());
    EXPECT_EQ(NetService::dataFromTXTRecordDictionary({{"k", QByteArray(253, 'v')}}).size(), 256);
}

TEST(NetServiceNames, CollisionRenamesWithTheNextNumber)
{
    const struct {
        const char *name;
        const char *next;
    } cases[] = {
        {"Kitchen", "Kitchen (2)"},
        {"Kitchen (2)", "Kitchen (3)"},
        {"Kitchen (41)", "Kitchen (42)"},
        {"Kitchen(2)", "Kitchen(2) (2)"},
        {"Kitchen (x)", "Kitchen (x) (2)"},
        {"", " (2)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetService::nameAfterCollision(QString::fromUtf8(c.name)).toStdString(), c.next) << c.name;
}

TEST(NetServiceNames, CollisionNameStaysWithinSixtyThreeBytes)
{
    const QString longName = QString(30, QChar(0x00e9)) + "xyz"; // 63 bytes in UTF-8
    // The suffix takes four bytes and leaves 59. Without "xyz" 60 remain, and a cut at 59 would
    // split a two-byte character, so the longest valid stem has 58 bytes.
    const QString next = NetService::nameAfterCollision(longName);
    EXPECT_LE(next.toUtf8().size(), 63);
    EXPECT_TRUE(next.endsWith(" (2)"));
    EXPECT_TRUE(longName.startsWith(next.chopped(4)));
    EXPECT_TRUE(next.toUtf8().isValidUtf8());
}
