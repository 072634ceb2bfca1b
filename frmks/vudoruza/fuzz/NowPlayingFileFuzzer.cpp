// A now-playing file as another application wrote it, whatever its bytes: reading never crashes,
// the values come out trimmed and on one line each, the length within the time string's range,
// artwork only as a usable image (and then no address beside it), and a time string alone gives
// seconds within range or the error value.

#include "FuzzSupport.h"

#include "vudoruza/TMNowPlayingFile.h"

namespace {

bool isOneTrimmedLine(const QString &value)
{
    if (value.isNull())
        return true;
    if (value.isEmpty() || value != value.trimmed() || value.compare(QLatin1String("n/a"), Qt::CaseInsensitive) == 0)
        return false;
    for (const QChar c : value) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0x2028 || c.unicode() == 0x2029 || c.unicode() == 0x85)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const TMNowPlayingFileContents contents = TMParseNowPlayingFile(bytes);
    FUZZ_CHECK(contents.entries >= 0);
    FUZZ_CHECK(isOneTrimmedLine(contents.info.name()));
    FUZZ_CHECK(isOneTrimmedLine(contents.info.artist()));
    FUZZ_CHECK(isOneTrimmedLine(contents.info.album()));
    FUZZ_CHECK(contents.info.length() >= 0 && contents.info.length() <= 10000 * 3600 + 59 * 60 + 59);
    if (!contents.info.artwork().isNull()) {
        FUZZ_CHECK(TMTrackInformation::isUsableArtwork(contents.info.artwork()));
        FUZZ_CHECK(contents.artworkURL.isEmpty());
    }
    if (contents.entries == 0)
        FUZZ_CHECK(contents.info.name().isNull() && contents.info.artist().isNull() && contents.artworkURL.isEmpty());

    const uint64_t seconds = TMTrackLengthFromTimeString(QString::fromUtf8(bytes));
    FUZZ_CHECK(seconds == TMTrackLengthInvalid || seconds <= 10000 * 3600 + 59 * 60 + 59);
    return 0;
}
