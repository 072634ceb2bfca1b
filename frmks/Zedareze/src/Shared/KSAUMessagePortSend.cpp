#include "Shared/KSAUMessagePortSend.h"

#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUPortLog.h"
#include "Shared/KSAURenderLog.h"
#include "Shared/KSAUSampleBlockSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMilliseconds(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

std::shared_ptr<KSAUMessagePortSend> KSAUMessagePortSend::initWithPortName(const QString &portName)
{
    std::shared_ptr<KSAUMessagePortSend> sender(new KSAUMessagePortSend(portName));
    {
        std::lock_guard lock(sender->m_lock);
        if (!sender->setUpLocked())
            return nullptr;
    }
    // Not kept alive by its rebuild: the source is removed before the sender is gone.
    sender->m_repairToken = KSAURenderLog::shared().addSource([raw = sender.get()] { raw->repair(); });
    return sender;
}

KSAUMessagePortSend::KSAUMessagePortSend(const QString &portName) : m_portName(portName) {}

KSAUMessagePortSend::~KSAUMessagePortSend()
{
    if (m_repairToken)
        KSAURenderLog::shared().removeSource(m_repairToken);
    invalidate();
}

bool KSAUMessagePortSend::setUpLocked()
{
    KSAUPortAddress address(m_portName);
    int error = address.error();
    int fd = -1;
    if (error == 0) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            error = errno;
        // A local connect completes at once or fails (ECONNREFUSED, ENOENT): nothing to wait for.
        else if (connect(fd, address.address(), address.addressLength()) != 0)
            error = errno;
    }
    if (error != 0) {
        if (fd >= 0)
            close(fd);
        KSAU_PORT_LOG("bootstrap_look_up() for port %s failed with code 0x%x\n", qPrintable(m_portName), unsigned(error));
        return false;
    }
    // Each connection gets a region of its own, so that a receiver that went away while still
    // holding slots cannot write into the blocks of its successor.
    error = m_region.create();
    if (error != 0) {
        close(fd);
        KSAU_PORT_LOG("mach_port_allocate() failed with code 0x%x\n", unsigned(error));
        return false;
    }
    m_socket = fd;
    m_regionSent = false;
    m_nextSlot = 0;
    m_valid.store(true, std::memory_order_release);
    return true;
}

void KSAUMessagePortSend::invalidate()
{
    std::lock_guard lock(m_lock);
    m_repairDue.store(false, std::memory_order_release); // invalidated on purpose: stays so
    invalidateLocked();
}

void KSAUMessagePortSend::invalidateLocked()
{
    m_valid.store(false, std::memory_order_release);
    releaseLocked();
}

void KSAUMessagePortSend::releaseLocked()
{
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
    m_region.reset();
}

bool KSAUMessagePortSend::failLocked(int error)
{
    if (isValid()) {
        for (uint32_t slot = 0; slot < KSAUSampleRegion::slotCount; ++slot)
            if (!m_region.isSlotFree(slot)) {
                m_blocksLost.fetch_add(1, std::memory_order_acq_rel);
                break;
            }
        // The socket and the region (64 MiB to unmap, which can take milliseconds) go to the
        // thread that makes their successors; invalid, this sender touches them no more.
        m_valid.store(false, std::memory_order_release);
        m_failure.store(error, std::memory_order_relaxed);
        m_repairDue.store(true, std::memory_order_release);
        KSAURenderLog::shared().wake();
    }
    return false;
}

void KSAUMessagePortSend::repair()
{
    if (!m_repairDue.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(m_lock);
    if (!m_repairDue.exchange(false, std::memory_order_acq_rel))
        return;
    KSAU_PORT_LOG("mach_msg() for port %s failed with code 0x%x\n", qPrintable(m_portName),
                  unsigned(m_failure.load(std::memory_order_relaxed)));
    releaseLocked();
    setUpLocked();
}

bool KSAUMessagePortSend::drainLocked()
{
    uint8_t buffer[KSAUSampleBlockReceiveBufferSize];
    for (;;) {
        const ssize_t received = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received > 0) {
            // A reply to a send that already gave up: its sequence number is past. It still says
            // that the receiver works, only late.
            m_lateReplies.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (received == 0)
            return failLocked(EPIPE);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno != EINTR)
            return failLocked(errno);
    }
}

