#include "Shared/KSAUMessagePortRecieve.h"

#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUPortLog.h"
#include "Shared/KSAUSampleBlockMessage.h"
#include "Shared/KSAUSampleBlockSocket.h"
#include "Shared/KSAUSampleRegion.h"
#include "virirez/FNThreads.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A port serves a handful of senders (an instance's proxy, after a rebuild its successor, a
// visualizer tap); further connections are turned away rather than grow anything on the thread.
constexpr size_t maxPeers = 8;
// The period asked of the scheduler, in nanoseconds: blocks come back within a render deadline.
constexpr unsigned realTimePeriod = 1000000;
constexpr auto threadExitWait = std::chrono::milliseconds(500);

struct Peer
{
    int fd = -1;
    KSAUSampleRegion region;

    void close()
    {
        region.reset();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace

/// What the receive thread shares with its owner; it outlives a receiver whose thread is late.
struct KSAUMessagePortRecieve::Core
{
    QString portName;
    int listener = -1;
    int wake = -1;
    std::atomic<bool> valid{true};
    std::recursive_mutex lock; // the owner's: registration, resume, invalidation
    bool started = false;

    Callback callback;
    std::array<Peer, maxPeers> peers;
    // Laid out once: the listener, the wake-up, then one entry per peer (-1 when free).
    std::array<pollfd, 2 + maxPeers> polled = {};

    std::mutex exitMutex;
    std::condition_variable exited;
    bool threadExited = true;
    std::atomic<std::thread::id> threadID{};

    ~Core()
    {
        for (Peer &peer : peers)
            peer.close();
        if (listener >= 0)
            close(listener);
        if (wake >= 0)
            close(wake);
    }

    void run();
    void accept();
    void receive(size_t index);
};

void KSAUMessagePortRecieve::Core::run()
{
    threadID.store(std::this_thread::get_id());
    ks_setThreadName(portName);
    if (!FNThreadSetRealtime())
        KSAU_PORT_LOG("thread_policy_set returned %i for period %u", errno, realTimePeriod);

    polled[0] = {listener, POLLIN, 0};
    polled[1] = {wake, POLLIN, 0};
    for (size_t i = 0; i < maxPeers; ++i)
        polled[2 + i] = {-1, POLLIN, 0};

    while (valid.load(std::memory_order_acquire)) {
        const int ready = poll(polled.data(), polled.size(), -1);
        if (ready < 0)
            continue; // EINTR; the loop ends once the port is invalid
        if (!valid.load(std::memory_order_acquire))
            break;
        if (polled[0].revents & POLLIN)
            accept();
        for (size_t i = 0; i < maxPeers; ++i) {
            if (polled[2 + i].fd >= 0 && polled[2 + i].revents != 0)
                receive(i);
        }
    }

    // Senders see the port gone at once and look the name up again.
    for (Peer &peer : peers)
        peer.close();
    threadID.store(std::thread::id());
    std::lock_guard exitLock(exitMutex);
    threadExited = true;
    exited.notify_all();
}

void KSAUMessagePortRecieve::Core::accept()
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred credentials = {};
    socklen_t length = sizeof credentials;
    // The directory already keeps other users out; the credential check makes sure of it, since
    // a block's samples reach the unit and its answer reaches the sender.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
        KSAU_PORT_LOG("Refused a sample-port connection on %s from uid %u", qPrintable(portName), unsigned(credentials.uid));
        close(fd);
        return;
    }
    for (size_t i = 0; i < maxPeers; ++i) {
        if (peers[i].fd < 0) {
            peers[i].fd = fd;
            polled[2 + i].fd = fd;
            return;
        }
    }
    close(fd);
}

