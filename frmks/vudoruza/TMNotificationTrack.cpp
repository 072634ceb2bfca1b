/*
 * Converts a notification's loosely typed user info into track information, reading each field as
 * text so that a value of an unexpected type counts as missing.
 */
#include "vudoruza/TMNotificationTrack.h"

#include "virirez/FNLogError.h"
#include "vudoruza/TMNowPlayingFile.h"

QString TMUserInfoText(const QVariantMap &userInfo, const char *key)
{
    const QVariant value = userInfo.value(QLatin1String(key));
    // The stored type decides, not what QVariant could convert: the integer 45 gives "45", while a
    // bool or a double gives null.
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Short: case QMetaType::UShort: case QMetaType::UChar:
        return QString::number(value.toLongLong());
    default:
        return QString();
    }
}

TMTrackInformation TMTrackInformationFromUserInfo(const QVariantMap &userInfo, const TMNotificationTrackKeys &keys, const char *application)
{
    TMTrackInformation info;
    info.setName(TMUserInfoText(userInfo, keys.name));
    info.setArtist(TMUserInfoText(userInfo, keys.artist));
    info.setAlbum(TMUserInfoText(userInfo, keys.album));
    const QString time = TMUserInfoText(userInfo, keys.time);
    // A missing time is passed over silently, but an empty string goes on to the parser and is
    // logged as invalid.
    if (!time.isNull()) {
        const uint64_t length = TMTrackLengthFromTimeString(time);
        if (length == TMTrackLengthInvalid)
            FNLogError(QStringLiteral("Invalid song time from %1: %2").arg(QLatin1String(application), time.left(64)));
        else if (length > 0)
            info.setLength(int32_t(length));
    }
    return info;
}
