#include "engine/CWRTPTransmitter.h"

#include "engine/CWRealtimeLock.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNThreads.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

static_assert((CWRTPTransmitter::kQueueCapacity & (CWRTPTransmitter::kQueueCapacity - 1)) == 0,
              "the ring's capacity is a power of two");

constexpr long kFirstRetryDelay = 1000;      // µs
constexpr int kMaximumCountedRetries = 10;
// How long a send may wait for room in a full socket buffer before it counts as a failed attempt
// (as a blocking send with a 5-second send time-out would).
constexpr int kFullBufferWait = 5000;         // ms
constexpr int kNoBufferWait = 500;            // ms

} // namespace

CWRTPTransmitter::CWRTPTransmitter(SealerFactory sealerFactory)
    : mSealerFactory(std::move(sealerFactory)), mCells(new Cell[kQueueCapacity])
{
    for (std::size_t i = 0; i < kQueueCapacity; ++i)
        mCells[i].sequence.store(i, std::memory_order_relaxed);
    mWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mThread = std::thread([this] { _run(); });
}

CWRTPTransmitter::~CWRTPTransmitter()
{
    stopSending();
    mExit.store(true, std::memory_order_release);
    mQueued.release();
    if (mThread.joinable())
        mThread.join();
    if (mWakeFd >= 0)
        ::close(mWakeFd);
}

void CWRTPTransmitter::setAP2SharedKey(const QByteArray &key)
{
    bool expected = false;
    if (key.size() != 32 || !mKeyGiven.compare_exchange_strong(expected, true))
        return;
    if (!mSealerFactory) {
        FNLogError(QStringLiteral("AP2: no audio sealer is available; packets go out unsealed"));
        return;
    }
    std::unique_ptr<CWRTPPacketSealer> sealer = mSealerFactory(key);
    if (!sealer)
        return;
    _ap2Scratch = std::make_unique<uint8_t[]>(kScratchSize);
    _ap2Sealer = std::move(sealer);
    mSealer.store(_ap2Sealer.get(), std::memory_order_release);
}

bool CWRTPTransmitter::send(const CWRTPPacketRef &packet, int32_t format, int socket, const ErrorBlock &onError)
{
    return sendPackets({&packet, 1}, format, socket, onError) == 1;
}

std::size_t CWRTPTransmitter::sendPackets(std::span<const CWRTPPacketRef> packets, int32_t format, int socket,
                                          const ErrorBlock &onError)
{
    std::size_t queued = _sendNow(packets, format, socket);
    packets = packets.subspan(queued);
    std::size_t put = 0;
    for (const CWRTPPacketRef &packet : packets) {
        if (!packet)
            continue;
        if (_enqueue(Entry{packet, onError, nullptr, format, socket}))
            ++put;
        else
            FN_DEBUG_LOG(FNNetworkActivityChannel, "RTP transmitter queue full, dropping packet %u", unsigned(packet->sequenceNumber()));
    }
    if (put > 0)
        mQueued.release(std::ptrdiff_t(put));
    return queued + put;
}

