/*
 * Makes a close visible both to threads blocked in poll and to threads asleep on a condition
 * variable. The descriptor waits add the pipe's read end to their poll set; `waitUntil` looks at
 * the close counter instead, before each check of its predicate. `signalClose` serves both in a
 * fixed order: counter first, then the byte, then the wake, so a thread woken either way already
 * finds `isClosed` true.
 */
#include "dezovurodarazar/SVSSocketCloseSignaler.h"

#include "foundation/Assert.h"
#include "virirez/FNDebugCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

std::shared_ptr<SVSSocketCloseSignaler> SVSSocketCloseSignaler::signaler()
{
    std::shared_ptr<SVSSocketCloseSignaler> made(new SVSSocketCloseSignaler);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        FNLogDebuggerMessage(QStringLiteral("Application"),
                             QStringLiteral("Close signaler could not create pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return nullptr;
    }
    made->mReadEnd = ends[0];
    made->mWriteEnd = ends[1];
    return made;
}

SVSSocketCloseSignaler::~SVSSocketCloseSignaler()
{
    if (mReadEnd >= 0)
        ::close(mReadEnd);
    if (mWriteEnd >= 0)
        ::close(mWriteEnd);
}

int SVSSocketCloseSignaler::waitOnFileDescriptors(const int *descriptors, int milliseconds)
{
    // One slot more than a caller may fill: the pipe's read end goes last, at index `count`.
    pollfd fds[kMaxWaitDescriptors + 1];
    int count = 0;
    while (descriptors[count] != -1) {
        FN_ASSERT(count < kMaxWaitDescriptors, "too many descriptors for one wait");
        fds[count] = pollfd{descriptors[count], POLLIN, 0};
        ++count;
    }
    fds[count] = pollfd{mReadEnd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        int timeout = -1;
        if (milliseconds >= 0) {
            // Taken anew on each pass, so an interrupted poll resumes with the time that remains.
            // Rounding up matters: 0.4 ms left becomes 1, where cutting it to 0 would report a
            // time-out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            timeout = int(std::max<decltype(left)>(left, 0));
        }
        const int ready = ::poll(fds, nfds_t(count + 1), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return kTimedOut;
        break;
    }
    // Checked before the caller's descriptors, so a close ends the wait even while data is still
    // arriving.
    if (fds[count].revents != 0)
        return -1;
    // An error or hang-up on a descriptor counts as readable: its read reports what happened.
    for (int i = 0; i < count; ++i)
        if (fds[i].revents != 0)
            return fds[i].fd;
    return -1;
}

bool SVSSocketCloseSignaler::waitForTimeout(double seconds)
{
    pollfd fd{mReadEnd, POLLIN, 0};
    // Limited before the cast, since a double beyond int's range has no defined conversion. 0.0005
    // s rounds up to 1 ms.
    const int milliseconds = seconds <= 0 ? 0 : int(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
    const int ready = ::poll(&fd, 1, milliseconds);
    return !(ready > 0 && fd.revents != 0);
}

void SVSSocketCloseSignaler::signalClose()
{
    // The byte goes in only on the step from 0 to 1, so repeated calls cannot fill the pipe and
    // block.
    if (mCloseCounter.fetch_add(1) + 1 == 1) {
        const char zero = 0;
        while (::write(mWriteEnd, &zero, 1) < 0 && errno == EINTR) {
        }
    }
    wakeWaiters();
}

bool SVSSocketCloseSignaler::waitUntil(const std::function<bool()> &predicate, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::unique_lock lock(mWaitLock);
    for (;;) {
        if (isClosed())
            return false;
        if (predicate())
            return true;
        // The state may have changed just as time ran out, so the predicate gets a last look; a
        // close still wins.
        if (mWaitCondition.wait_until(lock, deadline) == std::cv_status::timeout)
            return !isClosed() && predicate();
    }
}

void SVSSocketCloseSignaler::wakeWaiters()
{
    // Taking the lock orders the wake after a waiter's check of its predicate: none is missed.
    { std::lock_guard lock(mWaitLock); }
    mWaitCondition.notify_all();
}
