#pragma once
/// A table that many threads read on hot paths and that changes rarely. Readers never lock, wait
/// or allocate: they count themselves in, use the current snapshot and count themselves out.
/// A writer takes the one writer lock, publishes a changed copy and frees the old snapshot only
/// once every reader that may still hold it has left. Readers must not write from inside a read.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

template<typename T>
class ReadMostly
{
public:
    ReadMostly() : m_current(new T()) {}
    ~ReadMostly() { delete m_current.load(std::memory_order_acquire); }
    ReadMostly(const ReadMostly &) = delete;
    ReadMostly &operator=(const ReadMostly &) = delete;

    /// Calls `reader` with the current snapshot; the snapshot stays valid until it returns.
    template<typename F>
    decltype(auto) read(F &&reader) const
    {
        Section section(*this);
        return reader(*m_current.load(std::memory_order_seq_cst));
    }

    /// Calls `writer` on a copy of the current snapshot and makes the copy current.
    template<typename F>
    void update(F &&writer)
    {
        std::lock_guard lock(m_writerMutex);
        auto next = std::make_unique<T>(*m_current.load(std::memory_order_seq_cst));
        writer(*next);
        const T *old = m_current.exchange(next.release(), std::memory_order_seq_cst);
        // Readers that start from now on count themselves under the other parity and see the
        // new snapshot; those counted under the old parity may still hold the old one.
        const unsigned epoch = m_epoch.load(std::memory_order_seq_cst);
        m_epoch.store(epoch + 1, std::memory_order_seq_cst);
        for (unsigned spins = 0; m_readers[epoch & 1u].load(std::memory_order_acquire) != 0; ++spins) {
            if (spins >= 64)
                std::this_thread::yield();
        }
        delete old;
    }

private:
    class Section
    {
    public:
        explicit Section(const ReadMostly &owner) : m_owner(owner)
        {
            for (;;) {
                m_parity = owner.m_epoch.load(std::memory_order_seq_cst) & 1u;
                owner.m_readers[m_parity].fetch_add(1, std::memory_order_seq_cst);
                // Counted under the parity still current: a writer flipping after this point
                // waits for us. Otherwise a writer may already have looked: count again.
                if ((owner.m_epoch.load(std::memory_order_seq_cst) & 1u) == m_parity)
                    break;
                owner.m_readers[m_parity].fetch_sub(1, std::memory_order_release);
            }
        }
        ~Section() { m_owner.m_readers[m_parity].fetch_sub(1, std::memory_order_release); }

    private:
        const ReadMostly &m_owner;
        unsigned m_parity = 0;
    };

    std::atomic<const T *> m_current;
    mutable std::atomic<unsigned> m_epoch{0};
    mutable std::atomic<int> m_readers[2]{};
    std::mutex m_writerMutex;
};
