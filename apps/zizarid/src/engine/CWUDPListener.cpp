#include "engine/CWUDPListener.h"

#include "engine/CWRealtimeLock.h"
#include "zirorez/DatagramArrival.h"
#include "zirorez/au_time.h"
#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"
#include "virirez/FNThreads.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The largest datagram any listener accepts, plus the one byte that shows a datagram too long.
constexpr std::size_t kReadBufferSize = 64;

} // namespace

CWUDPListener::CWUDPListener(const QString &className) : mClassName(className)
{
    if (::pipe2(mWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        FNLogError(QStringLiteral("%1 could not make its wake-up pipe: %2").arg(mClassName, QString::fromLocal8Bit(std::strerror(errno))));
        mWakePipe[0] = mWakePipe[1] = -1;
    }
}

CWUDPListener::~CWUDPListener()
{
    {
        std::lock_guard lock(mLock);
        // Stopping here would be too late: the thread may already have called into a subclass
        // whose members are gone.
        FN_ASSERT(!mThreadRunning, "a listener's subclass must call stopListeningForGood() in its destructor");
        _closeSocketsLocked();
    }
    for (int fd : mWakePipe)
        if (fd >= 0)
            ::close(fd);
}

void CWUDPListener::stopListeningForGood()
{
    std::unique_lock lock(mLock);
    *mAlive = false;
    mRestart = false;
    _clients.clear();
    if (mThreadRunning) {
        mStopped = true;
        _wake();
        mThreadExited.wait(lock, [this] { return !mThreadRunning; });
    }
    _closeSocketsLocked();
    mPort = 0;
    // Set for good: nothing starts the thread again.
    mStopped = true;
}

CWUDPListener &CWUDPListener::sharedListenerOfClass(std::type_index type, const std::function<CWUDPListener *()> &make)
{
    // The map and its listeners live as long as the process: a listener's thread may still be
    // running at exit, and a map destroyed then would leave its listeners unreachable, leaked.
    static std::mutex classLock;
    static auto *const instances = new std::unordered_map<std::type_index, CWUDPListener *>();
    std::lock_guard lock(classLock);
    CWUDPListener *&instance = (*instances)[type];
    if (!instance)
        instance = make();
    return *instance;
}

void CWUDPListener::addUDPConnection(const void *client)
{
    std::unique_lock lock(mLock);
    const bool first = _clients.empty();
    if (!_clients.insert(client).second || !first)
        return;
    if (mStopped) {
        // The thread of the last session is still leaving. Its sockets are being closed: wait for
        // it, so that the caller gets a fresh binding and never announces port 0.
        mThreadExited.wait_for(lock, std::chrono::seconds(1), [this] { return !mStopped; });
        if (mStopped) {
            mRestart = true;
            return;
        }
    }
    _startListeningLocked();
}

void CWUDPListener::removeUDPConnection(const void *client)
{
    std::lock_guard lock(mLock);
    if (_clients.erase(client) == 0 || !_clients.empty())
        return;
    if (mStopped) {
        mRestart = false;
        return;
    }
    if (!mThreadRunning) {
        _closeSocketsLocked();
        mPort = 0;
        return;
    }
    // The thread closes the sockets on its way out: it may be inside a wait on them right now.
    mStopped = true;
    _wake();
}

uint16_t CWUDPListener::listenPort() const
{
    std::lock_guard lock(mLock);
    return mPort;
}

bool CWUDPListener::isListening() const
{
    std::lock_guard lock(mLock);
    return mThreadRunning && !mStopped;
}

void CWUDPListener::startListening()
{
    std::lock_guard lock(mLock);
    _startListeningLocked();
}

void CWUDPListener::_startListeningLocked()
{
    if (mStopped || mThreadRunning)
        return;
    if (mSocket4 < 0 && !_setupSocket())
        return;
    mThreadRunning = true;
    std::thread([this] { _listenThread(); }).detach();
}

bool CWUDPListener::_setupSocket()
{
    int socket4 = -1, socket6 = -1;
    const int port = FNBindSocketsToPort(&socket4, &socket6, SOCK_DGRAM, defaultPort());
    if (port <= 0 || socket4 < 0) {
        FNLogError(QStringLiteral("%1 could not bind its sockets: %2").arg(mClassName, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // Every datagram carries when it came: a timing request read late on a loaded machine is
    // answered with the time it arrived, not the time it was read, or the receiver would take
    // half the wait for clock offset.
    au_enableArrivalStamps(socket4);
    if (socket6 >= 0)
        au_enableArrivalStamps(socket6);
    mSocket4 = socket4;
    mSocket6 = socket6;
    mPort = uint16_t(port);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s listening on port %u", qUtf8Printable(mClassName), unsigned(mPort));
    return true;
}

void CWUDPListener::_closeSocketsLocked()
{
    const int socket4 = mSocket4.exchange(-1);
    const int socket6 = mSocket6.exchange(-1);
    // A sender that may have read them before they were taken away finishes first (a few sends);
    // senders that come after the epoch moved read -1 and are not waited for.
    // The closer is often the listening thread, at real-time priority, and the sender may not be:
    // yielding alone, it kept a sender on its core from finishing until the kernel throttled
    // real-time threads.
    const unsigned epoch = mSocketEpoch.fetch_add(1);
    for (int look = 0; mSocketUsers[epoch & 1].load() != 0; ++look)
        CWRealtimeBackOff(look);
    if (socket4 >= 0)
        ::close(socket4);
    if (socket6 >= 0)
        ::close(socket6);
}

void CWUDPListener::_wake()
{
    if (mWakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(mWakePipe[1], &byte, 1);
    }
}

void CWUDPListener::_listenThread()
{
    ks_setThreadName(QStringLiteral("com.rizudoza.%1").arg(mClassName));
    FNThreadSetRealtime();
    const QByteArray name = mClassName.toUtf8();

    // Only this thread closes the sockets while it runs: its copies stay valid until it leaves.
    const int socket4 = mSocket4.load();
    const int socket6 = mSocket6.load();
    for (;;) {
        if (mStopped)
            break;
        // A negative descriptor is skipped by poll, as the IPv6 socket is when there is none.
        pollfd fds[3] = {{socket4, POLLIN, 0}, {socket6, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s about to enter select()", name.constData());
        const int ready = ::poll(fds, 3, -1);
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s got %d back from select()", name.constData(), ready);
        if (ready < 1) {
            const int error = errno;
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s select() errno %i %s", name.constData(), error, std::strerror(error));
            if (error == EBADF || error == EINVAL)
                break;
            continue;
        }
        if (mStopped)
            break;
        if (fds[2].revents) {
            char drain[16];
            while (::read(mWakePipe[0], drain, sizeof drain) > 0) {
            }
            continue;
        }
        if ((fds[0].revents | fds[1].revents) & POLLNVAL)
            break; // a socket is gone: nothing more can be read
        if (fds[0].revents) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s will read IPv4 socket", name.constData());
            _readSocket(socket4);
        }
        if (socket6 >= 0 && fds[1].revents) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s will read IPv6 socket", name.constData());
            _readSocket(socket6);
        }
    }

    std::lock_guard lock(mLock);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s Thread exit, stopped? %i", name.constData(), int(mStopped.load()));
    if (mStopped) {
        _closeSocketsLocked();
        mPort = 0;
        mStopped = false;
    }
    mThreadRunning = false;
    if (mRestart) {
        mRestart = false;
        std::weak_ptr<bool> alive = mAlive;
        DispatchQueue::main().async([this, alive] {
            if (const auto stillHere = alive.lock(); stillHere && *stillHere)
                startListening();
        });
    }
    mThreadExited.notify_all();
}

void CWUDPListener::_readSocket(int socket)
{
    uint8_t buffer[kReadBufferSize];
    sockaddr_storage from{};
    const std::size_t size = packetSize();
    iovec data{buffer, std::min(size + 1, sizeof buffer)};
    alignas(cmsghdr) char control[kAuArrivalControlLength];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT);
    if (received < 0)
        return;
    const socklen_t fromLength = message.msg_namelen;
    if (std::size_t(received) != size) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s: got packet of incorrect size %ld", qUtf8Printable(mClassName), long(received));
        return;
    }
    receivedPacket(buffer, socket, reinterpret_cast<const sockaddr *>(&from), fromLength, au_now() - au_arrivalAge(message));
}
