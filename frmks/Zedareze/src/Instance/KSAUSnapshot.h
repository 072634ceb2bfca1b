#pragma once
/// A value that real-time threads read while another thread replaces it, without either side
/// waiting: readers count themselves in and out, and a replaced value is freed only once no
/// reader is left inside, so it never dies under a thread that still uses it.
///
/// Readers may be on any number of threads. Publishing and collecting belong to one side at a
/// time (the owner serialises them); a value that could not be freed yet stays for the next
/// `collect`.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

template<typename T>
class KSAUSnapshot
{
public:
    /// One read: what was published when it began stays alive until it ends. Allocates nothing.
    class Reader
    {
    public:
        explicit Reader(const KSAUSnapshot &snapshot) : m_snapshot(snapshot)
        {
            // Counted in before the value is read: a replacement that sees no reader afterwards
            // knows every later reader reads the new value.
            m_snapshot.m_readers.fetch_add(1, std::memory_order_seq_cst);
            m_value = m_snapshot.m_current.load(std::memory_order_seq_cst);
        }
        ~Reader() { m_snapshot.m_readers.fetch_sub(1, std::memory_order_release); }
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        T *get() const { return m_value; }
        T *operator->() const { return m_value; }
        explicit operator bool() const { return m_value != nullptr; }

    private:
        const KSAUSnapshot &m_snapshot;
        T *m_value = nullptr;
    };

    KSAUSnapshot() = default;
    KSAUSnapshot(const KSAUSnapshot &) = delete;
    KSAUSnapshot &operator=(const KSAUSnapshot &) = delete;

    /// Makes `value` what new reads see; the value it replaces is kept until `collect` finds no
    /// reader inside.
    void publish(std::shared_ptr<T> value)
    {
        m_current.store(value.get(), std::memory_order_seq_cst);
        if (m_owned)
            m_retired.push_back(std::move(m_owned));
        m_owned = std::move(value);
        collect();
    }

    /// The value last published, for the publishing side.
    const std::shared_ptr<T> &current() const { return m_owned; }

    /// Frees the replaced values when no read is under way. Answers whether some are still kept.
    bool collect()
    {
        if (m_retired.empty())
            return false;
        if (m_readers.load(std::memory_order_seq_cst) != 0)
            return true;
        std::vector<std::shared_ptr<T>> freed;
        freed.swap(m_retired);
        return false;
    }

    bool hasRetired() const { return !m_retired.empty(); }

private:
    std::atomic<T *> m_current{nullptr};
    mutable std::atomic<int> m_readers{0};
    std::shared_ptr<T> m_owned;
    std::vector<std::shared_ptr<T>> m_retired;
};
