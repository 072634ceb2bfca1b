#pragma once
/// Track metadata for AirPlay 1 receivers: a map of DAAP names to values becomes one "mlit"
/// listing item, the body of a SET_PARAMETER of type "application/x-dmap-tagged".

#include <QByteArray>
#include <QString>
#include <QVariantMap>

class CWRTSPMetadataSerializer
{
public:
    CWRTSPMetadataSerializer() = delete;

    /// "daap.songartist"
    static QString artistKey();
    /// "dmap.itemname"
    static QString titleKey();
    /// "daap.songalbum"
    static QString albumKey();
    /// "daap.songdatakind"
    static QString songDataKindKey();

    /// The "mlit" block holding one block per entry: a string block for names of type "string",
    /// a byte block (the value modulo 256) for type "byte". Entries of other types or unknown
    /// names are logged and left out. The children follow the map's order.
    static QByteArray dataForMetadata(const QVariantMap &metadata);
};
