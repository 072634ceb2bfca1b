#pragma once
/// Reads title, artist and album out of the DAAP tagged block a sender sends with SET_PARAMETER
/// ("application/x-dmap-tagged"): an "mlit" item holding "minm", "asar" and "asal" items.

#include "dezovurodarazar/SVSTrackInfo.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class SVSDAAPParser
{
public:
    enum class Encoding { None, UTF8, Windows1252 };

    /// The track, or null when the data is no "mlit" block or holds none of the three fields.
    /// Reading stops at an item that runs past the end; fields read before it are kept.
    static std::shared_ptr<SVSTrackInfo> trackInfoFromDAAP(const QByteArray &data);

    /// Text as UTF-8, else Windows-1252; a null string when neither fits (a byte Windows-1252
    /// leaves undefined). `bytes` and a non-zero `length` are required.
    static QString ks_stringWithBytes(const uint8_t *bytes, size_t length, Encoding *usedEncoding);
};
