#pragma once
// The image a script reads from the application's artwork property with gdbus.

#include <QImage>
#include <QString>

/// The PNG image in a gdbus answer of one byte array ("(<[byte 0x89, 0x50, ...]>,)"); null when the
/// answer is no byte array or its bytes are no image.
inline QImage imageFromGdbusBytes(const QString &answer)
{
    if (!answer.startsWith(QStringLiteral("(<[byte ")))
        return {};
    QByteArray bytes;
    for (QString element : answer.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0).split(QLatin1Char(','))) {
        element = element.trimmed().remove(QStringLiteral("byte ")).trimmed();
        bool ok = false;
        bytes += char(element.toUInt(&ok, 16));
        if (!ok)
            return {};
    }
    return QImage::fromData(bytes, "PNG");
}
