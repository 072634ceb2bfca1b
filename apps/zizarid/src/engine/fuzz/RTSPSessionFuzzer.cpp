// What a receiver answers an RTSP session, read the way a session reads it: over a connected
// socket whose other end holds the input (one reply or several, for the retry after a 401) and
// then closes. Every request returns, a refused reply is an error, and what a request takes from
// a good reply is usable.
//
// Input: a byte choosing the request, a byte of options (password, Digest case, receiver OS), then
// the bytes the receiver sends.

#include "FuzzSupport.h"

#include "engine/CWRTSPConnection.h"
#include "engine/CWRemoteSpeakerPersonality.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class FixedPassword : public CWRTSPConnectionPasswordDelegate
{
public:
    QString rtspConnectionNeedsPassword(CWRTSPConnection &) override { return QStringLiteral("fuzz-password"); }
};

/// The receiver's end: a listening Unix socket of this process, in the abstract namespace so that
/// no file is left behind.
int gListener = -1;
QByteArray gAddress;

void listen()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QByteArrayLiteral("zizarid-fuzz-rtsp-") + QByteArray::number(::getpid());
    std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    gListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(gListener >= 0);
    FUZZ_CHECK(::bind(gListener, reinterpret_cast<const sockaddr *>(&address), length) == 0);
    FUZZ_CHECK(::listen(gListener, 4) == 0);
    gAddress = QByteArray(reinterpret_cast<const char *>(&address), qsizetype(length));
}

/// Sends what fits into the socket without blocking, then ends the stream.
void sendAndClose(int socket, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result = ::send(socket, bytes.constData() + sent, std::size_t(bytes.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result <= 0 && errno != EINTR)
            break;
        sent += result > 0 ? result : 0;
    }
    ::shutdown(socket, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    listen();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t request = input.byte() % 4;
    const uint8_t options = input.byte();
    const QByteArray reply = input.rest();

    CWRemoteSpeakerPersonality personality;
    personality.setWantsLowercaseAuthorization(options & 2 ? 1 : 2);
    personality.setIsOS27OrHigher(options & 4 ? 1 : 2);
    const auto password = std::make_shared<FixedPassword>();
    std::weak_ptr<CWRTSPConnectionPasswordDelegate> delegate;
    if (options & 1)
        delegate = password;
    CWRTSPConnection connection(&personality, delegate, QString(), QString(), QString(), 0, QStringLiteral("Fuzz speaker"));
    // The input is all there before the first read and then ends: no step ever waits for long.
    CWRTSPConnection::Timeouts timeouts;
    timeouts.connect = timeouts.write = timeouts.reply = timeouts.replyTotal = 10.0;
    timeouts.recordFailurePause = 0.0;
    connection._setTimeouts(timeouts);
    connection.setAddress(gAddress);
    FUZZ_CHECK(!connection.connect());
    const int receiver = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(receiver >= 0);
    sendAndClose(receiver, reply);

    switch (request) {
    case 0:
        if (!connection.rtspOptions())
            FUZZ_CHECK(personality.supportsGetParameter() == 1 || personality.supportsGetParameter() == 2);
        break;
    case 1: {
        QString volume;
        if (!connection.rtspGetVolume(&volume))
            FUZZ_CHECK(!volume.contains(u'\r') && !volume.contains(u'\n'));
        break;
    }
    case 2:
        if (!connection.rtspSetup()) {
            FUZZ_CHECK(connection.rtpInitialState().networkPort != 0);
            FUZZ_CHECK(connection.controlPort() != 0 && connection.timingPort() != 0);
            FUZZ_CHECK(!connection.serverSessionID().isEmpty());
        }
        break;
    case 3:
        (void)connection.rtspPoll();
        break;
    }
    connection.close();
    ::close(receiver);
    return 0;
}
