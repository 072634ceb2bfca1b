// What a user's script prints, read as the track it describes: whatever the bytes, reading never
// crashes, the length is never negative, artwork is never above the framework's limit, and what
// was read, written out again in the same form, reads back as the same track.

#include "FuzzSupport.h"

#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<TMTrackInformation> info = TMAppleScriptTrackInfoGrabber::trackInfoFromDescriptor(bytes);
    if (!info)
        return 0;
    FUZZ_CHECK(info->length() >= 0);
    FUZZ_CHECK(info->artwork().size() <= TMTrackInformation::maxArtworkBytes);

    QJsonObject again{{QStringLiteral("length"), info->length()}};
    if (!info->name().isNull())
        again.insert(QStringLiteral("name"), info->name());
    if (!info->artist().isNull())
        again.insert(QStringLiteral("artist"), info->artist());
    if (!info->album().isNull())
        again.insert(QStringLiteral("album"), info->album());
    if (!info->artwork().isNull())
        again.insert(QStringLiteral("artwork"), QString::fromLatin1(info->artwork().toBase64()));
    const std::optional<TMTrackInformation> reread =
        TMAppleScriptTrackInfoGrabber::trackInfoFromDescriptor(QJsonDocument(again).toJson(QJsonDocument::Compact));
    FUZZ_CHECK(reread && reread->isEqualToTrackInformation(*info));
    return 0;
}
