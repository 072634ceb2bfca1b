// Square PNG pictures as Base64 text for remote clients.
#include "remote/CWDodovevazuImageEncoder.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

int CWDodovevazuImageEncoder::pixelSide(double size, double scale)
{
    if (!std::isfinite(size) || size < 1)
        return 0;
    if (!std::isfinite(scale) || scale < 1)
        scale = 1;
    const double points = std::min(size, kMaximumSize);
    return int(std::lround(points * std::min(scale, kMaximumScale)));
}

QString CWDodovevazuImageEncoder::scaledBase64ForImage(const QImage &image, int side)
{
    if (image.isNull() || side <= 0)
        return {};
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    {
        QPainter painter(&square);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSize fitted = image.size().scaled(side, side, Qt::KeepAspectRatio);
        painter.drawImage(QRect((side - fitted.width()) / 2, (side - fitted.height()) / 2, fitted.width(), fitted.height()),
                          image);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!square.save(&buffer, "PNG"))
        return {};
    return QString::fromLatin1(png.toBase64());
}

bool CWDodovevazuImageEncoder::canDrawIcons()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

QString CWDodovevazuImageEncoder::base64ForIcon(const QString &key, const QIcon &icon, int side)
{
    if (icon.isNull() || side <= 0 || !canDrawIcons())
        return {};
    // A small rendering tells whether the icon under this key is still the one encoded.
    const QImage probe = icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    if (probe.isNull())
        return {};
    const QByteArray look = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(probe.constBits()), probe.sizeInBytes()), QCryptographicHash::Sha1);
    const QString cacheKey = QStringLiteral("%1\n%2\n%3").arg(key).arg(side).arg(QString::fromLatin1(look.toHex()));
    if (const auto found = m_cache.constFind(cacheKey); found != m_cache.cend())
        return *found;
    const QString encoded = scaledBase64ForImage(icon.pixmap(QSize(side, side)).toImage(), side);
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    m_cache.insert(cacheKey, encoded);
    return encoded;
}
