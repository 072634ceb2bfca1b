#pragma once
/// Pictures for remote clients: a square bitmap of the size asked for (capped at kMaximumSize
/// points and a scale of kMaximumScale), the picture drawn into it keeping its proportions,
/// encoded as PNG and sent as Base64 text. Encoding a large PNG takes tens of milliseconds on the
/// main loop, so icons are encoded once per picture and size and kept. Main thread; without a
/// graphical application object icons cannot be drawn and count as absent.

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QString>

class CWDodovevazuImageEncoder
{
public:
    static constexpr double kMaximumSize = 512;
    static constexpr double kMaximumScale = 2;
    /// How many encodings are kept before the cache starts over.
    static constexpr qsizetype kCacheLimit = 256;

    /// The side in pixels for a size in points and a scale factor, both capped; 0 when the size
    /// is below 1 or not a number.
    static int pixelSide(double size, double scale);
    /// The picture drawn into a transparent square of `side` pixels and encoded; empty for a null
    /// picture or side.
    static QString scaledBase64ForImage(const QImage &image, int side);
    /// Whether icons can be drawn in this process.
    static bool canDrawIcons();

    /// `icon` at `side` pixels, encoded; kept under the key together with what the icon looks like,
    /// so an icon that changed is encoded anew. Empty for a null icon.
    QString base64ForIcon(const QString &key, const QIcon &icon, int side);
    void clear() { m_cache.clear(); }
    qsizetype cachedCount() const { return m_cache.size(); }

private:
    QHash<QString, QString> m_cache;
};
