#pragma once
/// A block handed to another thread through Qt's event queue, with the ordering that hand-off
/// gives made visible to ThreadSanitizer.
///
/// Qt orders a queued call after the code that posted it (the event list's lock), and the posting
/// side's last reference to the call after the call has run (the slot object's reference count).
/// Both live inside Qt's own binary, on futexes and atomics that ThreadSanitizer sees only when Qt
/// itself was built with it, which a distribution's Qt is not: without telling it, every block
/// posted from one thread and run on another reads as a race on its captures. `handOff(f)` wraps
/// the functor given to QMetaObject::invokeMethod so that it announces those two orderings itself:
/// released where it comes to rest in Qt's slot object (its last move, on the posting thread),
/// acquired when it runs; released after it has run, acquired where it is destroyed. In any other
/// build the wrapper is the functor and nothing more.

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define FOUNDATION_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FOUNDATION_TSAN 1
#endif
#endif

#ifdef FOUNDATION_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace foundation {

/// Tell ThreadSanitizer that what this thread did so far comes before what another thread does
/// after `tsanAcquire` on the same address. Nothing in other builds.
inline void tsanRelease([[maybe_unused]] const void *address)
{
#ifdef FOUNDATION_TSAN
    __tsan_release(const_cast<void *>(address));
#endif
}

inline void tsanAcquire([[maybe_unused]] const void *address)
{
#ifdef FOUNDATION_TSAN
    __tsan_acquire(const_cast<void *>(address));
#endif
}

template<typename F>
class HandOff
{
public:
    explicit HandOff(F f) : m_f(std::move(f)) { tsanRelease(this); }
    HandOff(HandOff &&other) : m_f(std::move(other.m_f)) { tsanRelease(this); }
    HandOff(const HandOff &other) : m_f(other.m_f) { tsanRelease(this); }
    HandOff &operator=(const HandOff &) = delete;
    // Runs before the functor's own destruction, which may be on either thread.
    ~HandOff() { tsanAcquire(this); }

    void operator()()
    {
        tsanAcquire(this);
        m_f();
        tsanRelease(this);
    }

private:
    F m_f;
};

template<typename F>
HandOff<std::decay_t<F>> handOff(F &&f)
{
    return HandOff<std::decay_t<F>>(std::forward<F>(f));
}

} // namespace foundation
