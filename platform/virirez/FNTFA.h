#pragma once
/// The real-time-safe allocator. Blocks come from a reserve that is mapped and touched once, at
/// the first use (or at `FNTFAWarmUp`), and are handed out from lock-free free lists, one per size
/// class (16 bytes to 64 KiB, powers of two). After warm-up neither `TFA_malloc` nor `TFA_free`
/// calls the system allocator, takes a lock or faults a page in, so audio, transmitter and render
/// threads may use them. A request larger than the biggest class, or one made while its class is
/// exhausted, goes to the system allocator instead; those are counted (`FNTFAGetStatistics`) so a
/// reserve that is too small shows up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

/// A block of at least `size` bytes, aligned for any type; null only when the request had to go to
/// the system allocator and that failed. `TFA_malloc(0)` answers a valid smallest block.
void *TFA_malloc(std::size_t size);
/// A block from the reserve only: null when the size's class is exhausted or the request is larger
/// than the biggest class, instead of going to the system allocator. For real-time code that
/// would rather drop its work than allocate.
void *TFA_mallocFromReserve(std::size_t size);
/// Gives a block back; null is ignored. Freeing a block twice is a programming error (asserts).
void TFA_free(void *block);
/// Grows or shrinks a block, keeping its contents up to the smaller size. Null acts as
/// `TFA_malloc`; size 0 frees the block and answers null.
void *TFA_realloc(void *block, std::size_t size);

/// Maps and touches the reserve now, so that the first allocation on a real-time thread does not.
void FNTFAWarmUp();

struct FNTFAStatistics {
    std::uint64_t systemAllocations = 0; ///< requests that went to the system allocator, ever
    std::uint64_t blocksInUse = 0;       ///< reserve blocks currently handed out
    std::size_t reserveBytes = 0;        ///< size of the reserve (0 when it could not be mapped)
    std::size_t largestPooledSize = 0;   ///< the biggest request served from the reserve
};
FNTFAStatistics FNTFAGetStatistics();

/// The allocator as a set of functions, for code that takes an allocator object (the WebSocket
/// layer under the Cast stream server).
struct FNTFAAllocator {
    void *(*allocate)(std::size_t size);
    void *(*reallocate)(void *block, std::size_t size);
    void (*deallocate)(void *block);
};
inline constexpr FNTFAAllocator FNTFACFAllocator{&TFA_malloc, &TFA_realloc, &TFA_free};

/// The allocator for standard containers and `std::allocate_shared`.
template <class T>
struct FNTFAStdAllocator {
    using value_type = T;
    FNTFAStdAllocator() noexcept = default;
    template <class U>
    FNTFAStdAllocator(const FNTFAStdAllocator<U> &) noexcept {}
    T *allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T *>(TFA_malloc(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t) noexcept { TFA_free(p); }
    template <class U>
    bool operator==(const FNTFAStdAllocator<U> &) const noexcept { return true; }
};

/// A plain reference-counted base whose objects live in the real-time-safe reserve. Make them with
/// `create`, which puts the object and its reference count in one pool block; `new` and `delete`
/// of a derived class use the pool as well.
class FNTFAObject
{
public:
    virtual ~FNTFAObject() = default;

    template <class T, class... Args>
    static std::shared_ptr<T> create(Args &&...args)
    {
        static_assert(std::is_base_of_v<FNTFAObject, T>, "create makes FNTFAObject subclasses");
        return std::allocate_shared<T>(FNTFAStdAllocator<T>(), std::forward<Args>(args)...);
    }

    static void *operator new(std::size_t size) { return TFA_malloc(size); }
    static void operator delete(void *block) noexcept { TFA_free(block); }

protected:
    FNTFAObject() = default;
    FNTFAObject(const FNTFAObject &) = default;
    FNTFAObject &operator=(const FNTFAObject &) = default;
};
