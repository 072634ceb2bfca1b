/*
 * Decodes a now-playing file into track information, and parses the time strings found there and
 * in notifications. The parser goes through the text once, a repeated key replacing the earlier
 * value. Embedded artwork is decoded only after the last line, so it takes precedence over an
 * artwork address wherever the two stand in the file.
 */
#include "vudoruza/TMNowPlayingFile.h"

#include "virirez/FNLogError.h"

#include <QStringDecoder>

namespace {

/// A part of a time string: digits only (no sign, no space, no other character), at most `max`.
bool timePart(QStringView text, uint64_t max, uint64_t *value)
{
    if (text.isEmpty())
        return false;
    uint64_t result = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + uint64_t(c.unicode() - '0');
        // Checked after each digit, so a long run of digits cannot overflow: with a maximum of 59,
        // "600" already fails at 60. The output is written only on success.
        if (result > max)
            return false;
    }
    *value = result;
    return true;
}

QString decodeText(const QByteArray &bytes)
{
    if (const auto encoding = QStringConverter::encodingForData(bytes)) {
        QStringDecoder decoder(*encoding);
        return decoder.decode(bytes);
    }
    // Stateless makes a sequence cut off at the end count as an error, instead of being kept for a
    // next call, so such text falls back to Latin-1.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

bool isNewline(QChar c)
{
    switch (c.unicode()) {
    case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

} // namespace

uint64_t TMTrackLengthFromTimeString(const QString &timeString)
{
    const QList<QStringView> parts = QStringView(timeString).split(QLatin1Char(':'));
    if (parts.size() > 3)
        return TMTrackLengthInvalid;
    uint64_t seconds = 0, minutes = 0, hours = 0;
    // Parts are taken from the right, as seconds are always there: "3:25" gives 3 * 60 + 25 = 205,
    // and "1:02:03" gives 3723. Splitting an empty string still yields one empty part, which
    // timePart() refuses.
    const qsizetype n = parts.size();
    if (!timePart(parts[n - 1], 59, &seconds))
        return TMTrackLengthInvalid;
    if (n >= 2 && !timePart(parts[n - 2], 59, &minutes))
        return TMTrackLengthInvalid;
    if (n == 3 && !timePart(parts[0], 10000, &hours))
        return TMTrackLengthInvalid;
    return hours * 3600 + minutes * 60 + seconds;
}

TMNowPlayingFileContents TMParseNowPlayingFile(const QByteArray &bytes)
{
    TMNowPlayingFileContents contents;
    const QString text = decodeText(bytes);
    QByteArray artworkData;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && !isNewline(text[end]))
            ++end;
        const QStringView line = QStringView(text).mid(start, end - start);
        start = end + 1;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Also passes over the empty line that appears between the two characters of a CR LF
        // ending.
        if (colon < 0)
            continue;
        const QString key = line.left(colon).trimmed().toString().toLower();
        // Only the first colon separates, so "Time: 3:25" keeps the value "3:25" and an address
        // keeps its own colons.
        const QString value = line.mid(colon + 1).trimmed().toString();
        if (key.isEmpty() || value.isEmpty() || value.compare(QLatin1String("n/a"), Qt::CaseInsensitive) == 0)
            continue;
        if (key == QLatin1String("title")) {
            contents.info.setName(value);
        } else if (key == QLatin1String("artist")) {
            contents.info.setArtist(value);
        } else if (key == QLatin1String("album")) {
            contents.info.setAlbum(value);
        } else if (key == QLatin1String("time")) {
            const uint64_t length = TMTrackLengthFromTimeString(value);
            if (length == TMTrackLengthInvalid)
                FNLogError(QStringLiteral("Invalid time in now playing file: %1").arg(value.left(64)));
            else if (length > 0)
                contents.info.setLength(int32_t(length)); // at most 10000:59:59, well inside
        } else if (key == QLatin1String("artwork")) {
            contents.artworkURL = value;
        } else if (key == QLatin1String("artworkdata")) {
            artworkData = value.toLatin1();
        } else {
            continue;
        }
        // A known key counts even if its value was of no use, such as an invalid time; unknown
        // keys have skipped this.
        ++contents.entries;
    }
    if (!artworkData.isEmpty()) {
        // One character outside the Base64 alphabet rejects the whole value. The artwork address,
        // if there is one, then stays in place for the caller.
        const auto decoded = QByteArray::fromBase64Encoding(artworkData, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && TMTrackInformation::isUsableArtwork(decoded.decoded)) {
            contents.info.setArtwork(decoded.decoded);
            contents.artworkURL.clear();
        }
    }
    return contents;
}
