#pragma once
/// The artwork as scripts read it: PNG data, encoded once per picture on a worker thread. A
/// picture of 2048 pixels square takes most of a second to encode, and scripts may ask for it ten
/// times a second; the thread that runs the windows only hands the picture over and takes the
/// data back.
///
/// Main thread only (the encoding itself runs on the global thread pool).

#include <QByteArray>
#include <QImage>

#include <functional>
#include <memory>

class SVSArtworkData
{
public:
    /// `didEncode` is told, on the main thread, when the data of the picture asked for last is
    /// ready (and not for a picture that was replaced while it was encoded).
    explicit SVSArtworkData(std::function<void()> didEncode = {});
    ~SVSArtworkData();
    SVSArtworkData(const SVSArtworkData &) = delete;
    SVSArtworkData &operator=(const SVSArtworkData &) = delete;

    /// The PNG data of `image` once it is encoded; empty for no image, and while the image is
    /// being encoded (which the first call for a picture starts).
    QByteArray dataFor(const QImage &image);
    /// How many pictures were encoded so far.
    quint64 encodedCount() const { return m_encodedCount; }

private:
    void encodeCurrent();

    std::function<void()> m_didEncode;
    QImage m_image;
    qint64 m_key = 0;
    QByteArray m_data;
    bool m_isEncoding = false;
    quint64 m_encodedCount = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
