// The queued writer against a peer that reads slowly through a small socket buffer, and that
// half-closes before it reads: partial writes keep their item and uuid, every item is reported
// once and in order, and the write side closes only after everything went out.
#include "vadedeza/HWConnection.h"

#include "TestEnv.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class WriteRecorder : public HWConnectionDelegate
{
public:
    void connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid) override
    {
        reported.append(uuid);
        HWConnectionDelegate::connectionWriteStreamDidWriteDataWithUUID(connection, uuid);
    }
    void connectionReadStreamEventEndEncountered(KS_HWConnection *connection) override
    {
        writeStatusAtEnd = connection->writeStreamStatus();
        HWConnectionDelegate::connectionReadStreamEventEndEncountered(connection);
    }
    void connectionDidClose(KS_HWConnection *connection) override
    {
        ++closes;
        HWConnectionDelegate::connectionDidClose(connection);
    }
    QStringList reported;
    std::optional<HWStreamStatus> writeStatusAtEnd;
    int closes = 0;
};

TEST(HWQueuedWriterTest, ASlowHalfClosedReaderGetsEverythingInOrder)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Inherited by the accepted socket: the peer's window stays small, so writes are partial.
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    std::atomic<bool> startReading{false};
    std::atomic<bool> readerDone{false};
    QByteArray received;
    std::thread reader([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) {
            readerDone = true;
            return;
        }
        // It has said all it will say before it reads a byte.
        ::send(peer, "bye", 3, MSG_NOSIGNAL);
        ::shutdown(peer, SHUT_WR);
        while (!startReading)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::recv(peer, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            received.append(buffer, count);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::close(peer);
        readerDone = true;
    });

    // Whatever fails below, the reader ends before the test does.
    const std::unique_ptr<void, std::function<void(void *)>> joinReader(reinterpret_cast<void *>(1), [&](void *) {
        startReading = true;
        ::shutdown(listener, SHUT_RDWR);
        if (reader.joinable())
            reader.join();
        ::close(listener);
    });
    WriteRecorder recorder;
    auto connection = HWClientConnection::create(QStringLiteral("127.0.0.1"), ntohs(address.sin_port));
    ASSERT_FALSE(recorder.openConnection(connection));
    QList<std::shared_ptr<HWWriteStreamData>> items;
    QStringList uuids;
    QByteArray expected;
    for (char fill : {'a', 'b', 'c'}) {
        // Larger than any send buffer the kernel grows to (4 MiB), so no item goes out in one write.
        QByteArray data(6 * 1024 * 1024, fill);
        data[0] = '<';
        expected += data;
        items.append(std::make_shared<HWWriteStreamData>(data));
        uuids.append(items.last()->uuid());
        connection->writeData(items.last());
    }
    const qsizetype whole = items[0]->data().size();

    // The first item went out in part: it is still first, shorter, with the uuid it was made with.
    ASSERT_TRUE(testenv::waitUntil([&] { return items[0]->data().size() < whole; }, std::chrono::seconds(20)));
    EXPECT_EQ(items[0]->uuid(), uuids[0]);
    EXPECT_TRUE(recorder.reported.isEmpty());
    // The peer's end arrived while a write was under way: only the read side closed.
    ASSERT_TRUE(testenv::waitUntil([&] { return connection->readStreamStatus() == HWStreamStatusClosed; }));
    EXPECT_EQ(recorder.writeStatusAtEnd, HWStreamStatusWriting);
    EXPECT_EQ(connection->writeStreamStatus(), HWStreamStatusWriting);
    EXPECT_EQ(recorder.closes, 0);

    startReading = true;
    ASSERT_TRUE(testenv::waitUntil([&] { return readerDone.load(); }, std::chrono::seconds(60)));
    reader.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(recorder.reported, uuids);
    EXPECT_TRUE(testenv::waitUntil([&] { return recorder.closes == 1; }));
    EXPECT_EQ(connection->writeStreamStatus(), HWStreamStatusClosed);
}

} // namespace
