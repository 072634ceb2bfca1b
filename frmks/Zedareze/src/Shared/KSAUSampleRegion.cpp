/*
 * Sets up a fixed-size shared mapping and passes its slots back and forth through atomic state
 * words at its start. One end calls create and uses findFreeSlot and lendSlot; the other calls
 * adopt on the passed descriptor, then contains and freeSlot. The slot methods check neither their
 * index nor the mapping, so a successful create or adopt must come first.
 */
#include "Shared/KSAUSampleRegion.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Zero, so that a new memfd, whose pages read as zero, starts with its slots free.
constexpr uint32_t slotFree = 0;
constexpr uint32_t slotLent = 1;
constexpr int requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
} // namespace

std::atomic_ref<uint32_t> KSAUSampleRegion::slotState(uint32_t slot) const
{
    return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t *>(m_base)[slot]);
}

int KSAUSampleRegion::create()
{
    reset();
    const int fd = memfd_create("ksau-samples", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return errno;
    // The size is set before the seals, because F_SEAL_GROW would make ftruncate fail.
    // F_SEAL_WRITE is left out, since both ends map the region writable.
    if (ftruncate(fd, off_t(regionBytes)) != 0 || fcntl(fd, F_ADD_SEALS, requiredSeals) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    void *base = mmap(nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int error = errno;
        close(fd);
        return error;
    }
    m_fd = fd;
    m_base = static_cast<uint8_t *>(base);
    return 0;
}

int KSAUSampleRegion::adopt(int fd)
{
    reset();
    struct stat status = {};
    // The seals are tested before the size is read, so a size that passes cannot change before
    // mmap.
    const int seals = fcntl(fd, F_GET_SEALS);
    int error = 0;
    if (seals < 0)
        error = errno == EINVAL ? EBADF : errno; // not a memfd
    else if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        error = EPERM;
    else if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode) || uint64_t(status.st_size) != regionBytes)
        error = EINVAL;
    if (error != 0) {
        close(fd);
        return error;
    }
    void *base = mmap(nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = errno;
        close(fd);
        return error;
    }
    m_fd = fd;
    m_base = static_cast<uint8_t *>(base);
    return 0;
}

void KSAUSampleRegion::reset()
{
    if (m_base)
        munmap(m_base, regionBytes);
    if (m_fd >= 0)
        close(m_fd);
    m_base = nullptr;
    m_fd = -1;
}

bool KSAUSampleRegion::isSlotFree(uint32_t slot) const
{
    return slotState(slot).load(std::memory_order_acquire) == slotFree;
}

void KSAUSampleRegion::lendSlot(uint32_t slot)
{
    // Relaxed, because this store announces no samples: isSlotFree looks only for the free value.
    slotState(slot).store(slotLent, std::memory_order_relaxed);
}

void KSAUSampleRegion::freeSlot(uint32_t slot)
{
    // Release: the processed samples are in place before the sender may reuse or read the slot.
    slotState(slot).store(slotFree, std::memory_order_release);
}

uint32_t KSAUSampleRegion::findFreeSlot(uint32_t start) const
{
    for (uint32_t i = 0; i < slotCount; ++i) {
        // With start 3 the order is 3, 0, 1, 2; if none is free the result is 4.
        const uint32_t slot = (start + i) % slotCount;
        if (isSlotFree(slot))
            return slot;
    }
    return slotCount;
}

bool KSAUSampleRegion::contains(const KSAUSampleBlockMessage &message) const
{
    return m_base && message.slot < slotCount && message.sampleOffset == slotOffset(message.slot)
           && message.sampleBytes <= slotBytes;
}
