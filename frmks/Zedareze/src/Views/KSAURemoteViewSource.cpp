// The process's source of hosted interfaces.

#include "Views/KSAURemoteViewSource.h"

#include <atomic>

namespace {
std::atomic<KSAURemoteViewSource *> gSource{nullptr};
} // namespace

KSAURemoteViewSource *KSAURemoteViewSource::shared()
{
    return gSource.load();
}

void KSAURemoteViewSource::setShared(KSAURemoteViewSource *source)
{
    gSource.store(source);
}
