// Main-thread helpers and the host-service test of the hosting framework.

#include "Instance/KSAUMainQueue.h"

#include "foundation/DispatchQueue.h"

#include <QCoreApplication>
#include <QThread>

#include <dlfcn.h>

// Tells which process and thread the caller is in, and runs a block on the main thread, directly
// when already there and otherwise through the main dispatch queue.
bool KSAUIsRemoteHost()
{
    static const bool remote = ::dlsym(RTLD_DEFAULT, "ZedarezeHost") != nullptr;
    return remote;
}

bool KSAUIsMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void KSAUAsyncOnMainQueue(std::function<void()> block)
{
    if (KSAUIsMainThread())
        block();
    else
        DispatchQueue::main().async(std::move(block));
}

void KSAUSyncOnMainQueue(const std::function<void()> &block)
{
    // Queueing and waiting here would make the main thread wait for itself.
    if (KSAUIsMainThread())
        block();
    else
        DispatchQueue::main().sync(block);
}
