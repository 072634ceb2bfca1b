/*
 * Prints a failed assertion to stderr with its function, file base name, line and message or
 * condition, then aborts the process, so neither reporting function returns to its caller.
 */
#include "foundation/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace foundation::detail {

static const char *baseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void assertionFailed(const char *file, int line, const char *function, const char *message)
{
    std::fprintf(stderr, "*** Assertion failure in %s, %s:%d: %s\n", function, baseName(file), line, message);
    // Abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void parameterAssertionFailed(const char *file, int line, const char *function, const char *condition)
{
    std::fprintf(stderr, "*** Assertion failure in %s, %s:%d: Invalid parameter not satisfying: %s\n",
                 function, baseName(file), line, condition);
    std::fflush(stderr);
    std::abort();
}

} // namespace foundation::detail
