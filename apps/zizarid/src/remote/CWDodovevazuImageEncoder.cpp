// Square PNG pictures as Base64 text for remote clients.
#include "remote/CWDodovevazuImageEncoder.h"

#include "foundation/DispatchQueue.h"
#include "foundation/HandOff.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

/// One call of encodeIcons: its answers so far and who is told when all are there.
struct CWDodovevazuImageEncoder::Batch
{
    QList<KeyedIcon> icons;
    int side = 0;
    // One slot per icon, in the order asked for; a slot stays empty when its icon cannot be drawn.
    QStringList encodings;
    /// The next icon to take; those before it are answered or waited for.
    qsizetype next = 0;
    // Icons whose encoding is still to come, from a job of this batch or of another.
    qsizetype waiting = 0;
    IconsDone done;

    void finishIfComplete()
    {
        // Nothing waiting is not enough: between two passes the encodings under way may all have
        // arrived while icons are still to be taken.
        if (waiting > 0 || next < icons.size() || !done)
            return;
        // Moved out and cleared before the call, so `done` runs once at most, even if it leads
        // back here.
        IconsDone call = std::move(done);
        done = nullptr;
        call(encodings);
    }
};

CWDodovevazuImageEncoder::CWDodovevazuImageEncoder()
    : m_workers(std::make_unique<QThreadPool>()), m_self(std::make_shared<CWDodovevazuImageEncoder *>(this))
{
    // PNG encoding is the work: a few threads, leaving the rest of the machine to the audio.
    m_workers->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
}

CWDodovevazuImageEncoder::~CWDodovevazuImageEncoder()
{
    // This is the lasting reference behind the workers' weak pointers: once it is gone, blocks
    // already posted to the main queue do nothing. Then jobs not yet started are dropped, and the
    // running ones are waited for.
    m_self.reset();
    m_workers->clear();
    m_workers->waitForDone();
}

int CWDodovevazuImageEncoder::pixelSide(double size, double scale)
{
    // A bad size gives no picture, but a bad scale just counts as 1. A size of 600 at scale 3 is
    // capped to 512 and 2, so 1024 pixels; 100.4 at 1.5 is 150.6, rounded to 151.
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
        // The inner scope ends the painter before the square is saved.
        QPainter painter(&square);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The longer side fills the square and the rest is centred: 200x100 in a side of 64
        // becomes 64x32, drawn at x 0 and y 16. Smaller pictures are enlarged the same way.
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
    // The cast gives null both without an application object and with a plain QCoreApplication;
    // pixmaps need the graphical one.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

QString CWDodovevazuImageEncoder::cacheKeyForIcon(const QString &key, const QIcon &icon, int side)
{
    if (icon.isNull() || side <= 0 || !canDrawIcons())
        return {};
    // A small rendering tells whether the icon under this key is still the one encoded.
    const QImage probe = icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    if (probe.isNull())
        return {};
    // The probe was converted to one fixed format, so equal looks give equal bytes to hash.
    const QByteArray look = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(probe.constBits()), probe.sizeInBytes()), QCryptographicHash::Sha1);
    return QStringLiteral("%1\n%2\n%3").arg(key).arg(side).arg(QString::fromLatin1(look.toHex()));
}

void CWDodovevazuImageEncoder::keep(const QString &cacheKey, const QString &encoded)
{
    // Checked before the insert, so the cache never exceeds the limit: with 256 kept, the next one
    // empties it and stands alone.
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    m_cache.insert(cacheKey, encoded);
}

QString CWDodovevazuImageEncoder::base64ForIcon(const QString &key, const QIcon &icon, int side)
{
    const QString cacheKey = cacheKeyForIcon(key, icon, side);
    if (cacheKey.isEmpty())
        return {};
    if (const auto found = m_cache.constFind(cacheKey); found != m_cache.cend())
        return *found;
    // A miss is drawn and encoded right here, and the caller waits for it; encodings under way on
    // the workers are not looked at.
    const QString encoded = scaledBase64ForImage(icon.pixmap(QSize(side, side)).toImage(), side);
    keep(cacheKey, encoded);
    return encoded;
}

void CWDodovevazuImageEncoder::encodeIcons(QList<KeyedIcon> icons, int side, IconsDone done)
{
    auto batch = std::make_shared<Batch>();
    // The size must be read before the next line moves the list away.
    batch->encodings = QStringList(icons.size());
    batch->icons = std::move(icons);
    batch->side = side;
    batch->done = std::move(done);
    advance(batch);
}

void CWDodovevazuImageEncoder::advance(const std::shared_ptr<Batch> &batch)
{
    // For icons A (kept), B, B again and C, the first pass answers A, starts B and posts the rest.
    // If B is still being encoded on the second pass, the repeat joins it and C is started;
    // `waiting` is then 3, and the last answer to arrive calls `done`.
    while (batch->next < batch->icons.size()) {
        const qsizetype index = batch->next++;
        const QIcon &icon = batch->icons[index].second;
        const QString cacheKey = cacheKeyForIcon(batch->icons[index].first, icon, batch->side);
        if (cacheKey.isEmpty())
            continue;
        if (const auto found = m_cache.constFind(cacheKey); found != m_cache.cend()) {
            batch->encodings[index] = *found;
            continue;
        }
        ++batch->waiting;
        // Asked before the next line, whose `[]` creates the entry and would make every icon look
        // under way.
        const bool underWay = m_encoding.contains(cacheKey);
        // The waiter holds the batch, which keeps it alive until its last answer is in.
        m_encoding[cacheKey] << [batch, index](const QString &encoded) {
            batch->encodings[index] = encoded;
            --batch->waiting;
            batch->finishIfComplete();
        };
        // The job already running answers this waiter too. Nothing was drawn, so the pass goes on
        // to the next icon.
        if (underWay)
            continue;
        // Icons are drawn here (they are not to be used off the main thread); the scaling into
        // the square and the PNG encoding, the long part, on a worker.
        const int side = batch->side;
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        const std::weak_ptr<CWDodovevazuImageEncoder *> self = m_self;
        // The worker gets copies and the weak pointer only; cache and waiters are touched back on
        // the main queue, if the encoder still exists.
        m_workers->start(foundation::handOff([image, side, cacheKey, self] {
            const QString encoded = scaledBase64ForImage(image, side);
            DispatchQueue::main().async([self, cacheKey, encoded] {
                if (const auto alive = self.lock())
                    (*alive)->finishEncoding(cacheKey, encoded);
            });
        }));
        // One icon drawn a pass: the loop serves others between them.
        if (batch->next < batch->icons.size()) {
            DispatchQueue::main().async([self, batch] {
                if (const auto alive = self.lock())
                    (*alive)->advance(batch);
            });
            return;
        }
    }
    // Reached once all icons are taken. With every icon kept or not drawable, or an empty list,
    // `done` is called here; otherwise the last waiter calls it.
    batch->finishIfComplete();
}

void CWDodovevazuImageEncoder::finishEncoding(const QString &cacheKey, const QString &encoded)
{
    // Kept before anyone is told, so a `done` that asks for the same icon again finds it in the
    // cache.
    keep(cacheKey, encoded);
    // Taken out of the map before the calls: a waiter may run a `done` that starts another batch
    // and changes `m_encoding` during this loop.
    const auto waiters = m_encoding.take(cacheKey);
    for (const auto &waiter : waiters)
        waiter(encoded);
}
