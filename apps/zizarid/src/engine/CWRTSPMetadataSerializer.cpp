/*
 * Encodes a map of DAAP names and values as one tagged "mlit" container. The DAAP name tables
 * decide the block type for each entry, and the key methods use the same tables to turn
 * four-letter tags into names.
 */
#include "engine/CWRTSPMetadataSerializer.h"

#include "engine/DAAPBlock.h"
#include "dorovirivev/DAAPTypes.h"
#include "virirez/FNLogError.h"

QString CWRTSPMetadataSerializer::artistKey()
{
    return DAAPNameForID(DAAPTag("asar"));
}

QString CWRTSPMetadataSerializer::titleKey()
{
    return DAAPNameForID(DAAPTag("minm"));
}

QString CWRTSPMetadataSerializer::albumKey()
{
    return DAAPNameForID(DAAPTag("asal"));
}

QString CWRTSPMetadataSerializer::songDataKindKey()
{
    return DAAPNameForID(DAAPTag("asdk"));
}

QByteArray CWRTSPMetadataSerializer::dataForMetadata(const QVariantMap &metadata)
{
    QList<DAAPBlockRef> blocks;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it) {
        const QString type = DAAPDataTypeForName(it.key());
        const uint32_t code = DAAPIDForName(it.key());
        if (type == QLatin1String("string")) {
            blocks.append(DAAPStringBlock::blockWithTag(code, it.value()));
        } else if (type == QLatin1String("byte")) {
            // Keeps the low eight bits: 258 is sent as 2 and -1 as 255. A value that does not
            // convert to a number is sent as 0.
            blocks.append(DAAPByteBlock::blockWithTag(code, uint8_t(it.value().toLongLong() & 0xFF)));
        } else {
            FNLogError(QStringLiteral("Unknown type %1 for key %2 when encoding metadata")
                           .arg(type.isNull() ? QStringLiteral("(null)") : type, it.key()));
        }
    }
    // An empty map, or one whose entries were all skipped, still yields an "mlit" block, with no
    // children.
    return DAAPContainerBlock::blockWithTag(DAAPTag("mlit"), blocks)->data();
}
