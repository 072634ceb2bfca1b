/*
 * Steps through the items inside the outer block by their own lengths, decoding the wanted texts
 * into one track and passing over other codes. Each item is a 4-byte code, a 4-byte big-endian
 * length and that many bytes of content. A text that can't be decoded leaves its field unset
 * without ending the walk.
 */
#include "dezovurodarazar/SVSDAAPParser.h"

#include "dorovirivev/DAAPTypes.h"
#include "foundation/Assert.h"

#include <QStringDecoder>

namespace {

constexpr uint32_t kItemTag = DAAPTag("mlit");
constexpr uint32_t kTitleTag = DAAPTag("minm");
constexpr uint32_t kArtistTag = DAAPTag("asar");
constexpr uint32_t kAlbumTag = DAAPTag("asal");
constexpr size_t kHeaderBytes = 8;

// The bytes are widened before shifting, since a byte of 0x80 or more moved up 24 bits would
// overflow a signed int. 00 00 01 02 gives 258.
uint32_t bigEndian32(const uint8_t *bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// Windows-1252's characters for 0x80-0x9F; 0 where the code page defines none.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

} // namespace

// UTF-8 goes first because its errors can be detected, while Windows-1252 accepts nearly any
// bytes. 43 61 66 E9 is broken UTF-8 and so becomes "Café". `usedEncoding` may be null.
QString SVSDAAPParser::ks_stringWithBytes(const uint8_t *bytes, size_t length, Encoding *usedEncoding)
{
    FN_PARAMETER_ASSERT(bytes != nullptr);
    FN_PARAMETER_ASSERT(length != 0);
    // Wraps the caller's bytes without copying them; they are only read during this call.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), qsizetype(length));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(data);
    if (!utf8.hasError()) {
        if (usedEncoding)
            *usedEncoding = Encoding::UTF8;
        return text;
    }
    text = QString(qsizetype(length), Qt::Uninitialized);
    for (size_t i = 0; i < length; ++i) {
        char16_t c = bytes[i];
        // Outside this range Windows-1252 bytes equal their Unicode values; inside it the table
        // decides, so 0x93 becomes U+201C.
        if (c >= 0x80 && c <= 0x9F) {
            c = kWindows1252High[c - 0x80];
            if (c == 0) {
                if (usedEncoding)
                    *usedEncoding = Encoding::None;
                return {};
            }
        }
        text[qsizetype(i)] = QChar(c);
    }
    if (usedEncoding)
        *usedEncoding = Encoding::Windows1252;
    return text;
}

std::shared_ptr<SVSTrackInfo> SVSDAAPParser::trackInfoFromDAAP(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    const size_t size = size_t(data.size());
    // The size test comes first, so that the tag is read only when a whole header is there.
    if (size <= 7 || bigEndian32(bytes) != kItemTag)
        return nullptr;
    // The outer length is not trusted: the rest of the data is the content.
    if (size - kHeaderBytes <= kHeaderBytes)
        return nullptr;
    auto track = std::make_shared<SVSTrackInfo>();
    bool found = false;
    size_t offset = kHeaderBytes;
    // `offset` never passes `size`, so the unsigned subtraction can't wrap. Eight bytes or fewer
    // left can hold no content and end the walk.
    while (size - offset > kHeaderBytes) {
        const uint32_t code = bigEndian32(bytes + offset);
        const uint32_t length = bigEndian32(bytes + offset + 4);
        offset += kHeaderBytes;
        // Compared with what is left rather than by adding to `offset`, so a huge length can't
        // overflow the sum.
        if (length > size - offset)
            break;
        // An empty item is skipped here because ks_stringWithBytes asserts a non-zero length.
        if (length > 0 && (code == kTitleTag || code == kArtistTag || code == kAlbumTag)) {
            const QString text = ks_stringWithBytes(bytes + offset, length, nullptr);
            if (!text.isNull()) {
                found = true;
                if (code == kTitleTag)
                    track->setTitle(text);
                else if (code == kArtistTag)
                    track->setArtist(text);
                else
                    track->setAlbum(text);
            }
        }
        // In a 20-byte block with one 4-byte title, `offset` goes from 8 to 16 past the header,
        // then to 20, and the loop ends.
        offset += length;
    }
    return found ? track : nullptr;
}