int KSAUMessagePortSend::sendLocked(const KSAUSampleBlockMessage &message, int timeoutMilliseconds)
{
    // The region travels with the first block of a connection.
    const int regionFd = m_regionSent ? -1 : m_region.fd();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        if (KSAUSendSampleBlock(m_socket, message, regionFd, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            m_regionSent = true;
            return 0;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return error;
        const int left = remainingMilliseconds(deadline);
        if (left <= 0)
            return ETIMEDOUT;
        pollfd wait{m_socket, POLLOUT, 0};
        poll(&wait, 1, left);
    }
}

KSAUMessagePortSend::Reply KSAUMessagePortSend::awaitReplyLocked(const KSAUSampleBlockMessage &sent,
                                                                  int timeoutMilliseconds, int *error)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    uint8_t buffer[KSAUSampleBlockReceiveBufferSize];
    for (;;) {
        const ssize_t received = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received == 0) {
            *error = EPIPE;
            return Reply::failed;
        }
        if (received > 0) {
            const std::optional<KSAUSampleBlockMessage> reply =
                KSAUSampleBlockMessage::decode(std::span<const uint8_t>(buffer, size_t(received)));
            // Only the answer to this block counts: a late answer to an earlier block that timed
            // out, or anything malformed, is dropped. The answer must name the very slot and size
            // that went out before a single sample is copied back.
            if (reply && reply->sequence == sent.sequence && reply->slot == sent.slot
                && reply->sampleOffset == sent.sampleOffset && reply->sampleBytes == sent.sampleBytes
                && reply->channels == sent.channels && reply->frames == sent.frames)
                return Reply::matched;
            if (reply && reply->sequence < sent.sequence)
                m_lateReplies.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = errno;
            return Reply::failed;
        }
        const int left = remainingMilliseconds(deadline);
        if (left <= 0)
            return Reply::timedOut;
        pollfd wait{m_socket, POLLIN, 0};
        poll(&wait, 1, left);
    }
}

bool KSAUMessagePortSend::sendMessageWithTimeoutSeconds(double timeoutSeconds, float *samples, int32_t channels,
                                                        int32_t frames, double rate)
{
    // One block in flight: an audio thread never waits behind another sender's block.
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock() || !isValid())
        return false;
    if (!samples || !KSAUSampleBlockShapeIsValid(channels, frames, rate))
        return false;
    if (!drainLocked())
        return false;

    const uint32_t slot = m_region.findFreeSlot(m_nextSlot);
    if (slot == KSAUSampleRegion::slotCount)
        return false; // every slot still with a receiver that has not answered: as a time-out
    m_nextSlot = (slot + 1) % KSAUSampleRegion::slotCount;

    const bool wantsReply = timeoutSeconds > 0;
    // Waits are counted in whole milliseconds, the fraction cut off.
    const int timeoutMilliseconds = wantsReply ? int(std::min(timeoutSeconds * 1000.0, double(INT32_MAX))) : 0;
    KSAUSampleBlockMessage message;
    message.replyPort = wantsReply ? 1 : 0;
    message.sampleOffset = KSAUSampleRegion::slotOffset(slot);
    message.sampleBytes = uint32_t(channels) * uint32_t(frames) * sizeof(float);
    message.channels = channels;
    message.frames = frames;
    message.slot = slot;
    message.rate = rate;
    message.sequence = ++m_sequence;

    m_region.lendSlot(slot);
    std::memcpy(m_region.slotSamples(slot), samples, message.sampleBytes);
    const int sendError = sendLocked(message, timeoutMilliseconds);
    if (sendError == ETIMEDOUT) {
        m_region.freeSlot(slot); // it never left
        return false;
    }
    if (sendError != 0)
        return failLocked(sendError);
    if (!wantsReply)
        return true;

    int error = 0;
    switch (awaitReplyLocked(message, timeoutMilliseconds, &error)) {
    case Reply::matched:
        std::memcpy(samples, m_region.slotSamples(slot), message.sampleBytes);
        return true;
    case Reply::timedOut:
        return false; // the slot stays lent until the receiver is done with it
    case Reply::failed:
        break;
    }
    return failLocked(error);
}