void KSAUMessagePortRecieve::Core::receive(size_t index)
{
    Peer &peer = peers[index];
    auto drop = [&] {
        peer.close();
        polled[2 + index].fd = -1;
    };
    uint8_t buffer[KSAUSampleBlockReceiveBufferSize];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec part{buffer, sizeof buffer};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = recvmsg(peer.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop();
        return;
    }
    if (received == 0) {
        drop();
        return;
    }
    // Every passed descriptor is taken: the first as the peer's sample region, any other closed.
    bool regionRefused = false;
    bool first = true;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (first)
                regionRefused = peer.region.adopt(fd) != 0;
            else
                close(fd);
            first = false;
        }
    }
    if (regionRefused || (message.msg_flags & MSG_CTRUNC)) {
        drop();
        return;
    }
    if (message.msg_flags & MSG_TRUNC)
        return;
    const std::optional<KSAUSampleBlockMessage> block =
        KSAUSampleBlockMessage::decode(std::span<const uint8_t>(buffer, size_t(received)));
    // A block is processed only when its shape is sane and it lies wholly inside the region its
    // sender passed; anything else is dropped unanswered.
    if (!block || !block->hasValidShape() || !peer.region.contains(*block))
        return;

    callback(peer.region.slotSamples(block->slot), block->channels, block->frames, block->rate);
    peer.region.freeSlot(block->slot);
    if (block->replyPort == 0)
        return; // a one-way block: nobody waits for it
    KSAUSampleBlockMessage reply = *block;
    reply.replyPort = 0;
    // A sender that gave up or is gone misses its answer; the loop goes on either way.
    KSAUSendSampleBlock(peer.fd, reply, -1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::shared_ptr<KSAUMessagePortRecieve> KSAUMessagePortRecieve::initWithPortName(const QString &portName)
{
    std::shared_ptr<KSAUMessagePortRecieve> receiver(new KSAUMessagePortRecieve(portName));
    Core &core = *receiver->m_core;
    KSAUPortAddress address(portName);
    int error = address.error();
    if (error == 0) {
        core.listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (core.listener < 0)
            error = errno;
    }
    if (error == 0 && bind(core.listener, address.address(), address.addressLength()) != 0) {
        error = errno;
        if (error == EADDRINUSE) {
            // The file of a receiver that ended without unregistering is taken over; a live
            // receiver keeps its name.
            const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const bool live = probe >= 0
                              && (connect(probe, address.address(), address.addressLength()) == 0 || errno == EAGAIN);
            if (probe >= 0)
                close(probe);
            if (!live && unlink(address.path()) == 0 && bind(core.listener, address.address(), address.addressLength()) == 0)
                error = 0;
        }
    }
    if (error == 0 && listen(core.listener, int(maxPeers)) != 0)
        error = errno;
    if (error == 0) {
        core.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (core.wake < 0)
            error = errno;
    }
    if (error != 0) {
        KSAU_PORT_LOG("Registering the sample port %s failed with code 0x%x", qPrintable(portName), unsigned(error));
        core.valid = false;
        return nullptr;
    }
    return receiver;
}

KSAUMessagePortRecieve::KSAUMessagePortRecieve(const QString &portName)
    : m_portName(portName), m_core(std::make_shared<Core>())
{
    m_core->portName = portName;
}

KSAUMessagePortRecieve::~KSAUMessagePortRecieve()
{
    invalidateAndWaitForThreadExit(true);
}

void KSAUMessagePortRecieve::resume(Callback callback)
{
    std::lock_guard lock(m_core->lock);
    if (!m_core->valid || m_core->started || !callback)
        return;
    m_core->callback = std::move(callback);
    m_core->started = true;
    {
        std::lock_guard exitLock(m_core->exitMutex);
        m_core->threadExited = false;
    }
    // The thread keeps the core alive, so a receiver released while its thread is late leaves
    // nothing dangling behind.
    std::thread([core = m_core] { core->run(); }).detach();
}

void KSAUMessagePortRecieve::invalidate()
{
    invalidateAndWaitForThreadExit(true);
}

void KSAUMessagePortRecieve::invalidateWithoutWaitingForThreadExit()
{
    invalidateAndWaitForThreadExit(false);
}

void KSAUMessagePortRecieve::invalidateAndWaitForThreadExit(bool wait)
{
    Core &core = *m_core;
    {
        std::lock_guard lock(core.lock);
        if (!core.valid.exchange(false))
            return;
        // The name goes at once, so that a new receiver may take it; the sockets close when the
        // thread is done with them.
        KSAUPortAddress address(m_portName);
        if (address.error() == 0)
            unlink(address.path());
        const uint64_t one = 1;
        if (write(core.wake, &one, sizeof one) < 0) {
            // The counter is far from full; nothing to do if it were.
        }
    }
    if (!wait || core.threadID.load() == std::this_thread::get_id())
        return;
    std::unique_lock exitLock(core.exitMutex);
    if (!core.exited.wait_for(exitLock, threadExitWait, [&] { return core.threadExited; }))
        KSAU_PORT_LOG("KSAUMessagePortRecieve timed out waiting for thread exit");
}

std::thread::id KSAUMessagePortRecieve::thread() const
{
    return m_core->threadID.load();
}

bool KSAUMessagePortRecieve::isValid() const
{
    return m_core->valid.load();
}
