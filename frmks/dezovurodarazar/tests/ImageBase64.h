#pragma once
// A picture as a sender puts it in a message: PNG, Base64.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

inline QString pngBase64(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}
