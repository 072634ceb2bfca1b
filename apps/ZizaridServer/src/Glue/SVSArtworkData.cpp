// The artwork as scripts read it: PNG data, encoded once per picture on a worker thread.
#include "Glue/SVSArtworkData.h"

#include "foundation/HandOff.h"
#include "virirez/FNMemory.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QThreadPool>

SVSArtworkData::SVSArtworkData(std::function<void()> didEncode) : m_didEncode(std::move(didEncode)) {}

SVSArtworkData::~SVSArtworkData()
{
    *m_alive = false;
}

QByteArray SVSArtworkData::dataFor(const QImage &image)
{
    if (image.isNull()) {
        m_image = QImage();
        m_key = 0;
        m_data.clear();
        return {};
    }
    if (image.cacheKey() == m_key)
        return m_data;
    // A new picture: what was kept of the old one goes now.
    m_image = image;
    m_key = image.cacheKey();
    m_data = QByteArray();
    encodeCurrent();
    return {};
}

void SVSArtworkData::encodeCurrent()
{
    // One encoding at a time: a picture that comes meanwhile is encoded after it.
    if (m_isEncoding || m_image.isNull())
        return;
    m_isEncoding = true;
    QThreadPool::globalInstance()->start(foundation::handOff([image = m_image, key = m_key, alive = std::weak_ptr<bool>(m_alive), this] {
        QByteArray data;
        {
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        }
        // The encoder's working memory is megabytes for a large picture, kept by this thread's
        // allocator arena otherwise.
        FNReturnFreeMemoryToSystem();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            foundation::handOff([data = std::move(data), key, alive, this]() mutable {
                if (const auto strong = alive.lock(); !strong || !*strong)
                    return;
                m_isEncoding = false;
                ++m_encodedCount;
                if (key != m_key) {
                    encodeCurrent();
                    return;
                }
                m_data = std::move(data);
                if (m_didEncode)
                    m_didEncode();
            }),
            Qt::QueuedConnection);
    }));
}
