// Track information from another program, bounded: whatever the bytes (as artwork and as text),
// bounding never crashes, text comes out short and free of control characters, and artwork is
// either dropped or kept whole as a decodable image.

#include "FuzzSupport.h"

#include "vudoruza/TMTrackInformation.h"

#include <QImage>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    TMTrackInformation info;
    info.setName(QString::fromUtf8(bytes));
    info.setArtist(QString::fromLatin1(bytes));
    info.setArtwork(bytes);
    const TMTrackInformation bounded = info.bounded();
    for (const QString &text : {bounded.name(), bounded.artist()}) {
        FUZZ_CHECK(text.size() <= TMTrackInformation::maxTextLength);
        for (const QChar c : text)
            FUZZ_CHECK(c.category() != QChar::Other_Control);
    }
    FUZZ_CHECK(bounded.artwork().isNull() || bounded.artwork() == bytes);
    if (!bounded.artwork().isNull())
        FUZZ_CHECK(!QImage::fromData(bounded.artwork()).isNull());
    return 0;
}
