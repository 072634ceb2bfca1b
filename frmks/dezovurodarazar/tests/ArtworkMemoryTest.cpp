// What artwork costs the receiver in memory: a picture of several megabytes sent in a
// SET_PARAMETER over a real socket, read, handed to the session as an image. The heap the whole
// process held at its most, beyond what it held before, must stay near the picture's own size.
// This binary counts every allocation (the benchmarks' counter), so it has one of its own and
// stays out of sanitizer builds, whose runtimes own malloc.

#include "../../../bench/shell/AllocationCounter.h"
#include "RecordingOwner.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSRTSPConnection.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using receivertest::RecordingOwner;

namespace {

/// An owner that keeps what a session keeps of artwork (the image) and no log lines, as a
/// session does while its debug channel is off.
class QuietOwner : public RecordingOwner
{
public:
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &) override {}
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return false; }
};

/// A picture of noise (which neither format can make much smaller) in `format`, `width` x `height`.
QByteArray noisePicture(const char *format, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<uint32_t *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (random() & 0xffffffu);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 95);
    return bytes;
}

QByteArray request(const QString &method, const QByteArray &headers, const QByteArray &body, int cseq)
{
    return method.toLatin1() + " rtsp://127.0.0.1/4321 RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + headers
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST(ArtworkMemory, APictureCostsLittleMoreThanItsOwnSize)
{
    struct Case
    {
        const char *format;
        const char *contentType;
        int width, height;
    };
    // About 8 MB each: the largest body a request may carry is 8 MiB.
    const Case cases[] = {
        {"PNG", "image/png", 1600, 1600},
        {"JPEG", "image/jpeg", 2500, 2500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const QByteArray picture = noisePicture(c.format, c.width, c.height);
        ASSERT_GT(picture.size(), 6 * 1024 * 1024);
        ASSERT_LE(picture.size(), SVSRTSPReader::kMaxBodyBytes);
        const QByteArray bytes = request(QStringLiteral("ANNOUNCE"), {}, "v=0\r\n", 1)
            + request(QStringLiteral("SET_PARAMETER"), "Content-Type: " + QByteArray(c.contentType) + "\r\n", picture, 2);

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        QuietOwner owner;
        auto connection = std::make_unique<SVSRTSPConnection>(fds[0], &owner);
        connection->run();

        resetHeapPeak();
        const int64_t before = heapBytesInUse();
        // The sender writes while the connection reads; the answers go unread into the socket's
        // buffer (two short responses fit).
        std::thread sender([&] {
            for (qsizetype at = 0; at < bytes.size();) {
                const ssize_t written = ::write(fds[1], bytes.constData() + at, size_t(bytes.size() - at));
                if (written <= 0)
                    break;
                at += written;
            }
        });
        const bool delivered = testenv::waitUntil([&] {
            std::lock_guard guard(owner.lock);
            return !owner.images.isEmpty();
        }, 30s);
        sender.join();
        const int64_t peak = heapBytesPeak() - before;
        {
            std::lock_guard guard(owner.lock);
            ASSERT_TRUE(delivered);
            ASSERT_EQ(owner.images.size(), 1);
            EXPECT_FALSE(owner.images.first().isNull());
        }
        std::cout << c.format << " " << c.width << " x " << c.height << ": " << picture.size() / 1024 << " KiB picture, "
                  << peak / 1024 << " KiB of heap at the most while it was read and made an image" << std::endl;
        // The body once, the image the session keeps, and a little for the rest.
        EXPECT_LE(peak, picture.size() * 3 / 2 + 1024 * 1024);

        ::shutdown(fds[1], SHUT_RDWR);
        owner.signaler()->signalClose();
        connection->stop();
        connection.reset();
        ::close(fds[1]);
    }
}
