// Wakes the main thread from a real-time thread through a counter its event loop watches.

#include "Instance/KSAUMainThreadWaker.h"

#include "Instance/KSAUMainQueue.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

KSAUMainThreadWaker::KSAUMainThreadWaker(std::function<void()> handler)
    : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    , m_handler(std::make_shared<std::function<void()>>(std::move(handler)))
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    const std::shared_ptr<std::function<void()>> target = m_handler;
    KSAUSyncOnMainQueue([this, fd, target] {
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [fd, target] {
            std::uint64_t count = 0;
            if (::read(fd, &count, sizeof count) == sizeof count && *target)
                (*target)();
        });
    });
}

KSAUMainThreadWaker::~KSAUMainThreadWaker()
{
    *m_handler = nullptr;
    QSocketNotifier *notifier = m_notifier;
    const int fd = m_fd;
    // The watch lives on the main thread and goes there, before the counter it watches closes.
    KSAUAsyncOnMainQueue([notifier, fd] {
        delete notifier;
        if (fd >= 0)
            ::close(fd);
    });
}

void KSAUMainThreadWaker::wake()
{
    if (m_fd < 0)
        return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) already means "wake up".
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}
