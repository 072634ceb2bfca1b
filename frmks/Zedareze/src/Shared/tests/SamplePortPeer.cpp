// The other process of the sample-port tests.
//   receive NAME double|stall-first MS   registers NAME; "double" doubles every sample; "stall-first"
//                                        also holds the first block MS milliseconds before answering.
//   mute NAME                            takes connections under NAME and reads, never answers.
//   send NAME CHANNELS FRAMES TIMEOUT [EUID]  sends samples 1, 2, 3, ... once (as EUID when given).
//   raw-send NAME EUID                   as EUID, connects by hand and sends one good block; prints
//                                        "answered", "hung up" or "silent".
// Receivers print "ready" once registered, then "block CHANNELS FRAMES RATE FIRST" per block,
// and end when their standard input closes. A sender prints "yes FIRST LAST" or "no".

#include "Shared/KSAUMessagePortRecieve.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUSampleBlockSocket.h"
#include "Shared/KSAUSampleRegion.h"
#include "SamplePortTestSupport.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void waitForEndOfInput()
{
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

int receive(const QString &name, const char *mode, int stallMilliseconds)
{
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    if (!receiver) {
        std::printf("refused\n");
        return 1;
    }
    const bool stallFirst = std::strcmp(mode, "stall-first") == 0;
    std::atomic<int> blocks{0};
    receiver->resume([&](float *samples, int32_t channels, int32_t frames, double rate) {
        if (stallFirst && blocks.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMilliseconds));
        const float first = samples[0];
        for (int64_t i = 0; i < int64_t(channels) * frames; ++i)
            samples[i] *= 2;
        ++blocks;
        // Only a test's observer: the real callbacks do no I/O.
        std::printf("block %d %d %g %g\n", channels, frames, rate, double(first));
        std::fflush(stdout);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    waitForEndOfInput();
    receiver->invalidate();
    return 0;
}

int mute(const QString &name)
{
    KSAUPortAddress address(name);
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (address.error() != 0 || listener < 0 || bind(listener, address.address(), address.addressLength()) != 0
        || ::listen(listener, 4) != 0) {
        std::printf("refused\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<int> peers;
    for (;;) {
        std::vector<pollfd> polled{{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        for (const int peer : peers)
            polled.push_back({peer, POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0)
            continue;
        if (polled[1].revents)
            break;
        if (polled[0].revents & POLLIN)
            peers.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        for (size_t i = 2; i < polled.size(); ++i) {
            char buffer[272];
            if (polled[i].revents)
                recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
    }
    unlink(address.path());
    return 0;
}

// Another effective uid for the connection's credentials, while the file-system uid stays ours
// so that the private ports folder can still be entered: what the receiver's own check must catch.
bool becomeOtherUid(const char *euid)
{
    if (setresuid(uid_t(-1), uid_t(std::atoi(euid)), uid_t(-1)) != 0) {
        std::printf("setresuid %s\n", std::strerror(errno));
        return false;
    }
    setfsuid(0);
    if (setfsuid(uid_t(-1)) != 0) {
        std::printf("setfsuid refused\n");
        return false;
    }
    return true;
}

int send(const QString &name, int channels, int frames, double timeout, const char *euid)
{
    if (euid && !becomeOtherUid(euid))
        return 2;
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    if (!sender) {
        std::printf("no sender\n");
        return 1;
    }
    std::vector<float> samples(size_t(channels) * size_t(frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i + 1);
    const bool sent = sender->sendMessageWithTimeoutSeconds(timeout, samples.data(), channels, frames, 44100);
    if (sent)
        std::printf("yes %g %g\n", double(samples.front()), double(samples.back()));
    else
        std::printf("no\n");
    return 0;
}

int rawSend(const QString &name, const char *euid)
{
    if (!becomeOtherUid(euid))
        return 2;
    // By hand: the sender itself will not use a ports folder of another owner.
    const int directory = open(KSAUPortAddress::directoryPath().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(directory) + "/" + KSAUPortAddress::fileName(name);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (directory < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::printf("connect %s\n", std::strerror(errno));
        return 1;
    }
    KSAUSampleRegion region;
    if (region.create() != 0)
        return 1;
    // The receiver may hang up before the block is even queued.
    const bool sent = KSAUSendSampleBlock(fd, samplePortTest::goodBlock(0, 2, 64), region.fd(), MSG_NOSIGNAL) > 0;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) {
        std::printf(sent ? "silent\n" : "hung up\n");
        return 0;
    }
    char reply[KSAUSampleBlockReceiveBufferSize];
    const ssize_t received = recv(fd, reply, sizeof reply, 0);
    std::printf(received > 0 ? "answered\n" : "hung up\n");
    return 0;
}

} // namespace

// Back to our own uid before exit: the leak checker of instrumented builds inspects the process
// then, which a process that changed its uid no longer allows.
int asOwnUid(int status)
{
    if (geteuid() != getuid() && setresuid(uid_t(-1), getuid(), uid_t(-1)) != 0)
        return 3;
    return status;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "receive") == 0)
        return receive(QString::fromUtf8(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : 0);
    if (argc >= 3 && std::strcmp(argv[1], "mute") == 0)
        return mute(QString::fromUtf8(argv[2]));
    if (argc >= 6 && std::strcmp(argv[1], "send") == 0)
        return asOwnUid(send(QString::fromUtf8(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                             argc >= 7 ? argv[6] : nullptr));
    if (argc >= 4 && std::strcmp(argv[1], "raw-send") == 0)
        return asOwnUid(rawSend(QString::fromUtf8(argv[2]), argv[3]));
    std::fprintf(stderr, "usage: see the top of SamplePortPeer.cpp\n");
    return 2;
}
