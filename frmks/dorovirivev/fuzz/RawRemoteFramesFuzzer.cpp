// What a peer sends to the raw-socket connection: after an optional good handshake, any bytes,
// written to the socket in pieces while the event loop runs. The connection never crashes, reports
// at most one ending, hands on requests only while connected, ends each of its own waiting
// requests at most once, and stays bounded in what it buffers.

#include "FuzzSupport.h"

#include "dorovirivev/CWRConnectionDelegate.h"
#include "dorovirivev/SVDodovevazuRemoteConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Recorder : public SVDodovevazuRemoteConnectionDelegate
{
public:
    void dodovevazuRemoteConnectionDidConnect(SVDodovevazuRemoteConnection *connection) override
    {
        FUZZ_CHECK(!connected && endings == 0);
        connected = true;
        // Requests of our own that replies in the input may answer ("0" and "1").
        for (int i = 0; i < 2; ++i) {
            connection->sendRequest(QStringLiteral("ask"), i, [this](SVDodovevazuRemoteConnection &, const QString &,
                                                                    const QVariant &, const std::optional<Error> &,
                                                                    const QVariant &userInfo) {
                FUZZ_CHECK(!answered[userInfo.toInt()]);
                answered[userInfo.toInt()] = true;
            }, i, 1000);
        }
    }
    void dodovevazuRemoteConnectionDidFailConnectionWithError(SVDodovevazuRemoteConnection *, const Error &) override { ++endings; }
    void dodovevazuRemoteConnectionDidDisconnectWithError(SVDodovevazuRemoteConnection *, const Error &) override { ++endings; }
    bool dodovevazuRemoteConnectionShouldSendRequest(SVDodovevazuRemoteConnection *, const QString &, const QVariant &) override
    {
        return true;
    }
    bool dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *, const QString &request) override
    {
        return request.size() % 2 == 0;
    }
    void dodovevazuRemoteConnectionDidReceiveRequest(SVDodovevazuRemoteConnection *connection, const QString &,
                                                     const QVariant &data, const std::optional<QString> &replyID) override
    {
        FUZZ_CHECK(connection->state() == SVDodovevazuRemoteConnection::kStateConnected);
        ++requests;
        connection->sendReplyForID(replyID, data);
    }
    bool connected = false;
    int endings = 0;
    int requests = 0;
    bool answered[2] = {false, false};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const std::size_t writeSize = std::size_t(input.byte()) * 32 + 1;
    const bool handshake = input.flag();
    const bool peerCloses = input.flag();
    QByteArray stream = input.rest();
    if (handshake)
        stream.prepend(CWRProtocolLine + "majorversion=1,minorversion=7\nOK\n");
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0);
    {
        Recorder delegate;
        SVDodovevazuRemoteConnection connection(&delegate, fds[0], [](double, std::function<void()>) { return nullptr; });
        qsizetype position = 0;
        int quietPasses = 0;
        QElapsedTimer clock;
        clock.start();
        // Until everything is written and read, or the connection ended; the other end's
        // answers are drained so that the connection never waits on a full socket.
        while (clock.elapsed() < 2000 && connection.state() != SVDodovevazuRemoteConnection::kStateClosed) {
            if (position < stream.size()) {
                const qsizetype count = std::min<qsizetype>(qsizetype(writeSize), stream.size() - position);
                const ssize_t n = ::send(fds[1], stream.constData() + position, size_t(count), MSG_NOSIGNAL);
                if (n > 0)
                    position += n;
            } else if (peerCloses) {
                ::shutdown(fds[1], SHUT_WR);
            }
            char sink[65536];
            while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            // All written: a few passes of the loop let the connection read it (a delimited read
            // starts one pass later), then the input is done.
            if (position >= stream.size() && !peerCloses && ++quietPasses > 16)
                break;
        }
        FUZZ_CHECK(delegate.endings <= 1);
        if (delegate.endings == 1)
            FUZZ_CHECK(connection.state() == SVDodovevazuRemoteConnection::kStateClosed);
        FUZZ_CHECK(delegate.requests <= stream.size() / 4);
        connection.close();
        FUZZ_CHECK(connection.outstandingRequestCount() == 0);
        FUZZ_CHECK(!delegate.connected || (delegate.answered[0] && delegate.answered[1]));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
