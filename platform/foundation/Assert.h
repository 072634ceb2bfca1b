#pragma once
/// Programming errors: a failed assertion names the source file and line, prints the condition
/// and aborts, in every build (never compiled out).

namespace foundation::detail {
[[noreturn]] void assertionFailed(const char *file, int line, const char *function, const char *message);
[[noreturn]] void parameterAssertionFailed(const char *file, int line, const char *function, const char *condition);
} // namespace foundation::detail

/// Aborts with `message` when `condition` is false.
#define FN_ASSERT(condition, message)                                                          \
    do {                                                                                       \
        if (!(condition)) [[unlikely]]                                                         \
            ::foundation::detail::assertionFailed(__FILE__, __LINE__, __func__, (message));    \
    } while (0)

/// A precondition on an argument: "Invalid parameter not satisfying: <condition>".
#define FN_PARAMETER_ASSERT(condition)                                                         \
    do {                                                                                       \
        if (!(condition)) [[unlikely]]                                                         \
            ::foundation::detail::parameterAssertionFailed(__FILE__, __LINE__, __func__, #condition); \
    } while (0)