std::size_t CWRTPTransmitter::_sendNow(std::span<const CWRTPPacketRef> packets, int32_t format, int socket)
{
    if (mPending.load(std::memory_order_acquire) != 0 || isStopped())
        return 0;
    bool idle = false;
    if (!mSending.compare_exchange_strong(idle, true, std::memory_order_acquire))
        return 0;
    std::size_t sent = 0;
    // Checked again while holding the sender's place: what another caller queued meanwhile goes
    // first. A receiver that refuses is left to the thread, whose back-off spans packets.
    if (mPending.load(std::memory_order_acquire) == 0 && mRefusedRetryCount == 0) {
        if (!mSealer.load(std::memory_order_acquire)) {
            sent = _sendUnsealedNow(packets, format, socket);
        } else {
            for (const CWRTPPacketRef &packet : packets) {
                if (packet) {
                    // A form that cannot be made never goes out, as on the thread.
                    const std::span<const uint8_t> data = _wireForm(*packet, format);
                    if (!data.empty() && ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                        break; // the thread sends it again and knows what to do with the error
                }
                ++sent;
            }
        }
    }
    mSending.store(false, std::memory_order_release);
    return sent;
}

std::size_t CWRTPTransmitter::_sendUnsealedNow(std::span<const CWRTPPacketRef> packets, int32_t format, int socket)
{
    // The packets' own buffers go out as they are, several to a system call.
    constexpr std::size_t kBatch = 16;
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    std::size_t packetOf[kBatch];
    std::size_t done = 0; // packets before this one went out (or had nothing to send)
    while (done < packets.size()) {
        std::size_t count = 0, at = done;
        for (; at < packets.size() && count < kBatch; ++at) {
            if (!packets[at])
                continue;
            const std::span<const uint8_t> data = packets[at]->dataForPersonalityFormat(format);
            if (data.empty())
                continue;
            vectors[count] = {const_cast<uint8_t *>(data.data()), data.size()};
            messages[count] = {};
            messages[count].msg_hdr.msg_iov = &vectors[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            packetOf[count++] = at;
        }
        if (count > 0) {
            const int taken = ::sendmmsg(socket, messages, unsigned(count), MSG_NOSIGNAL | MSG_DONTWAIT);
            // The first packet not taken, and all after it, are the thread's: it sends them again
            // and knows what to do with the error.
            if (taken < int(count))
                return packetOf[taken > 0 ? std::size_t(taken) : 0];
        }
        done = at;
    }
    return done;
}

void CWRTPTransmitter::finishAllSendsOnSocket(int socket)
{
    std::binary_semaphore done{0};
    Entry fence;
    fence.fence = &done;
    fence.socket = socket;
    while (!_enqueue(std::move(fence)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mQueued.release();
    done.acquire();
}

void CWRTPTransmitter::stopSending()
{
    if (mStopped.exchange(true, std::memory_order_acq_rel))
        return;
    if (mWakeFd >= 0) {
        // Left readable for good: every later wait of the thread ends at once.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(mWakeFd, &one, sizeof one);
    }
}

bool CWRTPTransmitter::_enqueue(Entry &&entry)
{
    constexpr std::size_t mask = kQueueCapacity - 1;
    std::size_t position = mEnqueuePosition.load(std::memory_order_relaxed);
    Cell *cell;
    for (;;) {
        cell = &mCells[position & mask];
        const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
        const auto difference = intptr_t(sequence) - intptr_t(position);
        if (difference == 0) {
            if (mEnqueuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (difference < 0) {
            return false; // full
        } else {
            position = mEnqueuePosition.load(std::memory_order_relaxed);
        }
    }
    mPending.fetch_add(1, std::memory_order_acq_rel);
    cell->entry = std::move(entry);
    cell->sequence.store(position + 1, std::memory_order_release);
    return true;
}

bool CWRTPTransmitter::_dequeue(Entry &entry)
{
    constexpr std::size_t mask = kQueueCapacity - 1;
    Cell *cell = &mCells[mDequeuePosition & mask];
    const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
    if (intptr_t(sequence) - intptr_t(mDequeuePosition + 1) < 0)
        return false; // empty, or its producer is still writing it
    entry = std::move(cell->entry);
    cell->entry = Entry();
    cell->sequence.store(mDequeuePosition + kQueueCapacity, std::memory_order_release);
    ++mDequeuePosition;
    return true;
}

void CWRTPTransmitter::_run()
{
    ks_setThreadName(QStringLiteral("com.rizudoza.CWRTPTransmitter"));
    FNThreadSetRealtime();
    Entry entry;
    for (;;) {
        mQueued.acquire();
        // Every release follows a finished put, but with several producers the one counted may
        // be behind one still being written: wait for it.
        for (int attempt = 0; !_dequeue(entry); ++attempt) {
            if (mExit.load(std::memory_order_acquire))
                return;
            CWRealtimeBackOff(attempt);
        }
        // A caller sending at once holds the place for a few sends at most.
        int attempt = 0;
        for (bool idle = false; !mSending.compare_exchange_weak(idle, true, std::memory_order_acquire); idle = false)
            CWRealtimeBackOff(attempt++);
        _transmit(entry);
        mSending.store(false, std::memory_order_release);
        entry = Entry();
        mPending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool CWRTPTransmitter::_pause(long microseconds)
{
    if (isStopped())
        return false;
    pollfd wake{mWakeFd, POLLIN, 0};
    const timespec timeout{microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (::ppoll(&wake, 1, &timeout, nullptr) < 0 && errno == EINTR) {
    }
    return !isStopped();
}

bool CWRTPTransmitter::_waitWritable(int socket, int milliseconds)
{
    pollfd fds[2] = {{socket, POLLOUT, 0}, {mWakeFd, POLLIN, 0}};
    int ready;
    while ((ready = ::poll(fds, 2, milliseconds)) < 0 && errno == EINTR) {
    }
    return ready > 0 && (fds[0].revents & POLLOUT);
}

std::span<const uint8_t> CWRTPTransmitter::_wireForm(const CWRTPPacket &packet, int32_t format)
{
    CWRTPPacketSealer *sealer = mSealer.load(std::memory_order_acquire);
    const std::span<const uint8_t> data = packet.dataForPersonalityFormat(sealer ? CWAudioFormatALAC : format);
    if (data.empty() || !sealer)
        return data;
    const long sealed = sealer->sealPacket(data.data(), long(data.size()), _ap2Scratch.get(), long(kScratchSize));
    if (sealed < 0) {
        FNLogError(QStringLiteral("AP2: could not seal a %1 byte audio packet, dropping it").arg(data.size()));
        return {};
    }
    if (!_ap2LoggedFirstPacket) {
        _ap2LoggedFirstPacket = true;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: first sealed audio packet: %d bytes in, %ld bytes out", int(data.size()), sealed);
    }
    return {_ap2Scratch.get(), std::size_t(sealed)};
}

void CWRTPTransmitter::_transmit(const Entry &entry)
{
    if (entry.fence) {
        entry.fence->release();
        return;
    }
    if (isStopped() || !entry.packet)
        return;

    const std::span<const uint8_t> data = _wireForm(*entry.packet, entry.format);
    if (data.empty())
        return; // a form that could not be made (its encryption or sealing failed) never goes out
    const uint8_t *bytes = data.data();
    const long length = long(data.size());

    int retryCount = 0;
    long delay = kFirstRetryDelay;
    if (mRefusedRetryCount > 0) {
        retryCount = mRefusedRetryCount;
        delay = mRefusedDelay;
    }
    bool refused = false;
    int noBufferRounds = 0;
    int error = 0;
    for (;;) {
        if (isStopped())
            return;
        if (::send(entry.socket, bytes, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            if (refused) {
                mRefusedRetryCount = retryCount;
                mRefusedDelay = delay;
            } else {
                mRefusedRetryCount = 0;
            }
            return;
        }
        error = errno;
        if (error == EINTR)
            continue;
        if (error == ENOBUFS) {
            if (++noBufferRounds > kMaximumNoBufferRounds)
                break;
            if (!_waitWritable(entry.socket, kNoBufferWait)) {
                if (!_pause(1000))
                    return;
                ++retryCount;
            }
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The socket buffer is full: wait for room as a blocking send would, then retry.
            if (_waitWritable(entry.socket, kFullBufferWait))
                continue;
            if (isStopped())
                return;
        }
        // EPERM: a local firewall rule dropped the packet on its way out. That is a packet lost
        // as on the network (the receiver asks for it again), not a connection lost: a rule that
        // drops now and then must not end the session, one that drops everything still does.
        const bool counted = error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EHOSTDOWN
            || error == EHOSTUNREACH || error == ECONNREFUSED || error == EADDRNOTAVAIL || error == EPERM;
        if (!counted || retryCount >= kMaximumCountedRetries)
            break;
        if (error == ECONNREFUSED)
            refused = true;
        if (!_pause(delay))
            return;
        delay *= 2;
        ++retryCount;
    }

    mRefusedRetryCount = 0;
    FNLogError(QStringLiteral("send() returned -1, error is %1 %2").arg(error).arg(QString::fromLocal8Bit(std::strerror(error))));
    if (error == EMSGSIZE) {
        FNLogError(QStringLiteral("Message length is %1").arg(length));
        FNLogError(QStringLiteral("Message content is %1")
                       .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(length)).toHex())));
    }
    if (entry.onError && *entry.onError)
        (*entry.onError)(error);
}
