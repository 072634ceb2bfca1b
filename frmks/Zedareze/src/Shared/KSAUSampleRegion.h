#pragma once
/// The shared memory that sample blocks travel in: a sealed memfd that the sender makes and
/// passes once per connection, mapped by both ends. A control page holds one state word per slot
/// (lent to the receiver, or free again once the receiver is done with it); each slot holds the
/// largest block the framework sends. Pages are only backed once a block touches them.

#include "Shared/KSAUSampleBlockMessage.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class KSAUSampleRegion
{
public:
    static constexpr uint32_t slotCount = 4;
    static constexpr size_t controlBytes = 4096;
    static constexpr size_t slotBytes = size_t(KSAUSampleBlockMaxChannels) * KSAUSampleBlockMaxFrames * sizeof(float);
    static constexpr size_t regionBytes = controlBytes + slotCount * slotBytes;
    static constexpr uint64_t slotOffset(uint32_t slot) { return controlBytes + uint64_t(slot) * slotBytes; }

    KSAUSampleRegion() = default;
    ~KSAUSampleRegion() { reset(); }
    KSAUSampleRegion(const KSAUSampleRegion &) = delete;
    KSAUSampleRegion &operator=(const KSAUSampleRegion &) = delete;

    /// Sender: makes a new region, sealed so that its size can never change. 0 or an errno.
    int create();
    /// Receiver: takes over `fd` (closed on failure too) after checking that it is a memfd of
    /// exactly the region's size whose size is sealed, so that a peer cannot shrink it under a
    /// running block. 0 or an errno. Makes no heap allocation.
    int adopt(int fd);
    void reset();

    bool isMapped() const { return m_base != nullptr; }
    int fd() const { return m_fd; }
    float *slotSamples(uint32_t slot) const { return reinterpret_cast<float *>(m_base + slotOffset(slot)); }

    /// Slot states: a slot is lent from the moment its block is written until the receiver has
    /// processed it, so a block that timed out is never overwritten while the receiver works on it.
    bool isSlotFree(uint32_t slot) const;
    void lendSlot(uint32_t slot);
    void freeSlot(uint32_t slot);
    /// The first free slot at or after `start` (round robin), or slotCount.
    uint32_t findFreeSlot(uint32_t start) const;

    /// Whether a received message names a slot of this region exactly and fits in it.
    bool contains(const KSAUSampleBlockMessage &message) const;

private:
    std::atomic_ref<uint32_t> slotState(uint32_t slot) const;

    int m_fd = -1;
    uint8_t *m_base = nullptr;
};
