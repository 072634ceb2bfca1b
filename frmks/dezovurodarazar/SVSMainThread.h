// The receiving side's objects live on the main thread; these say whether a call came from it.
#pragma once

#include "foundation/Assert.h"

#include <QCoreApplication>
#include <QThread>

/// True on the application's thread, and anywhere before an application exists.
inline bool svsIsMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return !application || QThread::currentThread() == application->thread();
}

inline void svsAssertMainThread()
{
    FN_ASSERT(svsIsMainThread(), "This method should be called from the main thread.");
}
