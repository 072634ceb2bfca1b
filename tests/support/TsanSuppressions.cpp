// Under ThreadSanitizer, what every program the tests build or start carries: the suppressions of
// tests/tsan.supp, and child processes started in a way the sanitizer can follow.
#if defined(__SANITIZE_THREAD__)
#include "TsanSuppressions.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

// ThreadSanitizer reads this at start, besides any file TSAN_OPTIONS names.
extern "C" const char *__tsan_default_suppressions()
{
    return zzTsanSuppressions;
}

// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs in our memory until
// it execs. ThreadSanitizer's clone wrapper then settles its fork bookkeeping twice on the
// starting thread's one state, once in the child and once in the parent, and that thread ignores
// every lock and wait from then on: after the first QProcess of a program, each value the main
// thread guards with a mutex reads as a race. Defined here, in the program, this clone comes
// before the sanitizer's and makes such a start an ordinary fork, which it counts right; the child
// still execs at once.
extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK))
        flags &= ~(CLONE_VM | CLONE_VFORK);
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif
