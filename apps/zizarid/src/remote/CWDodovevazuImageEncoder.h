#pragma once
/// Pictures for remote clients: a square bitmap of the size asked for (capped at kMaximumSize
/// points and a scale of kMaximumScale), the picture drawn into it keeping its proportions,
/// encoded as PNG and sent as Base64 text. Encoding a large PNG takes tens of milliseconds, so
/// icons are encoded once per picture and size and kept, and a batch of icons not kept yet is
/// drawn and encoded on worker threads while the main loop goes on. Main thread (the workers
/// touch only images); without a graphical application object icons cannot be drawn and count as
/// absent.

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class QThreadPool;

class CWDodovevazuImageEncoder
{
public:
    static constexpr double kMaximumSize = 512;
    static constexpr double kMaximumScale = 2;
    /// How many encodings are kept before the cache starts over.
    static constexpr qsizetype kCacheLimit = 256;

    CWDodovevazuImageEncoder();
    /// Waits for the encodings under way; what they would have answered is not called.
    ~CWDodovevazuImageEncoder();
    CWDodovevazuImageEncoder(const CWDodovevazuImageEncoder &) = delete;
    CWDodovevazuImageEncoder &operator=(const CWDodovevazuImageEncoder &) = delete;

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

    /// A picture to encode under its key, as for base64ForIcon.
    using KeyedIcon = std::pair<QString, QIcon>;
    using IconsDone = std::function<void(const QStringList &encodings)>;
    /// The icons at `side` pixels, encoded as base64ForIcon does, answered together to `done` on
    /// the main loop in the order given. Kept encodings are taken at once; the others are drawn
    /// one a loop pass and encoded on the workers, an icon asked for again meanwhile waiting for
    /// the encoding under way. With every encoding kept `done` runs before this returns.
    void encodeIcons(QList<KeyedIcon> icons, int side, IconsDone done);

    void clear() { m_cache.clear(); }
    qsizetype cachedCount() const { return m_cache.size(); }

private:
    struct Batch;
    /// The key an icon's encoding is kept under: empty when the icon cannot be drawn.
    static QString cacheKeyForIcon(const QString &key, const QIcon &icon, int side);
    void keep(const QString &cacheKey, const QString &encoded);
    /// Takes the next icons of the batch, up to and including one to draw; then the rest on a
    /// later pass.
    void advance(const std::shared_ptr<Batch> &batch);
    void finishEncoding(const QString &cacheKey, const QString &encoded);

    QHash<QString, QString> m_cache;
    /// Those waiting for an encoding under way, by its cache key.
    QHash<QString, QList<std::function<void(const QString &)>>> m_encoding;
    std::unique_ptr<QThreadPool> m_workers;
    /// Gone with the encoder: what the workers post back finds nothing to answer then.
    std::shared_ptr<CWDodovevazuImageEncoder *> m_self;
};
