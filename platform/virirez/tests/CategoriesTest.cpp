/*
 * Checks small helpers for Base64, random identifiers and data, strict UTF-8 decoding, trimming
 * and collections. The decoders are driven by tables in which std::nullopt means the input was
 * refused, which is kept apart from a valid empty result. Random output cannot be compared with a
 * known value, so its form, its length and the absence of repeats are checked instead.
 */
#include "virirez/FNCategories.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Base64, EncodesTheStandardVectors)
{
    // The lengths go through each padding: "f" ends in two signs, "fo" in one, "foo" in none. The
    // last vector reaches the two symbols that are not letters or digits: FB FF BF splits into the
    // six-bit values 62, 63, 62, 63, which is "+/+/".
    const std::pair<QByteArray, QString> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {QByteArray("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const auto &[data, text] : vectors) {
        EXPECT_EQ(base64Encode(data), text);
        EXPECT_EQ(dataByDecodingBase64(text), data) << text.toStdString();
    }
    // Brings in bytes that the text vectors lack. 1000 is 3 * 333 + 1, so the encoded form also
    // ends in two padding signs.
    const QByteArray random = ks_randomDataOfLength(1000);
    EXPECT_EQ(dataByDecodingBase64(base64Encode(random)), random);
}

TEST(Base64, DecodingTable)
{
    // White space is dropped before the length counts: "  Zm9 vYg= =  " leaves eight characters
    // and decodes, while "abc" leaves three and is refused, as a whole number of groups of four is
    // required.
    struct Case {
        const char *text;
        std::optional<QByteArray> expected;
    } cases[] = {
        {"Zm9vYmFy", QByteArray("foobar")},
        {"Zm9v\r\nYmFy\n", QByteArray("foobar")}, // wrapped lines
        {"  Zm9 vYg= =  ", QByteArray("foob")},    // white space anywhere
        {"Zm9vYg==", QByteArray("foob")},
        {"Zm9vYg", std::nullopt},                  // padding left off
        {"Zm9vYg=", std::nullopt},                 // short padding
        {"Zm9vYg===", std::nullopt},               // too much padding
        {"Zm=vYg==", std::nullopt},                // padding inside
        {"=m9v", std::nullopt},
        {"Zm9v!mFy", std::nullopt},                // outside the alphabet
        {"Zm9v-_Fy", std::nullopt},                // the URL alphabet is another one
        {"Zm9vYmF\xC3\xA9", std::nullopt},         // non-ASCII
        {"abc", std::nullopt},
        {"", QByteArray()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dataByDecodingBase64(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(RandomIdentifiers, TheirFormAndNoRepeats)
{
    const struct
    {
        const char *what;
        // Both generators have this signature, so one loop can draw from either.
        QString (*make)();
        const char *form;
        int draws;
    } cases[] = {
        {"a version 4 UUID", uuidString, "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$", 100},
        // Never a leading zero (shairport-sync cannot find a remote control whose identifier has
        // one): one draw in sixteen would have it if nothing prevented it, so 400 draws all miss
        // the fault only once in about 170 billion runs.
        {"16 hex digits", randomHexIdentifier, "^[1-9A-F][0-9A-F]{15}$", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QRegularExpression form(QString::fromLatin1(c.form));
        // A set keeps one copy of equal strings, so its size matches the number of draws only if
        // none came twice.
        QSet<QString> seen;
        for (int i = 0; i < c.draws; ++i) {
            const QString made = c.make();
            EXPECT_TRUE(form.match(made).hasMatch()) << made.toStdString();
            seen.insert(made);
        }
        EXPECT_EQ(seen.size(), c.draws);
    }
}

TEST(RandomData, LengthAndNotRepeating)
{
    EXPECT_TRUE(ks_randomDataOfLength(0).isEmpty());
    // At 32 bytes, two equal draws or one of zeros alone are too unlikely to happen by chance;
    // they would mean a constant or an unfilled buffer.
    const QByteArray a = ks_randomDataOfLength(32);
    const QByteArray b = ks_randomDataOfLength(32);
    EXPECT_EQ(a.size(), 32);
    EXPECT_NE(a, b);
    EXPECT_NE(a, QByteArray(32, '\0'));
    // A large request must be filled to its full length, even if the source of randomness hands
    // out less at a time.
    EXPECT_EQ(ks_randomDataOfLength(100000).size(), 100000);
}

TEST(UTF8Data, DecodingTable)
{
    // Ill-formed input must give no string at all, where QString::fromUtf8 would put replacement
    // characters in it. C0 AF would come to 2F, a slash that has a one-byte form, and F4 90 80 80
    // to 110000, just past the last code point; both are refused. The row with a zero byte gives
    // its length, as the literal would otherwise end at "a".
    struct Case {
        QByteArray data;
        std::optional<QString> expected;
    } cases[] = {
        {"plain", QString("plain")},
        {"", QString("")},
        {"caf\xC3\xA9", QString::fromUtf8("café")},
        {"\xF0\x9F\x8E\xB5", QString::fromUtf8("\U0001F3B5")},
        {QByteArray("a\0b", 3), QString::fromUtf8("a\0b", 3)},
        {"\xEF\xBB\xBFx", QString(QChar(0xFEFF)) + "x"},              // the BOM stays
        {"caf\xE9", std::nullopt},                                    // Latin-1
        {"\xC0\xAF", std::nullopt},                                   // overlong '/'
        {"\xE0\x80\xAF", std::nullopt},                               // overlong, three bytes
        {"\xED\xA0\x80", std::nullopt},                               // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt},                           // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", std::nullopt},                       // five-byte form
        {"abc\xE2\x82", std::nullopt},                                // cut short
        {"\x80", std::nullopt},                                       // lone continuation
        {"\xC3(", std::nullopt},                                      // lead without continuation
    };
    for (const Case &c : cases) {
        const std::optional<QString> got = stringWithUTF8Data(c.data);
        // Shown as hex, since many of these bytes cannot be printed as text.
        EXPECT_EQ(got, c.expected) << c.data.toHex().constData();
    }
}

TEST(Strings, TrimmingWhitespaceAndLineEnds)
{
    // Only the two ends are trimmed: the space between the words stays.
    EXPECT_EQ(stringByTrimmingWhitespace(" \t Basic abc \r\n"), "Basic abc");
    EXPECT_EQ(stringByTrimmingWhitespace("   "), "");
    EXPECT_EQ(stringByTrimmingWhitespace("a b"), "a b");
}

TEST(Collections, SafeSetSelectAndMatch)
{
    QVariantMap map{{"keep", 1}};
    // An invalid variant neither overwrites nor removes what the key holds, and for an absent key
    // it adds nothing. A null QString still makes a valid variant, so its key is entered.
    ks_safeSetObject(map, QVariant(), "keep");
    ks_safeSetObject(map, QVariant(), "absent");
    ks_safeSetObject(map, QString(), "emptyString");
    EXPECT_EQ(map.value("keep").toInt(), 1);
    EXPECT_FALSE(map.contains("absent"));
    EXPECT_TRUE(map.contains("emptyString")) << "an empty value is still a value";

    const std::vector<int> numbers{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ks_select(numbers, [](int n) { return n % 2 == 0; }), (std::vector<int>{2, 4, 6}));
    // The first match in order is returned, so 4 and not 5 or 6. Without a match the result is
    // nullopt, which cannot be mistaken for a number in the list.
    EXPECT_EQ(ks_match(numbers, [](int n) { return n > 3; }), 4);
    EXPECT_EQ(ks_match(numbers, [](int n) { return n > 9; }), std::nullopt);
    const QStringList names{"Den", "Kitchen", "Deck"};
    // The result has the type of the collection passed in, here a QStringList, and keeps its
    // order.
    EXPECT_EQ(ks_select(names, [](const QString &s) { return s.startsWith("De"); }), (QStringList{"Den", "Deck"}));
}

} // namespace
