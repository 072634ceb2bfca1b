// Track information out of the DAAP tagged blocks senders send, and its one-line text.
#include "dezovurodarazar/SVSDAAPParser.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

// Builds DAAP blocks by hand and checks what SVSDAAPParser makes of them, down to the encoding it
// reports, and how SVSTrackInfo joins title and artist. An item is a four-byte code, a four-byte
// big-endian length and the content, so nested calls give an mlit block with items inside. The
// length adjustment makes the stated length differ from the real one: 4 bytes of content with 50
// added claim 54. The tests share no state.
QByteArray item(const char *code, const QByteArray &content, int lengthAdjust = 0)
{
    char length[4];
    qToBigEndian(uint32_t(content.size() + lengthAdjust), length);
    return QByteArray(code, 4) + QByteArray(length, 4) + content;
}

} // namespace

TEST(SVSDAAPParser, TrackInformationTable)
{
    struct Row
    {
        const char *name;
        QByteArray data;
        bool found;
        QString title, artist, album;
    };
    const QByteArray all = item("minm", "Title") + item("asar", "Artist") + item("asal", "Album");
    // A code and a length take eight bytes, so a seven-byte block gives no result. In the last row
    // a 32-bit sum of the 8 header bytes and the length 0xFFFFFFFF would wrap round to 7 and seem
    // to fit in the 11 bytes present.
    const Row rows[] = {
        {"all three, with other items between", item("mlit", item("mper", QByteArray(8, '\1')) + all + item("asdk", "\1")), true,
         QStringLiteral("Title"), QStringLiteral("Artist"), QStringLiteral("Album")},
        {"title only", item("mlit", item("minm", "Only")), true, QStringLiteral("Only"), {}, {}},
        {"outer length ignored", item("mlit", all, 1000), true, QStringLiteral("Title"), QStringLiteral("Artist"), QStringLiteral("Album")},
        {"none of the three", item("mlit", item("asdk", "\1") + item("astm", "\0\0\0\1")), false, {}, {}, {}},
        {"not mlit", item("mlcl", all), false, {}, {}, {}},
        {"seven bytes", QByteArray("mlit\0\0\0", 7), false, {}, {}, {}},
        {"only the outer header", item("mlit", ""), false, {}, {}, {}},
        {"eight bytes of content", item("mlit", QByteArray("minm\0\0\0\0", 8)), false, {}, {}, {}},
        {"truncated item keeps what came before", item("mlit", item("minm", "Kept") + item("asar", "Lost", 50)), true,
         QStringLiteral("Kept"), {}, {}},
        {"empty item is skipped", item("mlit", item("minm", "") + item("asar", "Artist")), true, {}, QStringLiteral("Artist"), {}},
        {"Windows-1252 that is not UTF-8", item("mlit", item("minm", "Caf\xe9 \x80 \x93quoted\x94")), true,
         QStringLiteral("Caf\u00e9 \u20ac \u201cquoted\u201d"), {}, {}},
        {"UTF-8", item("mlit", item("asar", "Bj\xc3\xb6rk")), true, {}, QStringLiteral("Bj\u00f6rk"), {}},
        {"undecodable text is skipped", item("mlit", item("minm", "bad \x81 byte") + item("asal", "Album")), true, {}, {},
         QStringLiteral("Album")},
        {"length near 2^32", item("mlit", QByteArray("minm\xff\xff\xff\xff", 8) + "xyz"), false, {}, {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto track = SVSDAAPParser::trackInfoFromDAAP(row.data);
        // A mismatch has to end the test here, because the checks below dereference the track.
        ASSERT_EQ(bool(track), row.found);
        if (!track)
            continue;
        // A null QString equals an empty one, so these comparisons do not tell a missing text from
        // an empty one.
        EXPECT_EQ(track->title(), row.title);
        EXPECT_EQ(track->artist(), row.artist);
        EXPECT_EQ(track->album(), row.album);
    }
}

TEST(SVSDAAPParser, EveryByteOfWindows1252sUpperControlRangeIsTheCodePagesCharacter)
{
    // Checked against the C library's own code page, byte by byte from 0x80 to 0x9F: each beside
    // an "é" in Latin bytes, so that the text is not UTF-8. The five bytes the code page leaves
    // undefined make the text undecodable.
    iconv_t reference = iconv_open("UTF-16LE", "WINDOWS-1252");
    ASSERT_NE(reference, iconv_t(-1));
    for (int byte = 0x80; byte <= 0x9F; ++byte) {
        SCOPED_TRACE(byte);
        char in = char(byte);
        char16_t out[2] = {};
        char *inAt = &in;
        char *outAt = reinterpret_cast<char *>(out);
        size_t inLeft = 1, outLeft = sizeof out;
        // A call without input puts the converter back in its initial state, so a byte that failed
        // in the last round cannot affect this one.
        iconv(reference, nullptr, nullptr, nullptr, nullptr);
        const bool defined = iconv(reference, &inAt, &inLeft, &outAt, &outLeft) != size_t(-1);
        // Bytes from 0x80 to 0x9F are continuation bytes in UTF-8 and cannot start a character,
        // which forces the second encoding.
        const uint8_t text[] = {uint8_t(byte), 0xe9};
        // Starts at a value that neither branch below expects, so the check passes only if the
        // call has written to it.
        SVSDAAPParser::Encoding used = SVSDAAPParser::Encoding::UTF8;
        const QString decoded = SVSDAAPParser::ks_stringWithBytes(text, 2, &used);
        if (!defined) {
            EXPECT_TRUE(decoded.isNull());
            EXPECT_EQ(used, SVSDAAPParser::Encoding::None);
            continue;
        }
        EXPECT_EQ(decoded, QString(QChar(out[0])) + QChar(0xe9));
        EXPECT_EQ(used, SVSDAAPParser::Encoding::Windows1252);
    }
    iconv_close(reference);
}

TEST(SVSDAAPParser, DecodingReportsItsEncoding)
{
    SVSDAAPParser::Encoding used = SVSDAAPParser::Encoding::None;
    // 0xC3 0xA9 is the UTF-8 form of U+00E9: (0x03 << 6) | 0x29 = 0xE9.
    const uint8_t utf8[] = {'a', 0xc3, 0xa9};
    EXPECT_EQ(SVSDAAPParser::ks_stringWithBytes(utf8, 3, &used), QStringLiteral("a\u00e9"));
    EXPECT_EQ(used, SVSDAAPParser::Encoding::UTF8);
    const uint8_t cp1252[] = {0x9c, 0x20, 0xe9};
    EXPECT_EQ(SVSDAAPParser::ks_stringWithBytes(cp1252, 3, &used), QStringLiteral("\u0153 \u00e9"));
    EXPECT_EQ(used, SVSDAAPParser::Encoding::Windows1252);
    const uint8_t undefined[] = {0x8d};
    EXPECT_TRUE(SVSDAAPParser::ks_stringWithBytes(undefined, 1, &used).isNull());
    EXPECT_EQ(used, SVSDAAPParser::Encoding::None);
    // A length of zero is a broken precondition that ends the process. The statement runs in a
    // child process, whose error output must contain the class name.
    EXPECT_DEATH(SVSDAAPParser::ks_stringWithBytes(utf8, 0, &used), "SVSDAAPParser");
}

TEST(SVSTrackInfo, StringValue)
{
    struct Row { const char *title; const char *artist; const char *expected; };
    const Row rows[] = {
        {"Song", "Band", "Song \u2013 Band"}, {"Song", "", "Song"}, {"", "Band", "Band"}, {"", "", ""},
    };
    for (const Row &row : rows) {
        // The constructor takes artist, album, title, while the rows list the title first. The
        // album is set in each row yet must not show in the text.
        const SVSTrackInfo track(QString::fromUtf8(row.artist), QStringLiteral("Album"), QString::fromUtf8(row.title));
        EXPECT_EQ(track.stringValue(), QString::fromUtf8(row.expected));
    }
    EXPECT_TRUE(SVSTrackInfo().stringValue().isEmpty());
}
