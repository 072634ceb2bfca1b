#pragma once
/// A small value that one thread at a time updates while other threads read it without waiting
/// on the writer: a sequence lock over relaxed atomic words. Writers exclude each other with a
/// flag they hold for the few instructions of an update; a reader that meets an update in
/// progress simply reads again. Nothing here allocates or sleeps on the write side.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

template<typename T>
class SeqLocked
{
    static_assert(std::is_trivially_copyable_v<T>, "SeqLocked holds plain values");
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

public:
    explicit SeqLocked(const T &initial = T{}) { storeWords(initial); }
    SeqLocked(const SeqLocked &) = delete;
    SeqLocked &operator=(const SeqLocked &) = delete;

    /// A consistent copy of the value, never one half-way through an update.
    T load() const
    {
        for (;;) {
            const std::uint32_t before = m_sequence.load(std::memory_order_acquire);
            if (before & 1u) {
                relax();
                continue;
            }
            // Acquire loads keep the second look at the sequence after them, and a word written by
            // an update in progress carries that update's odd sequence with it.
            std::array<std::uint64_t, kWords> words;
            for (std::size_t i = 0; i < kWords; ++i)
                words[i] = m_words[i].load(std::memory_order_acquire);
            if (m_sequence.load(std::memory_order_relaxed) == before)
                return fromWords(words);
        }
    }

    /// Runs `change` on the current value and publishes the result as one step.
    template<typename F>
    void update(F &&change)
    {
        lockWriters();
        std::array<std::uint64_t, kWords> words;
        for (std::size_t i = 0; i < kWords; ++i)
            words[i] = m_words[i].load(std::memory_order_relaxed);
        T value = fromWords(words);
        change(value);
        // Odd while the words change; the acquire half keeps the stores below after it.
        const std::uint32_t sequence = m_sequence.fetch_add(1, std::memory_order_acq_rel);
        storeWords(value);
        m_sequence.store(sequence + 2, std::memory_order_release);
        m_writing.store(false, std::memory_order_release);
    }

    void store(const T &value)
    {
        update([&](T &current) { current = value; });
    }

private:
    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    void lockWriters()
    {
        // Writers are one producer at a time in practice; a second one (a reset, a stray producer)
        // waits only for the few instructions of the update in progress.
        for (unsigned spins = 0; m_writing.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins < 64)
                relax();
            else
                std::this_thread::yield();
        }
    }

    static T fromWords(const std::array<std::uint64_t, kWords> &words)
    {
        T value;
        std::memcpy(static_cast<void *>(&value), words.data(), sizeof(T));
        return value;
    }

    void storeWords(const T &value)
    {
        std::array<std::uint64_t, kWords> words{};
        std::memcpy(words.data(), static_cast<const void *>(&value), sizeof(T));
        for (std::size_t i = 0; i < kWords; ++i)
            m_words[i].store(words[i], std::memory_order_release);
    }

    std::atomic<std::uint32_t> m_sequence{0};
    std::atomic<bool> m_writing{false};
    std::array<std::atomic<std::uint64_t>, kWords> m_words{};
};
