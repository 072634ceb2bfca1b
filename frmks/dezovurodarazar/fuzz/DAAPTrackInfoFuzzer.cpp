// The DAAP block of a sender's SET_PARAMETER, read into track information: any input gives a
// track with at least one field, or none, and its one-line text is made of its fields.
//
// Input: the body of the request.

#include "FuzzSupport.h"

#include "dezovurodarazar/SVSDAAPParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto track = SVSDAAPParser::trackInfoFromDAAP(body);
    if (!track)
        return 0;
    FUZZ_CHECK(!track->title().isEmpty() || !track->artist().isEmpty() || !track->album().isEmpty());
    FUZZ_CHECK(track->title().size() + track->artist().size() + track->album().size() <= qsizetype(size));
    const QString text = track->stringValue();
    FUZZ_CHECK(text.isEmpty() || text.contains(track->title()) || text.contains(track->artist()));
    return 0;
}
