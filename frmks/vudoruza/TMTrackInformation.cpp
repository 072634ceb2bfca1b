/*
 * Compares track records and cuts them down to bounded sizes. bounded() works on a copy: each text
 * goes through boundedText, and artwork that isUsableArtwork refuses is dropped while the rest of
 * the record is kept.
 */
#include "vudoruza/TMTrackInformation.h"

#include "vudoruza/Vudoruza.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace {

// A null text stays null, since description() tells it from an empty one. Each control character,
// such as a tab or line break, becomes one space, so the length stays within the limit.
QString boundedText(const QString &text)
{
    if (text.isNull())
        return text;
    QString result = text.left(TMTrackInformation::maxTextLength);
    // Never end on half of a surrogate pair.
    if (!result.isEmpty() && result.back().isHighSurrogate())
        result.chop(1);
    for (QChar &c : result) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return result;
}

/// Whether the bytes are an image of a sensible size: read the header first, so that a small file
/// that claims a huge picture is refused before anything is decoded.
bool decodesAsImage(const QByteArray &data)
{
    // A side of 8192 passes and 8193 does not; at four bytes a pixel the largest picture let
    // through would take 256 MiB.
    constexpr int kMaxSide = 8192;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A format that cannot tell its size without decoding gives an invalid size here and is
    // refused.
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide)
        return false;
    return !reader.read().isNull();
}

} // namespace

bool TMTrackInformation::isEqualToTrackInformation(const TMTrackInformation &trackInfo) const
{
    return m_length == trackInfo.m_length && TMSameValue(m_name, trackInfo.m_name) && TMSameValue(m_album, trackInfo.m_album)
        && TMSameValue(m_artist, trackInfo.m_artist) && TMSameValue(m_artwork, trackInfo.m_artwork);
}

QString TMTrackInformation::description() const
{
    return QString::asprintf("<TMTrackInformation %p: album:%s artist:%s length:%d name:%s artwork:%p", static_cast<const void *>(this),
                             qUtf8Printable(m_album.isNull() ? QStringLiteral("(null)") : m_album),
                             qUtf8Printable(m_artist.isNull() ? QStringLiteral("(null)") : m_artist), m_length,
                             qUtf8Printable(m_name.isNull() ? QStringLiteral("(null)") : m_name),
                             m_artwork.isNull() ? nullptr : static_cast<const void *>(m_artwork.constData()));
}

TMTrackInformation TMTrackInformation::bounded() const
{
    TMTrackInformation result = *this;
    result.m_album = boundedText(m_album);
    result.m_artist = boundedText(m_artist);
    result.m_name = boundedText(m_name);
    if (!m_artwork.isNull() && !isUsableArtwork(m_artwork))
        result.m_artwork = QByteArray();
    return result;
}

// The cheap length checks come first, so oversized data never reaches the decoder. The image is
// then decoded in full, since a readable header alone does not show that the rest can be used.
bool TMTrackInformation::isUsableArtwork(const QByteArray &artwork)
{
    return !artwork.isEmpty() && artwork.size() <= maxArtworkBytes && decodesAsImage(artwork);
}
