/*
 * Lets main-thread-only code assert that the main dispatch queue is current.
 */
#include "shell/CWMainThread.h"

#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"

void CWAssertMainThread()
{
    FN_ASSERT(DispatchQueue::main().isCurrent(), "This method should be called from the main thread.");
}
